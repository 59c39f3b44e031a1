/*
 * Joins the JSON codec to the frame codec: each writer encodes fully before touching the stream,
 * so an encoding failure sends nothing, and the reader unwraps one frame and decodes it.
 */
#include "protocol/messages.hpp"

#include "protocol/frame_codec.hpp"
#include "protocol/json_codec.hpp"

namespace pelmor::protocol {

asio::awaitable<base::Result<void>> write_json(base::WriteStream& stream,
                                               const UplinkMsg& message) {
  auto encoded = encode_json(message);
  if (!encoded) {
    co_return base::fail(std::move(encoded.error()));
  }
  co_return co_await write_frame(stream, *encoded);
}

asio::awaitable<base::Result<UplinkMsg>> read_json(base::ReadStream& stream) {
  auto frame = co_await read_frame(stream);
  if (!frame) {
    co_return base::fail(std::move(frame.error()));
  }
  // An ended stream is a normal result for read_frame, but here a message was expected, so it
  // becomes an error.
  if (!frame->has_value()) {
    co_return base::fail("stream closed before message");
  }
  co_return decode_uplink_msg(**frame);
}

asio::awaitable<base::Result<void>> write_meta(base::WriteStream& stream, const StreamMeta& meta) {
  auto encoded = encode_json(meta);
  if (!encoded) {
    co_return base::fail(std::move(encoded.error()));
  }
  co_return co_await write_frame(stream, *encoded);
}

}  // namespace pelmor::protocol
