#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::directory {

// How a source is reached directly: its WebTransport URL and certificate hash.
struct DirectDoor {
  std::string url;
  std::optional<std::string> hash;
  bool operator==(const DirectDoor&) const = default;
};

// One registration, as a sender posts it to /register.
struct Registration {
  std::string name;
  std::optional<DirectDoor> direct;
  bool relay_ok = false;
  bool operator==(const Registration&) const = default;
};

// Reads a registration body: a JSON object with "name" (a non-empty string), "direct" (null,
// or an object with "url", a string, and "hash", a string or null) and "relay_ok" (true or
// false). Other members are ignored. Fails with a short reason for anything else.
base::Result<Registration> parse_registration(std::string_view body);

}  // namespace pelmor::directory
