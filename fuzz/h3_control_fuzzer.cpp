// A peer's control stream as the session reads it: stream type, frames up to SETTINGS (reserved
// frames skipped), the SETTINGS payload and the check of its values. The first byte picks the
// read size. Also parses the raw input as a sequence of frames.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "h3/frame.hpp"
#include "h3/settings.hpp"
#include "h3/stream_reader.hpp"
#include "span_stream.hpp"

namespace {

using namespace pelmor;

asio::awaitable<void> read_control_stream(base::ReadStream& stream) {
  auto type = co_await h3::read_varint(stream);
  if (!type || !*type || **type != h3::kControlStreamType) {
    co_return;
  }
  auto frame = co_await h3::read_first_frame(
      stream, {"control stream", h3::frame_type::settings, /*limit_reserved=*/false});
  if (!frame) {
    co_return;
  }
  if (frame->type != h3::frame_type::settings || frame->payload.size() > h3::kMaxFramePayload) {
    std::abort();
  }
  auto settings = h3::decode_settings(frame->payload);
  if (!settings) {
    co_return;
  }
  (void)h3::check_peer_settings(*settings);
  // Decoded settings encode again and decode to the same entries.
  auto again = h3::encode_settings_payload(settings->entries());
  if (!again) {
    std::abort();
  }
  auto decoded = h3::decode_settings(*again);
  if (!decoded || decoded->entries() != settings->entries()) {
    std::abort();
  }
}

void parse_frames(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto frame = h3::parse_frame(bytes);
    if (!frame || !*frame) {
      return;
    }
    if ((*frame)->size == 0 || (*frame)->size > bytes.size() ||
        (*frame)->payload.size() > h3::kMaxFramePayload) {
      std::abort();
    }
    bytes = bytes.subspan((*frame)->size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> input{data + 1, size - 1};
  parse_frames(input);
  fuzz::SpanReadStream stream(input, data[0] % 16 + 1);
  asio::io_context io;
  asio::co_spawn(io, read_control_stream(stream), asio::detached);
  io.run();
  return 0;
}
