// Writes the seed corpora of the fuzz targets, made with the project's own encoders:
//   fuzz_seeds <dir>   creates <dir>/<target>/seed-N files.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "h3/connect_request.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"
#include "h3/settings.hpp"
#include "h3/varint.hpp"
#include "h3/wt_stream.hpp"
#include "protocol/json_codec.hpp"
#include "quic/endpoint.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"

namespace {

// The index alone names the file, so two calls with the same directory and index leave only the
// later bytes; each writer below therefore numbers its seeds itself.
void write_seed(const std::filesystem::path& dir, std::size_t index,
                const std::vector<std::uint8_t>& bytes) {
  // An ofstream doesn't create missing directories, so this has to come first. It does nothing
  // when the directory is already there, as on every call for a target but the first.
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / ("seed-" + std::to_string(index)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Prefixes a message with its length as four bytes, most significant first: a 300-byte payload
// starts with 0, 0, 1, 44. The length counts the payload without the prefix.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order. A braced part such as {15} is a one-byte vector holding 15, not
// fifteen zero bytes, because the initializer-list constructor wins; the callers rely on this for
// the leading control byte.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Dereferences the encoder's result directly, so callers must pass a type and payload that
// encode_frame can encode.
Bytes h3_frame(std::uint64_t type, const Bytes& payload) {
  return *pelmor::h3::encode_frame(type, payload);
}

// A reserved frame type with a short payload, as browsers send for greasing.
Bytes grease_frame() {
  // Reserved types have the form 0x21 + 0x1f * N. Here that gives 33 + 93 = 126, which is above 63
  // and so takes a two-byte varint.
  return h3_frame(0x21 + 0x1f * 3, {1, 2, 3});
}

// The leading byte of each seed is consumed by the fuzz target, which reads in chunks of that byte
// % 16 + 1: 5 gives 6-byte reads, 0 single bytes, 15 gives 16.
void write_h3_control_seeds(const std::filesystem::path& dir) {
  namespace h3 = pelmor::h3;
  const Bytes opening = h3::our_control_stream_opening();
  write_seed(dir, 0, concat({{5}, opening}));
  // The opening's first byte is the stream type. It is written separately here and skipped in the
  // copy, so that the reserved frame lands between the stream type and SETTINGS, with every read
  // one byte long.
  write_seed(dir, 1,
             concat({{0}, {0x00}, grease_frame(), Bytes(opening.begin() + 1, opening.end())}));
  // A browser-like set, with a reserved identifier among them.
  const std::vector<h3::Setting> browser{{0x01, 65536},
                                         {0x07, 100},
                                         {h3::setting_id::h3_datagram, 1},
                                         {h3::setting_id::enable_connect_protocol, 1},
                                         {0x21 + 0x1f * 7, 42},
                                         {h3::setting_id::wt_max_sessions, 1}};
  write_seed(dir, 2,
             concat({{15},
                     {0x00},
                     h3_frame(h3::frame_type::settings, *h3::encode_settings_payload(browser))}));
  // A repeated identifier.
  const std::vector<h3::Setting> repeated{{0x33, 1}, {0x33, 1}};
  // HTTP/3 forbids sending an identifier twice, so this payload is well framed but breaks a rule
  // about its content.
  write_seed(dir, 3,
             concat({{2},
                     {0x00},
                     h3_frame(h3::frame_type::settings, *h3::encode_settings_payload(repeated))}));
}

void write_connect_seeds(const std::filesystem::path& dir) {
  namespace h3 = pelmor::h3;
  // The protocol list mixes a plain string, a string with an escaped quote and a parameter, and a
  // bare token, so mutations start from several syntax forms at once.
  const std::vector<h3::Header> request{{":method", "CONNECT"},
                                        {":protocol", "webtransport"},
                                        {":scheme", "https"},
                                        {":authority", "localhost:4433"},
                                        {":path", "/stream?x=1"},
                                        {"origin", "https://localhost:8443"},
                                        {"wt-available-protocols", "\"a\", \"b\\\"c\";q=1, tok"},
                                        {"sec-webtransport-http3-draft02", "1"}};
  const Bytes block = *h3::encode_header_block(request);
  write_seed(dir, 0, concat({{7}, h3_frame(h3::frame_type::headers, block)}));
  // Same header block as seed 0, but a reserved frame must be passed first, in one-byte reads.
  write_seed(dir, 1, concat({{0}, grease_frame(), h3_frame(h3::frame_type::headers, block)}));
  const std::vector<h3::Header> get{
      {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  // Encodes cleanly as a header block, yet it is a GET without :protocol, so it reaches the
  // request checks as something other than an extended CONNECT.
  write_seed(dir, 2,
             concat({{3}, h3_frame(h3::frame_type::headers, *h3::encode_header_block(get))}));
  // A DATA frame where the target waits for HEADERS.
  write_seed(dir, 3, concat({{1}, h3_frame(h3::frame_type::data, {0, 0})}));
}

void write_preamble_seeds(const std::filesystem::path& dir) {
  namespace h3 = pelmor::h3;
  write_seed(dir, 0, concat({{1}, *h3::encode_wt_bidi_preamble(0), {9, 9}}));
  write_seed(dir, 1, concat({{3}, *h3::encode_wt_bidi_preamble(4)}));
  write_seed(dir, 2, concat({{15}, *h3::encode_wt_bidi_preamble(h3::kMaxVarint)}));
  // The signal in a longer encoding than needed, then a session ID.
  write_seed(dir, 3, {0, 0x40, 0x41, 0x08});
}

// The first datagrams our own client sends to a server (its Initial with the ClientHello),
// caught on a plain UDP socket; plus variants with an unknown version and a short header.
void write_quic_seeds(const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  if (!pelmor::transport::install_crypto_provider()) {
    std::fprintf(stderr, "no crypto provider: QUIC seeds skipped\n");
    return;
  }
  asio::io_context io;
  asio::ip::udp::socket catcher(io, {asio::ip::address_v4::loopback(), 0});
  // The loop below alternates between this socket and the client's io_context on one thread; a
  // blocking receive would stop the client from running.
  catcher.non_blocking(true);
  auto client = pelmor::transport::client_endpoint(
      io.get_executor(), {asio::ip::address_v4::loopback(), 0}, {"h3"}, {.insecure = true});
  if (!client) {
    std::fprintf(stderr, "no client endpoint: QUIC seeds skipped\n");
    return;
  }
  auto connecting = (*client)->connect(catcher.local_endpoint(), "localhost");
  if (!connecting) {
    std::fprintf(stderr, "no connection attempt: QUIC seeds skipped\n");
    return;
  }
  std::vector<Bytes> caught;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Nothing ever answers the client, so later datagrams depend on its own sending and timers. The
  // deadline ends the wait when fewer than three arrive.
  while (caught.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut short.
    Bytes buffer(65536);
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = catcher.receive_from(asio::buffer(buffer), from, 0, ec);
    if (!ec) {
      buffer.resize(n);
      caught.push_back(std::move(buffer));
    }
  }
  // Abandon the attempt and let the endpoint wind down, so that nothing is left behind.
  *connecting = pelmor::quic::Connecting{};
  (*client)->close();
  client->reset();
  io.run_for(1s);
  std::size_t index = 0;
  for (const auto& datagram : caught) {
    write_seed(dir, index++, concat({{0}, datagram}));
  }
  // Bytes 1 to 4 of a long-header packet hold the version; the size check keeps those writes in
  // range. Only the copy changes, so the original stays a valid seed.
  if (!caught.empty() && caught[0].size() > 5) {
    Bytes unknown_version = caught[0];
    unknown_version[1] = 0x1a;
    unknown_version[2] = 0x2a;
    unknown_version[3] = 0x3a;
    unknown_version[4] = 0x4a;
    write_seed(dir, index++, concat({{1}, unknown_version}));
  }
  // A short-header packet for a connection nobody knows.
  Bytes short_header{0x40};
  for (int i = 0; i < 40; ++i) {
    short_header.push_back(static_cast<std::uint8_t>(i * 7));
  }
  write_seed(dir, index++, concat({{2}, short_header}));
}

}  // namespace

// A seed writer that meets an exception ends with std::terminate's report of it.
// NOLINTNEXTLINE(bugprone-exception-escape)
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
  // One-byte reads of a frame whose length is zero.
  write_seed(root / "fuzz_read_frame", 1, {0, 0, 0, 0, 0});
  // Announces 16777217 payload bytes, but the input ends right after the length.
  write_seed(root / "fuzz_read_frame", 2, {7, 0x01, 0x00, 0x00, 0x01});
  write_h3_control_seeds(root / "fuzz_h3_control");
  write_connect_seeds(root / "fuzz_connect_request");
  write_preamble_seeds(root / "fuzz_wt_preamble");
  // Runs last, and returns early when QUIC can't be set up, so the other corpora are already
  // written by then.
  write_quic_seeds(root / "fuzz_quic_datagram");
  return 0;
}
