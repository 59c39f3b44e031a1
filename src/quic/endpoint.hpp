#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "quic/connection.hpp"
#include "quic/datagram_port.hpp"
#include "quic/tls_context.hpp"
#include "quic/transport_settings.hpp"

namespace pelmor::quic {

namespace detail {
class EndpointCore;
}

// One UDP socket carrying QUIC connections, in the server or the client role. Datagrams are
// routed to connections by destination connection ID (including a client's original one, so a
// ClientHello split over two Initials reaches one connection); unknown versions are answered
// with Version Negotiation. A server bounds what unvalidated attempts cost: once
// `retry_threshold` handshakes are pending, new attempts first prove their address with a
// Retry; beyond `max_pending_handshakes`, they are dropped; short-header packets of unknown
// connections get a stateless reset (rate-limited).
//
// Thread safe. Dropping the last shared_ptr stops accepting; connections that are still held
// keep running on the socket until they end.
class Endpoint {
 public:
  // A server bound at `bind` (an IPv4 or IPv6 address; IPv6 sockets are IPv6 only).
  // Errors: "binding server endpoint" with the system's text (address in use, no permission).
  static base::Result<std::shared_ptr<Endpoint>> server(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& bind,
                                                        std::shared_ptr<const ServerTlsContext> tls,
                                                        TransportSettings settings = {});
  // A server on `port` of every interface, IPv6 and IPv4 ([::] with IPV6_V6ONLY off), or
  // 0.0.0.0 where the system has no IPv6. Port 0 picks a free port.
  static base::Result<std::shared_ptr<Endpoint>> dual_stack_server(
      const asio::any_io_executor& executor, std::uint16_t port,
      std::shared_ptr<const ServerTlsContext> tls, TransportSettings settings = {});
  // A client bound at `bind` (usually 0.0.0.0:0). Errors: "binding client endpoint".
  static base::Result<std::shared_ptr<Endpoint>> client(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& bind,
                                                        std::shared_ptr<const ClientTlsContext> tls,
                                                        TransportSettings settings = {});
  // The same two roles on `port` in place of a socket of their own (tests join endpoints on
  // a virtual network this way): they send to the port's sink, take what it hands over, and
  // run on its clock.
  static base::Result<std::shared_ptr<Endpoint>> server_on(
      const asio::any_io_executor& executor, std::shared_ptr<DatagramPort> port,
      std::shared_ptr<const ServerTlsContext> tls, TransportSettings settings = {});
  static base::Result<std::shared_ptr<Endpoint>> client_on(
      const asio::any_io_executor& executor, std::shared_ptr<DatagramPort> port,
      std::shared_ptr<const ClientTlsContext> tls, TransportSettings settings = {});

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Server: the next connection attempt. Fails with Errc::endpoint_closed once closed (also on
  // a client endpoint, where it waits until then). Cancellable.
  asio::awaitable<base::Result<Incoming>> accept();
  // Client: starts a handshake with `remote`, presenting `server_name` (SNI, and the name the
  // certificate must be valid for). Fails at once when the attempt cannot start (server
  // endpoint, closed endpoint, address family the socket cannot reach).
  base::Result<Connecting> connect(const asio::ip::udp::endpoint& remote,
                                   const std::string& server_name);

  [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const;
  // Stops accepting and closes every connection (application code 0); pending accepts fail.
  void close();
  // Closes every connection now, with the application code and reason in its CONNECTION_CLOSE,
  // and completes once each has handed its close packet to the socket. The endpoint stays open
  // (a pending accept() keeps waiting).
  asio::awaitable<void> close_connections(std::uint64_t app_error_code, std::string reason);

  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace pelmor::quic
