/*
 * Reads varints from a stream and drops unwanted bytes, suspending the coroutine while data is
 * awaited. Each function treats the end of the stream differently: a varint may be missing
 * entirely but not cut short, a counted discard must be completed, and a drain succeeds on
 * reaching the end.
 */
#include "h3/stream_reader.hpp"

#include <algorithm>
#include <array>

#include "h3/varint.hpp"

namespace pelmor::h3 {

asio::awaitable<base::Result<std::optional<std::uint64_t>>> read_varint(base::ReadStream& stream) {
  std::array<std::uint8_t, 8> bytes{};
  // The first byte is read alone because its top two bits tell how many more belong to the varint.
  auto first = co_await base::read_up_to(stream, std::span(bytes).first(1));
  if (!first) {
    co_return base::fail(std::move(first.error()));
  }
  if (*first == 0) {
    co_return std::nullopt;
  }
  const std::size_t size = varint_length(bytes[0]);
  auto rest = co_await base::read_up_to(stream, std::span(bytes).subspan(1, size - 1));
  if (!rest) {
    co_return base::fail(std::move(rest.error()));
  }
  // For a one-byte varint this compares against 0 and cannot fail.
  if (*rest < size - 1) {
    co_return base::fail("stream ended inside a varint");
  }
  co_return decode_varint(std::span(bytes).first(size))->value;
}

asio::awaitable<base::Result<void>> discard(base::ReadStream& stream, std::uint64_t count) {
  std::array<std::uint8_t, 4096> scratch{};
  while (count > 0) {
    // Capped at the remaining count, so the bytes after it stay unread.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    auto got = co_await stream.read_some(std::span(scratch).first(chunk));
    if (!got) {
      co_return base::fail(std::move(got.error()));
    }
    if (*got == 0) {
      co_return base::fail("stream ended inside a frame");
    }
    count -= std::min<std::uint64_t>(*got, count);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> drain(base::ReadStream& stream) {
  std::array<std::uint8_t, 4096> scratch{};
  for (;;) {
    auto got = co_await stream.read_some(scratch);
    if (!got) {
      co_return base::fail(std::move(got.error()));
    }
    if (*got == 0) {
      co_return base::Result<void>{};
    }
  }
}

}  // namespace pelmor::h3
