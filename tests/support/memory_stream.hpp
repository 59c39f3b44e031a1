#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/error.hpp"

namespace pelmor::testing {

// An in-memory one-way byte stream for tests: what writer() writes, reader() reads.
//
// - capacity bounds the bytes buffered between the halves: a writer waits while the pipe is
//   full, so a reader that stops reading stalls its writer, as flow control does.
// - max_chunk bounds what one read_some or write_some moves; 1 delivers a byte at a time.
// - finish() ends the stream after the buffered bytes (the reader then sees 0, a clean end);
//   fail_reads() and fail_writes() make the halves fail, pending waits included.
//
// Waiting reads and writes complete through their coroutine's executor and honour Asio
// cancellation (they then fail with operation_aborted). One task per half at a time. The
// controls may be called from any thread. Destroying the pipe aborts pending waits.
class MemoryPipe {
 public:
  struct Options {
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    std::size_t max_chunk = std::numeric_limits<std::size_t>::max();
  };

  MemoryPipe();
  explicit MemoryPipe(Options options);
  ~MemoryPipe();
  MemoryPipe(const MemoryPipe&) = delete;
  MemoryPipe& operator=(const MemoryPipe&) = delete;

  base::WriteStream& writer();
  base::ReadStream& reader();

  // Ends the stream: after the buffered bytes the reader gets 0; later writes fail.
  void finish();
  // Appends `bytes` for the reader at once, whatever the capacity.
  void feed(std::span<const std::uint8_t> bytes);
  // Makes pending and later writes fail with `error` (a peer that stopped reading, a reset).
  // Buffered bytes stay readable.
  void fail_writes(base::Error error);
  // Makes pending and later reads fail with `error` (a reset by the peer).
  void fail_reads(base::Error error);
  // While on, every non-empty write_some accepts nothing and returns 0 (a broken stream).
  void accept_zero_bytes(bool on);

  // Removes and returns the buffered bytes, making room for a waiting writer.
  std::vector<std::uint8_t> take();
  // The buffered bytes, left in place.
  [[nodiscard]] std::vector<std::uint8_t> contents() const;
  [[nodiscard]] std::size_t buffered() const;
  // Every byte ever accepted from the writer.
  [[nodiscard]] std::size_t total_written() const;
  // Whether a write is waiting for room.
  [[nodiscard]] bool writer_waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<base::WriteStream> writer_;
  std::unique_ptr<base::ReadStream> reader_;
};

// Two pipes, one each way: side a writes what side b reads, and the other way round.
struct MemoryDuplex {
  MemoryDuplex() = default;
  explicit MemoryDuplex(MemoryPipe::Options options) : a_to_b(options), b_to_a(options) {}

  MemoryPipe a_to_b;
  MemoryPipe b_to_a;

  base::WriteStream& a_writer() { return a_to_b.writer(); }
  base::ReadStream& a_reader() { return b_to_a.reader(); }
  base::WriteStream& b_writer() { return b_to_a.writer(); }
  base::ReadStream& b_reader() { return a_to_b.reader(); }
};

}  // namespace pelmor::testing
