// Writes the seed corpora of the fuzz targets, made with the project's own encoders:
//   fuzz_seeds <dir>   creates <dir>/<target>/seed-N files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/json_codec.hpp"

namespace {

void write_seed(const std::filesystem::path& dir, std::size_t index,
                const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / ("seed-" + std::to_string(index)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  using pelmor::protocol::UplinkMsg;

  std::vector<std::vector<std::uint8_t>> messages;
  for (const UplinkMsg& m :
       {UplinkMsg{pelmor::protocol::Hello{"pelmor \"cam\" Zoë"}},
        UplinkMsg{pelmor::protocol::Ping{}}, UplinkMsg{pelmor::protocol::Pong{}}}) {
    messages.push_back(*pelmor::protocol::encode_json(m));
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    write_seed(root / "fuzz_uplink_msg", i, messages[i]);
  }
  // Frames: chunk-size byte, then framed messages back to back.
  std::vector<std::uint8_t> stream{3};
  for (const auto& m : messages) {
    const auto f = framed(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  write_seed(root / "fuzz_read_frame", 0, stream);
  write_seed(root / "fuzz_read_frame", 1, {0, 0, 0, 0, 0});
  write_seed(root / "fuzz_read_frame", 2, {7, 0x01, 0x00, 0x00, 0x01});
  return 0;
}
