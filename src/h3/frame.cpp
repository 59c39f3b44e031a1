/*
 * Encodes frames as type, length and payload, and parses them from a byte span or a stream. The
 * span parser keeps no state: on an incomplete frame it returns nullopt, and the caller tries
 * again from the same start with more bytes. The stream reader takes the header one varint at a
 * time, discards reserved frames and buffers only the first other frame. Both compare the length
 * with their limit before they wait for or allocate a payload.
 */
#include "h3/frame.hpp"

#include <fmt/format.h>

#include "h3/stream_reader.hpp"
#include "h3/varint.hpp"
#include "h3/wrap_error.hpp"

namespace pelmor::h3 {

std::string frame_type_name(std::uint64_t type) {
  std::string_view name;
  switch (type) {
    case frame_type::data:
      name = "DATA";
      break;
    case frame_type::headers:
      name = "HEADERS";
      break;
    case frame_type::cancel_push:
      name = "CANCEL_PUSH";
      break;
    case frame_type::settings:
      name = "SETTINGS";
      break;
    case frame_type::push_promise:
      name = "PUSH_PROMISE";
      break;
    case frame_type::goaway:
      name = "GOAWAY";
      break;
    case frame_type::max_push_id:
      name = "MAX_PUSH_ID";
      break;
    default:
      return fmt::format("{:#x}", type);
  }
  return fmt::format("{} ({:#x})", name, type);
}

base::Result<std::vector<std::uint8_t>> encode_frame(std::uint64_t type,
                                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // A QUIC varint takes at most 8 bytes, so 16 covers the type and the length.
  out.reserve(payload.size() + 16);
  if (auto ok = append_varint(out, type); !ok) {
    return base::fail(ok.error().context("encoding frame type"));
  }
  if (auto ok = append_varint(out, payload.size()); !ok) {
    return base::fail(ok.error().context("encoding frame length"));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Result<std::optional<ParsedFrame>> parse_frame(std::span<const std::uint8_t> bytes,
                                                     std::size_t max_payload) {
  const auto type = decode_varint(bytes);
  if (!type) {
    return std::nullopt;
  }
  const auto length = decode_varint(bytes.subspan(type->size));
  if (!length) {
    return std::nullopt;
  }
  // Checked before completeness, so an oversized frame fails at once instead of asking for more
  // bytes. It also ensures that the cast to size_t below loses nothing.
  if (length->value > max_payload) {
    return base::fail(fmt::format("{} frame of {} bytes exceeds the {}-byte limit",
                                  frame_type_name(type->value), length->value, max_payload));
  }
  const std::size_t header = type->size + length->size;
  const auto payload_size = static_cast<std::size_t>(length->value);
  // Both varints came out of `bytes`, so the subtraction cannot wrap, whereas adding a huge length
  // to the header size could. With bytes 01 03 aa bb the header is 2 and the payload 3, but only 2
  // bytes remain: not complete.
  if (bytes.size() - header < payload_size) {
    return std::nullopt;
  }
  // The payload is a view into the caller's bytes and is valid only as long as they are.
  return ParsedFrame{type->value, bytes.subspan(header, payload_size), header + payload_size};
}

asio::awaitable<base::Result<Frame>> read_first_frame(base::ReadStream& stream,
                                                      const FirstFrameRules& rules) {
  for (;;) {
    auto type = co_await read_varint(stream);
    if (!type) {
      co_return base::fail(wrap_error(type.error(), fmt::format("reading {}", rules.stream_name)));
    }
    // Two levels: a failed outer result is a read error, while an empty inner value means the
    // stream ended.
    if (!*type) {
      co_return base::fail(fmt::format("{} ended before its first frame", rules.stream_name));
    }
    auto length = co_await read_varint(stream);
    if (!length) {
      co_return base::fail(
          wrap_error(length.error(), fmt::format("reading {}", rules.stream_name)));
    }
    if (!*length) {
      co_return base::fail(fmt::format("{} ended inside a frame header", rules.stream_name));
    }
    const bool reserved = is_reserved_code(**type);
    // Without limit_reserved a reserved frame may have any length, because it is discarded and
    // never stored.
    if (**length > kMaxFramePayload && (!reserved || rules.limit_reserved)) {
      co_return base::fail(fmt::format("{}: {} frame of {} bytes exceeds the {}-byte limit",
                                       rules.stream_name, frame_type_name(**type), **length,
                                       kMaxFramePayload));
    }
    if (reserved) {
      if (auto skipped = co_await discard(stream, **length); !skipped) {
        co_return base::fail(wrap_error(
            skipped.error(), fmt::format("skipping a reserved frame on {}", rules.stream_name)));
      }
      continue;
    }
    if (**type != rules.expected_type) {
      co_return base::fail(fmt::format("{}: first frame is {}, expected {}", rules.stream_name,
                                       frame_type_name(**type),
                                       frame_type_name(rules.expected_type)));
    }
    // The limit check above bounds this allocation to kMaxFramePayload bytes, whatever length the
    // peer announced.
    Frame frame{**type, std::vector<std::uint8_t>(static_cast<std::size_t>(**length))};
    auto got = co_await base::read_up_to(stream, frame.payload);
    if (!got) {
      co_return base::fail(wrap_error(got.error(), fmt::format("reading {}", rules.stream_name)));
    }
    // read_up_to returns a short count only when the stream ended early. An empty payload needs no
    // read and passes.
    if (*got < frame.payload.size()) {
      co_return base::fail(
          fmt::format("{} ended inside a {} frame", rules.stream_name, frame_type_name(**type)));
    }
    co_return frame;
  }
}

}  // namespace pelmor::h3
