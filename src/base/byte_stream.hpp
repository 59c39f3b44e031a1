#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace pelmor::base {

// The writable half of a byte stream (a QUIC stream, a WebTransport stream, an in-memory
// test stream). One task owns a stream half at a time.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Accepts some of `bytes` (at least one when `bytes` is not empty, unless it fails) and
  // returns how many. May suspend while the transport applies flow control.
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) = 0;
};

// The readable half of a byte stream.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads at least one byte into `buffer` (not empty) and returns how many; 0 means the peer
  // finished the stream cleanly. Stream failures (reset, connection loss) are errors.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};

// Reads until `buffer` is full or the stream ends; returns how many bytes arrived (less than
// buffer.size() only when the stream ended first). Stream errors pass through unchanged.
asio::awaitable<Result<std::size_t>> read_up_to(ReadStream& stream, std::span<std::uint8_t> buffer);

}  // namespace pelmor::base
