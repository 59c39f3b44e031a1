#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace pelmor::quic {

// Where an endpoint and its connections hand outgoing packets: a UDP socket, or a test's
// virtual network. Thread safe (connections send from their own strands).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Sends the packets held back to back in `buffer`, of `lengths` (one datagram each), to
  // `to`; returns how many of the first ones were handed over (sent, or dropped on an error
  // the network reports, which loss recovery covers). Fewer than all: the sink would block;
  // the caller keeps the rest and waits with wait_writable().
  virtual std::size_t send(std::span<const std::uint8_t> buffer,
                           std::span<const std::size_t> lengths,
                           const asio::ip::udp::endpoint& to) = 0;
  // Calls `writable` once (on any thread) when the sink can take more packets.
  virtual void wait_writable(std::move_only_function<void()> writable) = 0;
};

}  // namespace pelmor::quic
