#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace pelmor::testing {

// A UDP relay on 127.0.0.1 between QUIC peers and one target, with faults a test switches on
// and off while traffic flows: drop everything, drop a share, delay. Each client address gets
// its own upstream socket, so the target sees one peer per client. Runs on a thread of its
// own; every method may be called from any thread.
class UdpProxy {
 public:
  struct Faults {
    // Every datagram in either direction is dropped.
    bool drop_all = false;
    // The probability of dropping each datagram (0 to 1), in either direction.
    double drop_share = 0.0;
    // Added before each datagram that is passed on.
    std::chrono::milliseconds delay{0};
  };

  struct Counts {
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
    // Datagrams received, per direction, before any fault.
    std::uint64_t from_clients = 0;
    std::uint64_t from_target = 0;
  };

  // Listens on 127.0.0.1 (`port`, 0 picks a free one) and passes datagrams on to `target`.
  // Aborts the test when the socket cannot be bound.
  explicit UdpProxy(asio::ip::udp::endpoint target, std::uint16_t port = 0);
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] asio::ip::udp::endpoint endpoint() const {
    return {asio::ip::address_v4::loopback(), port_};
  }

  void set_faults(const Faults& faults);
  // Drops everything from now on (a blackhole).
  void drop_all() { set_faults({.drop_all = true}); }
  // Passes everything again, without delay.
  void heal() { set_faults({}); }

  // Sends what clients send to `target` from now on (a relay that came back elsewhere);
  // existing client paths are kept.
  void set_target(const asio::ip::udp::endpoint& target);

  [[nodiscard]] Counts counts() const;

  // Internal state shared with the relaying coroutines.
  struct Shared;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace pelmor::testing
