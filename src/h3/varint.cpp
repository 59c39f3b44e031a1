/*
 * Encodes and decodes QUIC varints in memory. The encoder picks the shortest form, while the
 * decoder takes whatever length the first byte announces, so longer forms of small values are
 * accepted too.
 */
#include "h3/varint.hpp"

#include <fmt/format.h>

namespace pelmor::h3 {

std::size_t varint_size(std::uint64_t value) {
  if (value < (std::uint64_t{1} << 6)) {
    return 1;
  }
  if (value < (std::uint64_t{1} << 14)) {
    return 2;
  }
  if (value < (std::uint64_t{1} << 30)) {
    return 4;
  }
  return 8;
}

base::Result<void> append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value > kMaxVarint) {
    return base::fail(fmt::format("value {} does not fit a QUIC varint", value));
  }
  const std::size_t size = varint_size(value);
  // The prefix fills the top two bits, which the size choice leaves clear: 300 takes two bytes, 01
  // 2c, and becomes 41 2c.
  const std::uint8_t prefix = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < size; ++i) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    if (i == 0) {
      byte |= prefix;
    }
    out.push_back(byte);
  }
  return {};
}

std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  const std::size_t size = varint_length(bytes[0]);
  if (bytes.size() < size) {
    return std::nullopt;
  }
  // Masks off the length bits before shifting in the rest: 41 2c gives 1, then 1 * 256 + 44 = 300.
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) {
    value = (value << 8) | bytes[i];
  }
  return DecodedVarint{value, size};
}

}  // namespace pelmor::h3
