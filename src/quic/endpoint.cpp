/*
 * Builds QUIC endpoints and forwards their calls to a shared core that does the work. A factory
 * checks its TLS context, opens a socket or takes a port, and passes it to make(), which creates
 * the core, starts it and wraps it in a handle. The role is fixed by which of the two TLS contexts
 * is non-null. The handle itself holds nothing but the core, so the state and its locking live
 * there.
 */
#include "quic/endpoint.hpp"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/endpoint_core.hpp"

namespace pelmor::quic {

namespace {

// Large socket buffers absorb bursts of a whole congestion window.
constexpr int kSocketBuffer = 4 << 20;

// The steps share `ec`, and each runs only if the one before succeeded, so the error returned is
// that of the first failure. The local socket closes itself on that path.
base::Result<asio::ip::udp::socket> open_socket(const asio::any_io_executor& executor,
                                                const asio::ip::udp::endpoint& bind,
                                                bool dual_stack) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) {
    // Must precede bind(), after which the option can no longer change. With `dual_stack` true it
    // is off, and IPv4 peers then show up under v4-mapped addresses such as ::ffff:192.0.2.1.
    socket.set_option(asio::ip::v6_only(!dual_stack), ec);
  }
  if (!ec) {
    socket.bind(bind, ec);
  }
  if (!ec) {
    socket.non_blocking(true, ec);
  }
  if (ec) {
    return base::fail(base::Error::from_code(ec));
  }
  // Best effort: the system may cap these.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  return socket;
}

// `io` is the socket or the port the endpoint runs on.
template <class Io>
std::shared_ptr<Endpoint> make(const asio::any_io_executor& executor, Io io,
                               TransportSettings settings,
                               std::shared_ptr<const ServerTlsContext> server_tls,
                               std::shared_ptr<const ClientTlsContext> client_tls) {
  auto core = std::make_shared<detail::EndpointCore>(executor, std::move(io), settings,
                                                     std::move(server_tls), std::move(client_tls));
  // Not part of the core's constructor: start() takes shared and weak pointers to the core, which
  // exist only once make_shared has returned.
  core->start();
  return std::make_shared<Endpoint>(std::move(core));
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

// The release is posted to the core's strand and holds the core, so the core outlives this handle.
// Pending accepts then fail, and receiving stops once no connection is left.
Endpoint::~Endpoint() {
  if (core_) {
    core_->release_handle();
  }
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::server(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::shared_ptr<const ServerTlsContext> tls, TransportSettings settings) {
  if (!tls) {
    return base::fail("no server TLS context");
  }
  auto socket = open_socket(executor, bind, false);
  if (!socket) {
    return base::fail(socket.error().context("binding server endpoint"));
  }
  return make(executor, std::move(*socket), settings, std::move(tls), nullptr);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::dual_stack_server(
    const asio::any_io_executor& executor, std::uint16_t port,
    std::shared_ptr<const ServerTlsContext> tls, TransportSettings settings) {
  if (!tls) {
    return base::fail("no server TLS context");
  }
  auto socket = open_socket(executor, {asio::ip::address_v6::any(), port}, true);
  if (!socket) {
    const auto code = socket.error().any_code();
    // No IPv6 on this system: all IPv4 interfaces instead.
    if (code == std::errc::address_family_not_supported ||
        code == std::errc::address_not_available || code == std::errc::protocol_not_supported) {
      // Any other failure, such as a port in use, is reported and not retried on IPv4. If this
      // attempt fails too, its error replaces the first.
      socket = open_socket(executor, {asio::ip::address_v4::any(), port}, false);
    }
  }
  if (!socket) {
    return base::fail(socket.error().context("binding server endpoint"));
  }
  return make(executor, std::move(*socket), settings, std::move(tls), nullptr);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::client(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::shared_ptr<const ClientTlsContext> tls, TransportSettings settings) {
  if (!tls) {
    return base::fail("no client TLS context");
  }
  auto socket = open_socket(executor, bind, false);
  if (!socket) {
    return base::fail(socket.error().context("binding client endpoint"));
  }
  return make(executor, std::move(*socket), settings, nullptr, std::move(tls));
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::server_on(
    const asio::any_io_executor& executor, std::shared_ptr<DatagramPort> port,
    std::shared_ptr<const ServerTlsContext> tls, TransportSettings settings) {
  if (!tls) {
    return base::fail("no server TLS context");
  }
  // Checked here because the core's constructor dereferences the port at once for its clock, sink
  // and address.
  if (!port) {
    return base::fail("no datagram port");
  }
  return make(executor, std::move(port), settings, std::move(tls), nullptr);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::client_on(
    const asio::any_io_executor& executor, std::shared_ptr<DatagramPort> port,
    std::shared_ptr<const ClientTlsContext> tls, TransportSettings settings) {
  if (!tls) {
    return base::fail("no client TLS context");
  }
  if (!port) {
    return base::fail("no datagram port");
  }
  return make(executor, std::move(port), settings, nullptr, std::move(tls));
}

asio::awaitable<base::Result<Incoming>> Endpoint::accept() {
  return core_->accept();
}

base::Result<Connecting> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                           const std::string& server_name) {
  return core_->connect(remote, server_name);
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
  return core_->local_endpoint();
}

// On return, connect() already fails; pending accepts fail a little later, on the strand.
void Endpoint::close() {
  core_->close();
}

asio::awaitable<void> Endpoint::close_connections(std::uint64_t app_error_code,
                                                  std::string reason) {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // Every connection's close holds a share of `sent`; the last one to let go signals.
  struct Sent {
    explicit Sent(std::shared_ptr<Signal> to) : signal(std::move(to)) {}
    ~Sent() { signal->try_send(asio::error_code{}, true); }
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    std::shared_ptr<Signal> signal;
  };
  // Room for one message lets the signal be sent before the receive below starts; without it, that
  // try_send would be lost and the wait would never end.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  // The share is a temporary, not a local: kept in this frame, it would outlast the wait it is
  // meant to end. With no connections it dies at the end of this statement and signals at once.
  core_->close_connections(app_error_code, reason, std::make_shared<Sent>(signal));
  // as_tuple returns a cancellation as a value, dropped here, so the wait does not throw.
  co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace pelmor::quic
