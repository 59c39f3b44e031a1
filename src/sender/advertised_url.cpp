#include "sender/advertised_url.hpp"

#include <fmt/format.h>

namespace pelmor::sender {

std::string advertised_url(std::string_view host, std::uint16_t port) {
  // No host name holds a colon; an IPv6 address always does.
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("https://[{}]:{}", host, port);
  }
  return fmt::format("https://{}:{}", host, port);
}

}  // namespace pelmor::sender
