/*
 * Writes and reads the preamble of a WebTransport bidirectional stream, a signal value followed by
 * the session ID, both varints. Parsing exists for bytes already in memory and for a live stream;
 * neither compares the ID with a known session, which is left to the caller.
 */
#include "h3/wt_stream.hpp"

#include <fmt/format.h>

#include "h3/stream_reader.hpp"
#include "h3/varint.hpp"
#include "h3/wrap_error.hpp"

namespace pelmor::h3 {

base::Result<std::vector<std::uint8_t>> encode_wt_bidi_preamble(std::uint64_t session_id) {
  // The signal 0x41 exceeds 63, so it takes two bytes: session 0 gives 40 41 00.
  std::vector<std::uint8_t> out;
  (void)append_varint(out, kWebTransportBidiSignal);
  if (auto ok = append_varint(out, session_id); !ok) {
    return base::fail(ok.error());
  }
  return out;
}

base::Result<std::optional<ParsedPreamble>> parse_wt_bidi_preamble(
    std::span<const std::uint8_t> bytes) {
  const auto signal = decode_varint(bytes);
  if (!signal) {
    // An incomplete preamble is no error here; nullopt lets the caller retry from the start with
    // more bytes.
    return std::nullopt;
  }
  if (signal->value != kWebTransportBidiSignal) {
    return base::fail(fmt::format(
        "bidirectional stream starts with {:#x}, not a WebTransport stream (0x41)", signal->value));
  }
  const auto session = decode_varint(bytes.subspan(signal->size));
  if (!session) {
    return std::nullopt;
  }
  // The second member is the preamble's total length, hence the offset of the first byte after it.
  return ParsedPreamble{session->value, signal->size + session->size};
}

asio::awaitable<base::Result<std::uint64_t>> read_wt_bidi_preamble(base::ReadStream& stream) {
  auto signal = co_await read_varint(stream);
  if (!signal) {
    co_return base::fail(wrap_error(signal.error(), "reading stream preamble"));
  }
  if (!*signal) {
    co_return base::fail("stream ended before its preamble");
  }
  if (**signal != kWebTransportBidiSignal) {
    co_return base::fail(fmt::format(
        "bidirectional stream starts with {:#x}, not a WebTransport stream (0x41)", **signal));
  }
  auto session = co_await read_varint(stream);
  if (!session) {
    co_return base::fail(wrap_error(session.error(), "reading stream preamble"));
  }
  // The signal was already consumed, so even a clean end here is an error.
  if (!*session) {
    co_return base::fail("stream ended inside its preamble");
  }
  co_return **session;
}

}  // namespace pelmor::h3
