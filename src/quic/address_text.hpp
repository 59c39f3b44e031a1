#pragma once

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <string>

namespace pelmor::quic {

// A socket address as log lines show it: 192.0.2.7:4434, [2001:db8::1]:4434; an IPv4 peer
// of a dual-stack socket shows as IPv4.
inline std::string address_text(const asio::ip::udp::endpoint& address) {
  if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    return fmt::format(
        "{}:{}",
        asio::ip::make_address_v4(asio::ip::v4_mapped, address.address().to_v6()).to_string(),
        address.port());
  }
  return address.address().is_v6()
             ? fmt::format("[{}]:{}", address.address().to_string(), address.port())
             : fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace pelmor::quic
