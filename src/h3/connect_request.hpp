#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "h3/qpack.hpp"

namespace pelmor::h3 {

// The parts of an extended CONNECT request (protocol webtransport) that a session keeps.
struct ConnectRequest {
  std::string scheme;
  std::string authority;
  std::string path;
  // The subprotocols listed in "wt-available-protocols", in the browser's order.
  std::vector<std::string> protocols;

  // "{scheme}://{authority}{path}"
  [[nodiscard]] std::string url() const;
};

// Checks a decoded request: ":method" CONNECT, ":protocol" webtransport, ":scheme" https, and
// non-empty ":authority" and ":path", each pseudo-header at most once. Nothing else is checked.
base::Result<ConnectRequest> parse_connect_request(const HeaderList& headers);

// The items of a "wt-available-protocols" value (a list of quoted strings). Items that are
// not quoted strings are kept as their trimmed text; parameters are dropped.
std::vector<std::string> parse_protocol_list(std::string_view value);

// The HEADERS frame that accepts a session: ":status" 200 and
// "sec-webtransport-http3-draft" draft02, no subprotocol chosen.
std::vector<std::uint8_t> encode_session_accept();

// The HEADERS frame that refuses a request with `status`, a three-digit code other than
// 2xx (for example "404"). Fails when `status` is not three digits.
base::Result<std::vector<std::uint8_t>> encode_session_refusal(std::string_view status);

}  // namespace pelmor::h3
