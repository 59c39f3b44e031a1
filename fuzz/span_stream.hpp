#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/byte_stream.hpp"

namespace pelmor::fuzz {

// A read stream over fuzzer input that hands out at most `chunk` bytes per read, then ends
// cleanly, so the parsers meet every way a payload can be split.
class SpanReadStream final : public base::ReadStream {
 public:
  SpanReadStream(std::span<const std::uint8_t> data, std::size_t chunk)
      : data_(data), chunk_(std::max<std::size_t>(chunk, 1)) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), data_.size(), chunk_});
    if (n != 0) {
      std::memcpy(buffer.data(), data_.data(), n);
    }
    data_ = data_.subspan(n);
    co_return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

}  // namespace pelmor::fuzz
