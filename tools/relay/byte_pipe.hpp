#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_stream.hpp"
#include "base/error.hpp"

namespace pelmor::relay {

// Bytes one copy holds at a time. With the transport's own bounded send buffer this is all a
// viewer can keep queued in the relay: a slow side slows the copy down, nothing piles up.
inline constexpr std::size_t kCopyChunk = 32 * 1024;

// How a one-way copy ended.
struct CopyEnd {
  enum class Kind {
    finished,      // the source half ended cleanly (FIN) and everything was passed on
    read_failed,   // reading the source half failed (reset, connection gone)
    write_failed,  // writing the destination half failed (stopped, connection gone)
  };
  Kind kind = Kind::finished;
  std::optional<base::Error> error;
  std::uint64_t bytes = 0;
};

// Copies `from` into `to` until `from` ends or a side fails: reads at most one chunk into
// `buffer`, writes all of it, repeats. Cancellable between and inside reads and writes.
asio::awaitable<CopyEnd> copy_stream(base::ReadStream& from, base::WriteStream& to,
                                     std::span<std::uint8_t> buffer);

}  // namespace pelmor::relay
