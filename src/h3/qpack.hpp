#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pelmor::h3 {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using HeaderList = std::vector<Header>;

// QPACK with a dynamic table of capacity 0 (we announce none): header blocks use only the
// static table and literals, so each block stands alone and no encoder or decoder stream
// instructions are needed. Both directions use nghttp3's standalone QPACK coder.

// Decodes one complete header block (the payload of a HEADERS frame). A block that refers to
// a dynamic table, is truncated or otherwise malformed is an error.
base::Result<HeaderList> decode_header_block(std::span<const std::uint8_t> block);

// Encodes `headers` as one header block, in the given order.
base::Result<std::vector<std::uint8_t>> encode_header_block(std::span<const Header> headers);

}  // namespace pelmor::h3
