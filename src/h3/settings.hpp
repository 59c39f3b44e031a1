#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace pelmor::h3 {

// HTTP/3 setting identifiers this layer uses.
namespace setting_id {
inline constexpr std::uint64_t enable_connect_protocol = 0x08;
inline constexpr std::uint64_t h3_datagram = 0x33;
// HTTP datagrams, the identifier of an earlier draft.
inline constexpr std::uint64_t h3_datagram_draft = 0xffd277;
inline constexpr std::uint64_t wt_max_sessions = 0xc671706a;
// WebTransport maximum sessions / enabled, identifiers of an earlier draft.
inline constexpr std::uint64_t wt_max_sessions_draft = 0x2b603743;
inline constexpr std::uint64_t wt_enable_draft = 0x2b603742;
}  // namespace setting_id

// The unidirectional stream type of an HTTP/3 control stream.
inline constexpr std::uint64_t kControlStreamType = 0x00;

struct Setting {
  std::uint64_t id = 0;
  std::uint64_t value = 0;
  friend bool operator==(const Setting&, const Setting&) = default;
};

// A decoded SETTINGS frame: identifiers unique, reserved identifiers already dropped.
class Settings {
 public:
  Settings() = default;
  explicit Settings(std::vector<Setting> entries) : entries_(std::move(entries)) {}

  [[nodiscard]] std::optional<std::uint64_t> find(std::uint64_t id) const;
  [[nodiscard]] const std::vector<Setting>& entries() const { return entries_; }

 private:
  std::vector<Setting> entries_;
};

// The settings we announce: extended CONNECT, HTTP datagrams (current and earlier draft) and
// one WebTransport session per connection (current and earlier drafts).
std::vector<Setting> our_settings();

// The payload of a SETTINGS frame holding `entries`, in the given order.
base::Result<std::vector<std::uint8_t>> encode_settings_payload(std::span<const Setting> entries);

// The opening bytes of our control stream: its stream type and our SETTINGS frame.
std::vector<std::uint8_t> our_control_stream_opening();

// Decodes a SETTINGS payload. Reserved identifiers are skipped; a repeated identifier or a
// truncated entry is an error.
base::Result<Settings> decode_settings(std::span<const std::uint8_t> payload);

// Checks that a browser's settings announce HTTP datagrams and WebTransport.
base::Result<void> check_peer_settings(const Settings& settings);

}  // namespace pelmor::h3
