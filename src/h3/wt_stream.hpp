#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/result.hpp"

namespace pelmor::h3 {

// A WebTransport bidirectional stream opens with this varint (the WEBTRANSPORT_STREAM signal)
// and then the session ID, the ID of the stream that carried the session's CONNECT request.
inline constexpr std::uint64_t kWebTransportBidiSignal = 0x41;

// The preamble bytes for a stream of session `session_id`.
base::Result<std::vector<std::uint8_t>> encode_wt_bidi_preamble(std::uint64_t session_id);

struct ParsedPreamble {
  std::uint64_t session_id = 0;
  std::size_t size = 0;
};
// Parses the preamble at the start of `bytes`; nullopt when incomplete; an error when the
// stream does not start with the WebTransport signal.
base::Result<std::optional<ParsedPreamble>> parse_wt_bidi_preamble(
    std::span<const std::uint8_t> bytes);

// Reads exactly the preamble from `stream` and returns its session ID; the stream's payload
// follows unread.
asio::awaitable<base::Result<std::uint64_t>> read_wt_bidi_preamble(base::ReadStream& stream);

}  // namespace pelmor::h3
