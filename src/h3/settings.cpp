/*
 * Converts settings to and from the payload of a SETTINGS frame and judges whether a peer's
 * settings permit WebTransport. Outgoing, the fixed list is encoded, framed and placed behind the
 * stream type; incoming, a payload is decoded into a Settings, which the check then queries by
 * identifier. Decoding tests only the form of the payload, so values mean nothing until the check
 * has passed. No state is kept between calls.
 */
#include "h3/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "h3/frame.hpp"
#include "h3/varint.hpp"

namespace pelmor::h3 {

std::optional<std::uint64_t> Settings::find(std::uint64_t id) const {
  // Decoded entries have unique identifiers, so the first match is the only one. An absent setting
  // gives nullopt, distinct from one present with value 0; the peer check depends on that
  // difference.
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [id](const Setting& s) { return s.id == id; });
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->value;
}

std::vector<Setting> our_settings() {
  return {
      {setting_id::enable_connect_protocol, 1}, {setting_id::h3_datagram, 1},
      {setting_id::h3_datagram_draft, 1},       {setting_id::wt_max_sessions, 1},
      {setting_id::wt_max_sessions_draft, 1},   {setting_id::wt_enable_draft, 1},
  };
}

base::Result<std::vector<std::uint8_t>> encode_settings_payload(std::span<const Setting> entries) {
  std::vector<std::uint8_t> payload;
  // Pairs are written back to back with no count or separator: {0x33, 1} becomes the bytes 33 01.
  // An empty list gives an empty payload.
  for (const Setting& entry : entries) {
    if (auto ok = append_varint(payload, entry.id); !ok) {
      return base::fail(ok.error().context("encoding setting identifier"));
    }
    if (auto ok = append_varint(payload, entry.value); !ok) {
      return base::fail(ok.error().context("encoding setting value"));
    }
  }
  return payload;
}

std::vector<std::uint8_t> our_control_stream_opening() {
  const auto entries = our_settings();
  // Our own constants always encode.
  const auto payload = encode_settings_payload(entries).value();
  std::vector<std::uint8_t> out;
  (void)append_varint(out, kControlStreamType);
  const auto frame = encode_frame(frame_type::settings, payload).value();
  // The frame goes after the stream type, because the receiver reads the type first to learn what
  // the stream carries.
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

base::Result<Settings> decode_settings(std::span<const std::uint8_t> payload) {
  std::vector<Setting> entries;
  while (!payload.empty()) {
    const auto id = decode_varint(payload);
    if (!id) {
      return base::fail("SETTINGS frame ends inside a setting identifier");
    }
    // Moves the local view past what was just read. Each round consumes an identifier and a value,
    // at least two bytes, so the loop ends.
    payload = payload.subspan(id->size);
    const auto value = decode_varint(payload);
    if (!value) {
      return base::fail(
          fmt::format("SETTINGS frame ends inside the value of setting {:#x}", id->value));
    }
    payload = payload.subspan(value->size);
    // Tested only after the value is consumed, so the view already stands at the next pair. Coming
    // before the repeat test, it also lets a reserved identifier occur twice without error.
    if (is_reserved_code(id->value)) {
      continue;
    }
    const bool repeated = std::any_of(entries.begin(), entries.end(),
                                      [&](const Setting& s) { return s.id == id->value; });
    if (repeated) {
      return base::fail(fmt::format("SETTINGS frame repeats setting {:#x}", id->value));
    }
    entries.push_back({id->value, value->value});
  }
  return Settings(std::move(entries));
}

base::Result<void> check_peer_settings(const Settings& settings) {
  // The current identifier decides alone when present: 0x33 set to 0 fails even if 0xffd277 is 1.
  if (const auto datagram = settings.find(setting_id::h3_datagram)) {
    if (*datagram != 1) {
      return base::fail(
          fmt::format("peer SETTINGS: HTTP datagrams (0x33) set to {}, expected 1", *datagram));
    }
  } else {
    const auto draft = settings.find(setting_id::h3_datagram_draft);
    if (!draft) {
      return base::fail("peer SETTINGS do not announce HTTP datagrams (0x33 or 0xffd277)");
    }
    if (*draft != 1) {
      return base::fail(
          fmt::format("peer SETTINGS: HTTP datagrams (0xffd277) set to {}, expected 1", *draft));
    }
  }

  // Any nonzero count is enough, and the draft identifiers are then not consulted.
  if (const auto sessions = settings.find(setting_id::wt_max_sessions)) {
    if (*sessions == 0) {
      return base::fail("peer SETTINGS allow no WebTransport session (0xc671706a is 0)");
    }
    return {};
  }
  const auto enabled = settings.find(setting_id::wt_enable_draft);
  if (!enabled) {
    return base::fail(
        "peer SETTINGS do not announce WebTransport (neither 0xc671706a nor 0x2b603742)");
  }
  if (*enabled != 1) {
    return base::fail(fmt::format(
        "peer SETTINGS: WebTransport enabled (0x2b603742) set to {}, expected 1", *enabled));
  }
  // The draft count is optional here: if absent the peer passes, and only an explicit 0 rejects
  // it.
  if (const auto draft_sessions = settings.find(setting_id::wt_max_sessions_draft);
      draft_sessions && *draft_sessions == 0) {
    return base::fail("peer SETTINGS allow no WebTransport session (0x2b603743 is 0)");
  }
  return {};
}

}  // namespace pelmor::h3
