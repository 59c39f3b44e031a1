/*
 * Moves length-prefixed frames over a byte stream. The three writers check the size first, build
 * the length bytes with length_field and push everything through write_all; they differ in whether
 * header and payload leave separately, are copied together, or already share one buffer.
 * read_frame reverses this and reports an end before the length is complete as an empty optional.
 * Nothing resynchronises after a failure partway through a frame, so that stream cannot carry
 * another one.
 */
#include "protocol/frame_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>

#include "protocol/io_error.hpp"

namespace pelmor::protocol {
namespace {

// write_some may take only part of the span, so the loop drops what was accepted and offers the
// rest: 10 bytes with 4 taken leaves 6. Empty input succeeds without touching the stream.
asio::awaitable<base::Result<void>> write_all(base::WriteStream& stream,
                                              std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await stream.write_some(bytes);
    if (!written) {
      co_return base::fail(std::move(written.error()));
    }
    // Without this check a stream that accepts nothing would keep the loop running forever.
    if (*written == 0) {
      co_return base::fail(IoErrc::write_zero);
    }
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  co_return base::Result<void>{};
}

// Callers have checked size against max_frame_payload, so the 32-bit cast loses nothing. 300 is
// 0x12C and becomes 00 00 01 2C.
std::array<std::uint8_t, frame_header_size> length_field(std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

bool is_end_of_file(const base::Error& error) {
  const std::error_code code = error.any_code();
  return code == asio::error::eof || code == IoErrc::unexpected_eof;
}

}  // namespace

asio::awaitable<base::Result<void>> write_frame(base::WriteStream& stream,
                                                std::span<const std::uint8_t> payload) {
  if (payload.size() > max_frame_payload) {
    co_return base::fail(fmt::format("frame too large: {} bytes", payload.size()));
  }
  const auto header = length_field(payload.size());
  if (auto sent = co_await write_all(stream, header); !sent) {
    co_return sent;
  }
  co_return co_await write_all(stream, payload);
}

asio::awaitable<base::Result<void>> write_frame(base::WriteStream& stream,
                                                std::span<const std::uint8_t> payload,
                                                std::vector<std::uint8_t>& scratch) {
  if (payload.size() > max_frame_payload) {
    co_return base::fail(fmt::format("frame too large: {} bytes", payload.size()));
  }
  const auto header = length_field(payload.size());
  // payload must not point into scratch, because the resize may reallocate it and the header
  // overwrites its first bytes.
  scratch.resize(header.size() + payload.size());
  std::copy(header.begin(), header.end(), scratch.begin());
  std::copy(payload.begin(), payload.end(), scratch.begin() + header.size());
  co_return co_await write_all(stream, scratch);
}

asio::awaitable<base::Result<void>> write_frame_in_place(base::WriteStream& stream,
                                                         std::span<std::uint8_t> frame) {
  if (frame.size() < frame_header_size) {
    co_return base::fail(
        fmt::format("frame buffer of {} bytes has no room for the length field", frame.size()));
  }
  // The check above keeps this subtraction from wrapping; a 4-byte frame gives an empty payload.
  const std::size_t payload = frame.size() - frame_header_size;
  if (payload > max_frame_payload) {
    co_return base::fail(fmt::format("frame too large: {} bytes", payload));
  }
  const auto header = length_field(payload);
  std::copy(header.begin(), header.end(), frame.begin());
  co_return co_await write_all(stream, frame);
}

asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> read_frame(
    base::ReadStream& stream) {
  std::array<std::uint8_t, frame_header_size> header{};
  auto got = co_await base::read_up_to(stream, header);
  if (!got) {
    if (is_end_of_file(got.error())) {
      co_return std::nullopt;
    }
    co_return base::fail(std::move(got.error()));
  }
  if (*got < header.size()) {
    co_return std::nullopt;
  }

  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the allocation, since the four bytes could otherwise ask for almost 4 GiB.
  if (length > max_frame_payload) {
    co_return base::fail(fmt::format("frame too large: {} bytes", length));
  }

  std::vector<std::uint8_t> payload(length);
  got = co_await base::read_up_to(stream, payload);
  // Here end of file stays an error, because the length has already promised a payload.
  if (!got) {
    co_return base::fail(std::move(got.error()));
  }
  if (*got < payload.size()) {
    co_return base::fail(
        base::Error(fmt::format("stream ended inside a frame after {} of {} payload bytes", *got,
                                payload.size()),
                    IoErrc::unexpected_eof));
  }
  co_return std::optional(std::move(payload));
}

}  // namespace pelmor::protocol
