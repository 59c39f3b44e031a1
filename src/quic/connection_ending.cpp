// How a connection ends. record_end() keeps the first error and fails every waiter with it;
// the closing period sends CONNECTION_CLOSE and waits three PTO, answering each packet with the
// close packet again; the draining period (the peer closed) only waits; forget() finishes the
// connection (routes removed, buffers freed, the endpoint lets go of it). Also the errors that
// describe an end.
// Runs on the connection's strand; close(), close_for_endpoint() and release_handles() may be
// called from any thread and hop to it.
// Keeps: the end error is set once, before the phase leaves established; the phase only moves
// forward (phase_change_allowed); a finished connection has no routes and no buffered bytes.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <cassert>
#include <string>
#include <string_view>
#include <utility>

#include "quic/address_text.hpp"
#include "quic/connection_core.hpp"
#include "quic/connection_helpers.hpp"
#include "quic/endpoint_core.hpp"

namespace pelmor::quic::detail {

void ConnectionCore::set_phase(Phase next) {
  assert(phase_change_allowed(phase_, next));
  phase_ = next;
}

// Every ending path calls this first. Only the first call acts, so a later call with another error
// touches no waiter and leaves end_error_ alone.
void ConnectionCore::record_end(const base::Error& error) {
  if (end_error_) {
    return;
  }
  end_error_ = error;
  // phase_ still holds its value from before the end, because callers change the phase only after
  // this returns.
  spdlog::debug("quic: connection with {} ended{}: {}", address_text(remote_),
                phase_ == Phase::established ? "" : " during the handshake", error.message());
  for (auto& [anchor, op] : handshake_waiters_) {
    op.complete(base::fail(error));
  }
  handshake_waiters_.clear();
  for (auto& list : open_waiters_) {
    for (auto& w : list) {
      w.bi.complete(base::fail(error));
      w.send.complete(base::fail(error));
    }
    list.clear();
  }
  for (auto& list : accept_waiters_) {
    for (auto& w : list) {
      w.bi.complete(base::fail(error));
      w.recv.complete(base::fail(error));
    }
    list.clear();
  }
  for (auto& [id, s] : streams_) {
    fail_stream(*s, error);
  }
  for (auto& op : closed_waiters_) {
    // These waiters asked for the end itself, so the error is their result and is not wrapped in
    // base::fail().
    op.complete(error);
  }
  closed_waiters_.clear();
}

// The given error may lose to an earlier one, which is why everything after record_end() uses
// *end_error_. A second call during the closing period stops at the phase check and sends nothing.
void ConnectionCore::start_closing_period(const ngtcp2_ccerr& ccerr, const base::Error& error) {
  record_end(error);
  if (closing_or_gone()) {
    return;
  }
  // Without a conn_ (a server connection before its first Initial) no packet can be written, and
  // an ngtcp2 connection already closing or draining needs no further close. Both finish at once,
  // with no waiting period.
  if (conn_ == nullptr || ngtcp2_conn_in_closing_period(conn_) ||
      ngtcp2_conn_in_draining_period(conn_)) {
    forget(*end_error_);
    return;
  }
  spdlog::debug(
      "quic: closing connection with {}: {} code {:#x}{}", address_text(remote_),
      ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION ? "application" : "transport", ccerr.error_code,
      ccerr.reasonlen > 0
          ? fmt::format(
                " reason \"{}\"",
                std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen))
          : "");
  close_packet_.resize(settings_.max_udp_payload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                         close_packet_.size(), &ccerr, endpoint_->clock().now());
  // Zero or a negative result means there is no close packet to send or repeat, so a closing
  // period would have nothing to answer with.
  if (n <= 0) {
    forget(*end_error_);
    return;
  }
  // Cut to the written length, since send_close_packet() sends the whole buffer, and
  // handle_datagram() does so again for datagrams that arrive while closing.
  close_packet_.resize(static_cast<std::size_t>(n));
  set_phase(Phase::closing);
  send_close_packet();
  // An expiry still in the endpoint's wake queue no longer matches this value, so wake() and
  // serve_expiry() ignore it.
  armed_expiry_ = UINT64_MAX;
  // With a PTO of 100 ms the connection is forgotten 300 ms from now. The handler's shared pointer
  // keeps the connection alive until then.
  timer_->arm(endpoint_->clock().now() + 3 * ngtcp2_conn_get_pto(conn_),
              [self = shared_from_this()] { self->forget(*self->end_error_); });
}

void ConnectionCore::send_close_packet() {
  if (close_packet_.empty()) {
    return;
  }
  const std::size_t length = close_packet_.size();
  // A single packet, hence a single length. The result is not used: the next datagram from the
  // peer sends the packet again.
  endpoint_->sink().send(close_packet_, std::span(&length, 1), remote_);
}

void ConnectionCore::close_with_liberr(int liberr, const base::Error& error) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  // For a crypto error the alert kept by ngtcp2 says more than the library code. Alert 40 goes out
  // as transport error 0x128, the form that peer_close_error() decodes.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  }
  start_closing_period(ccerr, error);
}

// Needs a conn_ for the PTO. The caller builds the error beforehand, while phase_ still tells
// whether the handshake was done.
void ConnectionCore::start_draining_period(const base::Error& error) {
  record_end(error);
  if (closing_or_gone()) {
    return;
  }
  set_phase(Phase::draining);
  armed_expiry_ = UINT64_MAX;
  timer_->arm(endpoint_->clock().now() + 3 * ngtcp2_conn_get_pto(conn_),
              [self = shared_from_this()] { self->forget(*self->end_error_); });
}

// May be called in any phase and more than once: the phase check lets the routes and the
// endpoint's entry be removed only once.
void ConnectionCore::forget(const base::Error& error) {
  record_end(error);
  if (phase_ == Phase::finished) {
    return;
  }
  set_phase(Phase::finished);
  timer_->cancel();
  for (const auto& id : routes_) {
    endpoint_->remove_route(id);
  }
  routes_.clear();
  for (auto& [id, s] : streams_) {
    s->send.clear();
    s->recv.clear();
  }
  // The stream entries stay in streams_ with empty buffers, so the total has to drop to zero with
  // them before check_invariants() runs.
  send_unacked_total_ = 0;
  check_invariants();
  // Comes last because the endpoint may drop its reference here; the temporary shared pointer
  // keeps this object alive through the call.
  endpoint_->forget(shared_from_this());
}

// Nothing reads sent. The handler holds it until the close packet has gone to the sink and the
// connection is finished, so its last release tells the owner that every handler sharing it is
// done.
void ConnectionCore::close_for_endpoint(std::uint64_t code, std::string reason,
                                        std::shared_ptr<void> sent) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason),
                       sent = std::move(sent)] {
    if (!self->ended()) {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      // ccerr only points at the reason's bytes, so the captured string must outlive
      // start_closing_period().
      ngtcp2_ccerr_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
      self->start_closing_period(ccerr, quic_error(Errc::endpoint_closed, "endpoint closed"));
    }
    // Skips the three PTO wait, and also cuts short a closing or draining period already running.
    self->forget(self->ended_error());
  });
}

// On a connection that has already ended only the flag changes, as start_closing_period() then
// returns early.
void ConnectionCore::release_handles() {
  asio::post(strand_, [self = shared_from_this()] {
    self->handles_released_ = true;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
    self->start_closing_period(ccerr, quic_error(Errc::closed_locally, "connection closed"));
  });
}

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->start_closing_period(ccerr, quic_error(Errc::closed_locally, "connection closed"));
  });
}

// Takes the most specific cause available: the certificate check, then the GnuTLS error, then the
// alert, and last ngtcp2's text for liberr. The middle two need a conn_.
base::Error ConnectionCore::handshake_error(int liberr) const {
  if (verify_error_) {
    return verify_error_->context("server certificate rejected").context("TLS handshake failed");
  }
  std::string text;
  if (const int tls = ngtcp2_conn_get_tls_error(conn_); tls != 0) {
    text = gnutls_strerror(tls);
  } else if (const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    text = std::string("TLS alert ") + (name != nullptr ? name : std::to_string(alert));
  } else {
    text = ngtcp2_strerror(liberr);
  }
  return base::Error(text, make_error_code(Errc::handshake_failed))
      .context("TLS handshake failed: " + text);
}

base::Error ConnectionCore::peer_close_error() const {
  // A stateless reset carries no close frame, so there is no code or reason to read.
  if (reset_by_peer_) {
    return quic_error(Errc::closed_by_peer, "connection reset by peer (stateless reset)");
  }
  const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
  std::string reason;
  if (ccerr.reason != nullptr && ccerr.reasonlen > 0) {
    // The reason is not null-terminated, so its length bounds the copy. Code 7 with reason "bye"
    // gives "connection closed by peer (code 7: bye)".
    reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  std::string message;
  if (ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION) {
    message = "connection closed by peer (code " + code_text(ccerr.error_code);
  } else {
    message = "connection closed by peer (transport error " + code_text(ccerr.error_code);
  }
  if (!reason.empty()) {
    message += ": " + reason;
  }
  message += ")";
  // A peer that refuses the handshake closes it with a transport error (a TLS alert).
  const bool established = phase_ == Phase::established;
  const Errc code = established ? Errc::closed_by_peer : Errc::handshake_failed;
  if (!established) {
    std::string alert;
    // QUIC carries TLS alerts as 0x0100 plus the alert: 0x0128 passes the mask, and its low byte
    // 0x28 is alert 40.
    if (ccerr.type == NGTCP2_CCERR_TYPE_TRANSPORT && (ccerr.error_code & 0xff00) == 0x0100) {
      const char* name =
          gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff));
      alert = std::string(": TLS alert ") + (name != nullptr ? name : "?");
    }
    return quic_error(code, message).context("TLS handshake failed" + alert);
  }
  return quic_error(code, message);
}

}  // namespace pelmor::quic::detail
