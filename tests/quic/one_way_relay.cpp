#include "quic/one_way_relay.hpp"

#include <poll.h>

#include <array>
#include <cstdint>

namespace pelmor::quic::testing {
namespace {

// Receives one datagram on `socket` within `limit`; its length, or 0.
std::size_t receive_within(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                           std::chrono::milliseconds limit) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) {
    return 0;
  }
  asio::ip::udp::endpoint from;
  asio::error_code ec;
  const std::size_t n =
      socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  return ec ? 0 : n;
}

Answer kind_of(std::span<const std::uint8_t> packet) {
  // A long header of QUIC v1: the type is in bits 4 and 5 of the first byte.
  if (packet.size() < 5 || (packet[0] & 0x80) == 0 || packet[1] != 0 || packet[2] != 0 ||
      packet[3] != 0 || packet[4] != 1) {
    return Answer::other;
  }
  switch ((packet[0] & 0x30) >> 4) {
    case 0:
      return Answer::initial;
    case 3:
      return Answer::retry;
    default:
      return Answer::other;
  }
}

}  // namespace

OneWayRelay::OneWayRelay(asio::ip::udp::endpoint server)
    : from_client_(io_, {asio::ip::address_v4::loopback(), 0}),
      to_server_(io_, {asio::ip::address_v4::loopback(), 0}),
      server_(std::move(server)) {}

asio::ip::udp::endpoint OneWayRelay::endpoint() const {
  return from_client_.local_endpoint();
}

Answer OneWayRelay::forward_first(std::chrono::milliseconds limit) {
  std::array<std::uint8_t, 65536> buffer{};
  const std::size_t n = receive_within(from_client_, buffer, limit);
  if (n == 0) {
    return Answer::nothing;
  }
  to_server_.send_to(asio::buffer(buffer.data(), n), server_);
  const std::size_t answer = receive_within(to_server_, buffer, limit);
  if (answer == 0) {
    return Answer::nothing;
  }
  return kind_of(std::span(buffer.data(), answer));
}

}  // namespace pelmor::quic::testing
