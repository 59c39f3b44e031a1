#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_stream.hpp"
#include "base/result.hpp"

namespace pelmor::h3 {

// Exact reads on a byte stream. They never ask the stream for more bytes than the item being
// read, so whatever follows stays in the stream for its next reader.

// Reads one varint. nullopt: the stream ended cleanly before its first byte. An end inside
// the varint is an error.
asio::awaitable<base::Result<std::optional<std::uint64_t>>> read_varint(base::ReadStream& stream);

// Reads and drops `count` bytes; an end of stream before that is an error.
asio::awaitable<base::Result<void>> discard(base::ReadStream& stream, std::uint64_t count);

// Reads and drops everything until the stream ends (cleanly: success; otherwise its error).
asio::awaitable<base::Result<void>> drain(base::ReadStream& stream);

}  // namespace pelmor::h3
