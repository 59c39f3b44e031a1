/*
 * Accepts an incoming QUIC connection, then hands it to the HTTP/3 layer to receive the session
 * request.
 */
#include "transport/wt_accept.hpp"

namespace pelmor::transport {

asio::awaitable<base::Result<PendingSession>> wt_accept(quic::Incoming incoming) {
  auto connection = co_await incoming.accept();
  if (!connection) {
    co_return base::fail(std::move(connection.error()));
  }
  co_return co_await h3::receive_session_request(std::move(*connection));
}

}  // namespace pelmor::transport
