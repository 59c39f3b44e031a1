#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_stream.hpp"

namespace pelmor::h3::testing {

// A read stream over fixed bytes, handing out at most `chunk` bytes per read, then a clean end
// (or `end_error` when set). Tells how much was consumed, so tests can check that a parser
// reads nothing past its item.
class ByteSource : public base::ReadStream {
 public:
  explicit ByteSource(std::vector<std::uint8_t> bytes, std::size_t chunk = 1)
      : bytes_(std::move(bytes)), chunk_(chunk) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }

  [[nodiscard]] std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Runs one awaitable to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace pelmor::h3::testing
