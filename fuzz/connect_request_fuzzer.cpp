// A request stream as the session reads it: frames up to HEADERS (reserved frames limited),
// the header block through our QPACK decoder, then the CONNECT checks. The first byte picks
// the read size. The raw input is also decoded as a header block directly.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "h3/connect_request.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"
#include "span_stream.hpp"

namespace {

using namespace pelmor;

void check_block(std::span<const std::uint8_t> block) {
  auto headers = h3::decode_header_block(block);
  if (!headers) {
    return;
  }
  if (auto request = h3::parse_connect_request(*headers); request) {
    (void)request->url();
  }
  // A decoded list encodes again and decodes to the same headers.
  auto again = h3::encode_header_block(*headers);
  if (!again) {
    return;  // e.g. a name our encoder refuses; decoding is what faces the peer
  }
  auto decoded = h3::decode_header_block(*again);
  if (!decoded || *decoded != *headers) {
    std::abort();
  }
}

asio::awaitable<void> read_request(base::ReadStream& stream) {
  auto frame = co_await h3::read_first_frame(
      stream, {"request stream", h3::frame_type::headers, /*limit_reserved=*/true});
  if (!frame) {
    co_return;
  }
  check_block(frame->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> input{data + 1, size - 1};
  check_block(input);
  (void)h3::parse_protocol_list({reinterpret_cast<const char*>(input.data()), input.size()});
  fuzz::SpanReadStream stream(input, data[0] % 16 + 1);
  asio::io_context io;
  asio::co_spawn(io, read_request(stream), asio::detached);
  io.run();
  return 0;
}
