#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>

#include "quic/connection.hpp"
#include "quic/virtual_network.hpp"

namespace pelmor::quic::testing {

// The kind of a server's first answer to an attempt.
enum class Answer { nothing, initial, retry, other };

// Stands between a client and a server on a virtual network and lets one datagram through,
// one way: the client's first datagram goes on to the server from the relay's own address,
// and the server's answers stop at the relay. So the server holds an attempt nobody
// completes, as from a client that sent from an address it cannot receive at.
class OneWayRelay {
 public:
  OneWayRelay(VirtualNetwork& network, asio::ip::udp::endpoint server);

  // Where the client is to send.
  [[nodiscard]] asio::ip::udp::endpoint endpoint() const { return front_; }
  // Runs the network up to `limit` of virtual time for the client's first datagram, passes it
  // on, and tells what the server's first answer within `limit` is.
  Answer forward_first(std::chrono::milliseconds limit);
  // Holds the client's side of the attempt for the relay's life.
  void keep(Connecting attempt) { kept_ = std::move(attempt); }

 private:
  VirtualNetwork& network_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint front_;  // the client sends here
  asio::ip::udp::endpoint back_;   // the server answers here
  std::optional<Connecting> kept_;
};

}  // namespace pelmor::quic::testing
