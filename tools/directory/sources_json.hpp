#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/registry.hpp"

namespace pelmor::directory {

// The relay a directory sends viewers to: its WebTransport URL (sources at "/<name>") and the
// certificate hash to pin.
struct RelayDoor {
  std::string url;
  std::string certhash;
};

// The URL of source `name` on the relay: the relay URL without trailing slashes, "/", and the
// name with every byte outside the unreserved set percent-encoded.
std::string relay_url_for(std::string_view relay_url, std::string_view name);

// GET /sources: {"keep_ms":…,"sources":[{"name":…,"direct":{"url":…,"hash":…}|null,
// "relay_ok":…,"relay":{"url":…,"certhash":…}|null,"seen_ms_ago":…}, …]}, by name. "relay" is
// set when the source has an uplink and the directory knows a relay.
std::string sources_json(const std::vector<Registry::Listed>& sources,
                         Registry::Clock::time_point now, Registry::Clock::duration keep,
                         const std::optional<RelayDoor>& relay);

}  // namespace pelmor::directory
