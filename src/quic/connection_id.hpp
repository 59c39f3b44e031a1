/*
 * Stores a connection ID inline, as a fixed array and a length, so that it can be copied freely
 * and key a hash map. Equality and the hash both read only the first length bytes, so equal IDs
 * hash alike whatever lies beyond.
 */
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace pelmor::quic::detail {

// A QUIC connection ID as a value usable as a hash-map key.
struct ConnectionId {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t length = 0;

  static ConnectionId from(const std::uint8_t* data, std::size_t len) {
    ConnectionId id;
    // Longer input is cut, not refused: with a maximum of 20, 25 bytes keep their first 20, and
    // the copy stays inside the array.
    id.length = static_cast<std::uint8_t>(std::min<std::size_t>(len, NGTCP2_MAX_CIDLEN));
    std::copy_n(data, id.length, id.bytes.begin());
    return id;
  }
  static ConnectionId from(const ngtcp2_cid& cid) { return from(cid.data, cid.datalen); }

  [[nodiscard]] ngtcp2_cid to_ngtcp2() const {
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, bytes.data(), length);
    return cid;
  }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.length == b.length &&
           std::equal(a.bytes.begin(), a.bytes.begin() + a.length, b.bytes.begin());
  }
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.length));
  }
};

// Length of the connection IDs this layer issues.
inline constexpr std::size_t kConnectionIdLength = 16;

}  // namespace pelmor::quic::detail
