#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <span>

#include "quic/clock.hpp"
#include "quic/packet_sink.hpp"

namespace pelmor::quic {

// A place on a network an endpoint can run on in place of a UDP socket of its own (tests use
// it to join endpoints on virtual time): its address, the network's clock, a sink for what
// the endpoint sends, and a way to be handed what arrives.
class DatagramPort {
 public:
  using Receiver = std::function<void(std::span<const std::uint8_t> datagram,
                                      const asio::ip::udp::endpoint& from)>;

  virtual ~DatagramPort() = default;
  [[nodiscard]] virtual asio::ip::udp::endpoint local_endpoint() const = 0;
  // Both live as long as the port.
  virtual Clock& clock() = 0;
  virtual PacketSink& sink() = 0;
  // Hands every datagram that arrives at the port to `receiver` (one at a time, on any
  // thread; the bytes are valid during the call) until detach().
  virtual void attach(Receiver receiver) = 0;
  virtual void detach() = 0;
};

}  // namespace pelmor::quic
