/*
 * Takes the client's first datagram at `front_`, resends it to the server from `back_`, and
 * classifies by its header alone whatever the server sends back there.
 */
#include "quic/one_way_relay.hpp"

#include <cstdint>
#include <span>

namespace pelmor::quic::testing {
namespace {

Answer kind_of(std::span<const std::uint8_t> packet) {
  // A long header of QUIC v1: the type is in bits 4 and 5 of the first byte.
  if (packet.size() < 5 || (packet[0] & 0x80) == 0 || packet[1] != 0 || packet[2] != 0 ||
      packet[3] != 0 || packet[4] != 1) {
    // Short headers, packets under 5 bytes and Version Negotiation (version 0) all end here.
    return Answer::other;
  }
  // A first byte of 0xC3 gives 0, an Initial; 0xF0 gives 3, a Retry.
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

OneWayRelay::OneWayRelay(VirtualNetwork& network, asio::ip::udp::endpoint server)
    : network_(network),
      server_(std::move(server)),
      front_(network.address()),
      back_(network.address()) {}

Answer OneWayRelay::forward_first(std::chrono::milliseconds limit) {
  const auto& from_client = network_.unclaimed(front_);
  if (!network_.run_until([&] { return !from_client.empty(); }, limit)) {
    return Answer::nothing;
  }
  const auto first = from_client.front().second;
  network_.send(back_, server_, first);
  const auto& from_server = network_.unclaimed(back_);
  // The limit starts afresh here, so with 100 ms the whole call may take up to 200 ms of virtual
  // time.
  if (!network_.run_until([&] { return !from_server.empty(); }, limit)) {
    return Answer::nothing;
  }
  return kind_of(from_server.front().second);
}

}  // namespace pelmor::quic::testing
