#pragma once

#include <optional>
#include <string>

namespace pelmor::sender {

// The direct door's advertisement: its URL and the certificate hash browsers pin.
struct DirectInfo {
  std::string url;
  std::optional<std::string> hash;
};

}  // namespace pelmor::sender
