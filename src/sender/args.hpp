#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmor::sender {

// The command-line options, in the order the help screen lists them.
struct Args {
  std::string name = "pelmor";
  bool no_direct = false;
  std::uint16_t wt_port = 4433;
  std::optional<std::string> public_host;
  std::optional<std::string> directory_url;
  std::optional<std::string> relay_host;
  std::uint16_t relay_uplink_port = 4434;
  bool relay_insecure = false;
  std::uint32_t fps = 30;
  std::uint8_t quality = 90;
  std::uint64_t width = 640;
  std::uint64_t height = 480;
  // The viewer page over HTTP: off unless a port is given.
  std::optional<std::uint16_t> page_port;
  std::string page_host = "127.0.0.1";
};

}  // namespace pelmor::sender
