#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/result.hpp"

namespace pelmor::h3 {

// HTTP/3 frame types this layer names.
namespace frame_type {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t cancel_push = 0x03;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t push_promise = 0x05;
inline constexpr std::uint64_t goaway = 0x07;
inline constexpr std::uint64_t max_push_id = 0x0d;
}  // namespace frame_type

// The largest SETTINGS or HEADERS payload we take from a peer.
inline constexpr std::size_t kMaxFramePayload = 65536;

// Reserved ("GREASE") code points 0x1f * N + 0x21, used for frame types, setting identifiers
// and stream types alike; receivers skip them.
constexpr bool is_reserved_code(std::uint64_t code) {
  return code >= 0x21 && (code - 0x21) % 0x1f == 0;
}

// A readable name for diagnostics, e.g. "HEADERS (0x1)" or "0x2a".
std::string frame_type_name(std::uint64_t type);

struct Frame {
  std::uint64_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Encodes one frame: type, payload length, payload.
base::Result<std::vector<std::uint8_t>> encode_frame(std::uint64_t type,
                                                     std::span<const std::uint8_t> payload);

// One frame parsed from the start of a byte span.
struct ParsedFrame {
  std::uint64_t type = 0;
  std::span<const std::uint8_t> payload;
  std::size_t size = 0;  // bytes of the whole frame
};

// Parses the frame at the start of `bytes`. nullopt: the frame is not complete yet. A length
// above `max_payload` is an error as soon as the length is known.
base::Result<std::optional<ParsedFrame>> parse_frame(std::span<const std::uint8_t> bytes,
                                                     std::size_t max_payload = kMaxFramePayload);

// How read_first_frame treats the frames it meets.
struct FirstFrameRules {
  std::string_view stream_name;  // for messages, e.g. "control stream"
  std::uint64_t expected_type = 0;
  // Reserved frames longer than kMaxFramePayload are errors too (otherwise they are skipped
  // whatever their length, without being buffered).
  bool limit_reserved = false;
};

// Reads frames from `stream`, skipping reserved types, up to the first other frame, which must
// have the expected type and at most kMaxFramePayload bytes; returns it. Reads nothing past it.
asio::awaitable<base::Result<Frame>> read_first_frame(base::ReadStream& stream,
                                                      const FirstFrameRules& rules);

}  // namespace pelmor::h3
