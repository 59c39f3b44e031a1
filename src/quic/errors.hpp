#pragma once

#include <system_error>

namespace pelmor::quic {

// Codes carried by the errors of this layer (in base::Error::code()), so callers can tell a
// clean end from a failure without parsing messages. Cancelled operations carry
// asio::error::operation_aborted instead.
enum class Errc {
  endpoint_closed = 1,  // the endpoint was closed; no more accepts or connects
  handshake_failed,     // TLS or QUIC handshake failed (message has the reason)
  closed_locally,       // this side closed the connection
  closed_by_peer,       // CONNECTION_CLOSE from the peer (message has code and reason)
  idle_timeout,         // nothing arrived within the idle time-out
  handshake_timeout,    // the handshake did not finish within its limit
  transport_error,      // a protocol violation or internal failure ended the connection
  stream_reset,         // the peer reset the stream we read (RESET_STREAM)
  stream_stopped,       // the peer asked us to stop sending (STOP_SENDING)
  stream_closed,        // this side already finished, reset or stopped the stream half
  refused,              // the request could not be started (e.g. address family mismatch)
};

const std::error_category& quic_category();
std::error_code make_error_code(Errc code);

}  // namespace pelmor::quic

template <>
struct std::is_error_code_enum<pelmor::quic::Errc> : std::true_type {};
