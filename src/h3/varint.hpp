#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace pelmor::h3 {

// QUIC variable-length integers: 1, 2, 4 or 8 bytes, the two top bits of the first byte giving
// the length, big-endian value in the remaining bits.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// The encoded size of `value` (which must not exceed kMaxVarint).
std::size_t varint_size(std::uint64_t value);

// The total encoded length announced by the first byte of a varint.
inline std::size_t varint_length(std::uint8_t first_byte) {
  return std::size_t{1} << (first_byte >> 6);
}

// Appends the shortest encoding of `value`; fails for values above kMaxVarint.
base::Result<void> append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes taken from the input
};

// Decodes the varint at the start of `bytes`; nullopt when `bytes` holds only part of it.
std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes);

}  // namespace pelmor::h3
