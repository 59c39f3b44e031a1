#pragma once

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "h3/session.hpp"
#include "quic/connection.hpp"

namespace pelmor::transport {

// A browser's WebTransport session request, received and checked but not answered;
// accept() answers it with success and yields the Session.
using PendingSession = h3::PendingSession;
using Session = h3::Session;

// Carries one connection attempt of the direct door through the QUIC/TLS handshake, the
// HTTP/3 SETTINGS exchange and the browser's extended CONNECT request. Every failure (a
// refused attempt, a failed handshake, missing datagram or WebTransport support, a malformed
// or wrong request, the connection lost on the way) is returned as the error, with the
// transport's or the HTTP/3 layer's description. No time-out of its own: the QUIC idle
// time-out ends a peer that stalls. Await it on a strand (see receive_session_request).
asio::awaitable<base::Result<PendingSession>> wt_accept(quic::Incoming incoming);

}  // namespace pelmor::transport
