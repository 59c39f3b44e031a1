#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/result.hpp"

namespace pelmor::protocol {

// Every stream carries length-prefixed frames: a 4-byte big-endian payload length, then the
// payload. This is the largest payload a reader accepts (and a writer sends).
inline constexpr std::size_t max_frame_payload = 16 * 1024 * 1024;
// The length field's size.
inline constexpr std::size_t frame_header_size = 4;

// Writes one frame: the length field and then the payload, each written completely, straight
// from the caller's buffer. The stream is neither flushed nor finished. A payload above
// max_frame_payload is refused before anything is written, since no reader would take it.
asio::awaitable<base::Result<void>> write_frame(base::WriteStream& stream,
                                                std::span<const std::uint8_t> payload);
// The same frame handed to the stream whole: the length field and the payload are laid out
// together in `scratch` (its contents replaced, its capacity kept for the next frame) and
// written at once, so that a transport sends the frame as one piece instead of the four
// length bytes on their own first. Costs one copy of the payload.
asio::awaitable<base::Result<void>> write_frame(base::WriteStream& stream,
                                                std::span<const std::uint8_t> payload,
                                                std::vector<std::uint8_t>& scratch);

// The same frame laid out by the caller: `frame` holds frame_header_size bytes of room and then
// the payload. The length field is written into the room and the frame handed to the stream
// whole, without a copy. A buffer too short to hold the length field is refused, as is a
// payload above max_frame_payload, before anything is written.
asio::awaitable<base::Result<void>> write_frame_in_place(base::WriteStream& stream,
                                                         std::span<std::uint8_t> frame);

// Reads one frame. nullopt means the stream ended (cleanly, or with an end-of-file error)
// before the four length bytes were complete. A length above max_frame_payload is refused
// ("frame too large: N bytes") without reading further; an end inside the payload is an error.
asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> read_frame(
    base::ReadStream& stream);

}  // namespace pelmor::protocol
