#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor::sender {

// The direct door's URL as browsers are told it: https://<host>:<port>, with an IPv6 literal
// host in brackets as URLs require.
std::string advertised_url(std::string_view host, std::uint16_t port);

}  // namespace pelmor::sender
