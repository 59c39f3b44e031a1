#pragma once

#include <optional>
#include <string>

#include "sender/direct_info.hpp"

namespace pelmor::sender {

// The body of a registration: the source name, how to reach the direct door (none without
// it) and whether a relay uplink is configured.
struct RegisterReq {
  std::string name;
  std::optional<DirectInfo> direct;
  bool relay_ok = false;
};

// Compact JSON, members in declaration order, absent values as null, UTF-8 written as is:
// {"url":"https://localhost:4433","hash":"..."}
std::string to_json(const DirectInfo& direct);
// {"name":"cam","direct":null,"relay_ok":false}
std::string to_json(const RegisterReq& request);

}  // namespace pelmor::sender
