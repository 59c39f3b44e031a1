#pragma once

#include <asio/awaitable.hpp>

#include "base/byte_stream.hpp"
#include "base/result.hpp"
#include "protocol/stream_meta.hpp"
#include "protocol/uplink_msg.hpp"

namespace pelmor::protocol {

// Encodes `message` as JSON and writes it as one frame.
asio::awaitable<base::Result<void>> write_json(base::WriteStream& stream, const UplinkMsg& message);

// Reads one frame and decodes it as an uplink message. A stream that ends before a frame
// starts fails with "stream closed before message"; frame-codec errors pass unchanged.
asio::awaitable<base::Result<UplinkMsg>> read_json(base::ReadStream& stream);

// Encodes the stream description as JSON and writes it as one frame (the first frame of
// every viewer stream).
asio::awaitable<base::Result<void>> write_meta(base::WriteStream& stream, const StreamMeta& meta);

}  // namespace pelmor::protocol
