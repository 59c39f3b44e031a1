#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quic/stream.hpp"
#include "quic/tls_context.hpp"

namespace pelmor::quic {

namespace detail {
class ConnectionAnchor;
}

// An established QUIC connection. A cheap shared handle: copies refer to the same connection,
// and every operation may be called from any thread (the work runs on the connection's own
// strand). The connection stays open while any Connection, SendStream or RecvStream of it is
// held; when the last one goes, it is closed with application code 0 and no reason, drains for
// three probe time-outs and is forgotten.
//
// When the connection ends (closed by either side, idle time-out, transport error), every
// waiting and later operation fails with the connection's error (see Errc).
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionAnchor> anchor);

  // Opens a bidirectional / unidirectional stream, waiting while the peer's stream limit is
  // reached. Nothing is sent until the first write (or finish).
  asio::awaitable<base::Result<BiStream>> open_bi();
  asio::awaitable<base::Result<SendStream>> open_uni();
  // The next stream the peer opened, in stream-ID order (a stream opened implicitly by a
  // higher ID counts as opened).
  asio::awaitable<base::Result<BiStream>> accept_bi();
  asio::awaitable<base::Result<RecvStream>> accept_uni();

  // Closes the connection now with an application error code and reason (CONNECTION_CLOSE).
  // Pending operations fail with Errc::closed_locally. Idempotent.
  void close(std::uint64_t app_error_code, std::string_view reason);
  // Completes when the connection has ended, with the reason (e.g. "idle timeout",
  // "connection closed by peer (code 0)"). Cancellable (then operation_aborted).
  asio::awaitable<base::Error> closed();

  [[nodiscard]] asio::ip::udp::endpoint remote_endpoint() const;
  // The strand the connection's own work runs on (empty for an invalid handle). A task run
  // there starts each operation without a hop and, when it completes at once, goes on without
  // suspending; when it waits, it is resumed without waking another thread. Whatever the task
  // does between operations delays the connection's packets by as long.
  [[nodiscard]] asio::any_io_executor executor() const;
  // The negotiated application protocol.
  [[nodiscard]] std::string alpn() const;
  // The certificate chain the peer presented in the handshake (DER, leaf first); empty for a
  // client without certificate.
  [[nodiscard]] std::vector<Der> peer_certificate_chain() const;

  [[nodiscard]] bool valid() const { return anchor_ != nullptr; }

 private:
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
};

// A connection attempt a server endpoint received (the client's first Initial decrypted).
// Move-only; dropping it abandons the attempt.
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<detail::ConnectionAnchor> anchor);

  [[nodiscard]] asio::ip::udp::endpoint remote_endpoint() const;
  // The strand of the connection to be (see Connection::executor); empty when dropped.
  [[nodiscard]] asio::any_io_executor executor() const;
  // Waits for the handshake to complete. Errors: handshake failure (Errc::handshake_failed,
  // with the TLS reason), time-outs, endpoint closed. Cancellable.
  asio::awaitable<base::Result<Connection>> accept();

 private:
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
};

// A connection attempt a client endpoint started. Move-only; dropping it abandons the attempt.
class Connecting {
 public:
  Connecting() = default;
  explicit Connecting(std::shared_ptr<detail::ConnectionAnchor> anchor);

  [[nodiscard]] asio::ip::udp::endpoint remote_endpoint() const;
  // Waits for the handshake to complete (as Incoming::accept).
  asio::awaitable<base::Result<Connection>> wait();

 private:
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
};

}  // namespace pelmor::quic
