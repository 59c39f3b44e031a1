#pragma once

#include <string>
#include <variant>

namespace pelmor::protocol {

// The control messages on the uplink control stream, told apart on the wire by the tag "t".
struct Hello {
  // The source name under which the relay routes viewers to this sender.
  std::string name;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};

using UplinkMsg = std::variant<Hello, Ping, Pong>;

}  // namespace pelmor::protocol
