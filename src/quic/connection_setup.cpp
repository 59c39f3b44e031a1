// Starting a connection: the client's first flight, the server's connection from the client's
// first Initial (with the Retry-validated original ID when there was one), the transport
// settings both roles share, and the GnuTLS session with its certificate check.
// Runs on the connection's strand (start_client before the core is visible to anyone else).
// Keeps: every source connection ID ngtcp2 is given is in routes_ and routed by the endpoint;
// session_ and conn_ are either both set up or the start fails and the core is dropped.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <string>
#include <vector>

#include "quic/connection_core.hpp"
#include "quic/connection_helpers.hpp"
#include "quic/endpoint_core.hpp"
#include "quic/tls_native.hpp"

namespace pelmor::quic::detail {

// Fills what both roles share. Both default calls overwrite their whole struct, so init_server
// adds its original ID, Retry token and reset token after this, not before.
void ConnectionCore::fill_settings(ngtcp2_settings& settings,
                                   ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = endpoint_->clock().now();
  settings.max_tx_udp_payload_size = settings_.max_udp_payload;
  // With path MTU discovery off, ngtcp2 does not probe for packets larger than the configured
  // payload.
  settings.no_pmtud = 1;
  // The ceilings for window auto-tuning equal the initial windows advertised below, so neither
  // window has room to grow.
  settings.max_window = settings_.connection_receive_window;
  settings.max_stream_window = settings_.stream_receive_window;
  settings.ack_thresh = std::max<std::size_t>(settings_.ack_threshold, 1);
  // Durations are passed on as raw counts, which ngtcp2 reads as nanoseconds. A timeout of zero or
  // less becomes UINT64_MAX, which ngtcp2 takes as no limit on the handshake.
  settings.handshake_timeout =
      settings_.handshake_timeout.count() > 0
          ? static_cast<ngtcp2_duration>(settings_.handshake_timeout.count())
          : UINT64_MAX;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  params.initial_max_stream_data_uni = settings_.stream_receive_window;
  params.initial_max_data = settings_.connection_receive_window;
  params.initial_max_streams_bidi = settings_.max_peer_bidi_streams;
  params.initial_max_streams_uni = settings_.max_peer_uni_streams;
  // Zero needs no mapping here: in QUIC an idle timeout of 0 already means none.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count());
  // A nonzero size tells the peer it may send DATAGRAM frames; 0 announces no support.
  params.max_datagram_frame_size = settings_.max_datagram_frame_size;
}

// Creates conn_ before the TLS session, because init_tls_client hands the session to conn_. The
// route comes last, so a failed start leaves none in the endpoint.
base::Result<void> ConnectionCore::start_client(const std::string& server_name) {
  server_name_ = server_name;
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  std::uint8_t buf[kConnectionIdLength];
  // The client invents the destination ID of its first Initial, and QUIC requires it to be
  // unpredictable. ngtcp2_cid_init copies the bytes, so buf can be refilled for our own source ID.
  on_rand(buf, sizeof buf, nullptr);
  ngtcp2_cid_init(&dcid, buf, sizeof buf);
  on_rand(buf, sizeof buf, nullptr);
  ngtcp2_cid_init(&scid, buf, sizeof buf);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const ngtcp2_callbacks cb = callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return base::fail(std::string("creating connection: ") + ngtcp2_strerror(rv));
  }
  if (auto ok = init_tls_client(server_name); !ok) {
    return ok;
  }
  finish_start(scid);
  // The first flight goes out from a strand handler of its own; the captured pointer keeps the
  // core alive until that has run.
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  return {};
}

// Last step of both starts. It needs conn_ set and the core already owned by a shared_ptr, since
// the endpoint is given shared_from_this(). A keep-alive of zero or less leaves ngtcp2's default
// in place.
void ConnectionCore::finish_start(const ngtcp2_cid& scid) {
  if (settings_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_,
                                       static_cast<ngtcp2_duration>(settings_.keep_alive.count()));
  }
  const auto id = ConnectionId::from(scid);
  routes_.push_back(id);
  endpoint_->add_route(id, shared_from_this());
}

// Builds the server side from the header of the client's first Initial. The datagram is only
// inspected here, not fed to the connection, and it must outlive this call because hd.token points
// into it.
base::Result<void> ConnectionCore::init_server(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
    return base::fail("not an Initial packet");
  }
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  // The client compares this parameter with the ID it first sent to and drops the connection on a
  // mismatch. Without a Retry, that is the ID in this header.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (retry_original_dcid_) {
    // Validated by Retry: the client's first ID came in the token, and this Initial went to
    // the ID our Retry gave it.
    params.original_dcid = *retry_original_dcid_;
    // After a Retry the client also checks that the ID it was told to use comes back as
    // retry_scid, so both parameters have to be sent together.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  params.stateless_reset_token_present = 1;

  std::uint8_t buf[kConnectionIdLength];
  on_rand(buf, sizeof buf, nullptr);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, buf, sizeof buf);
  // The token is derived from the endpoint's secret and our ID, so the endpoint can compute it
  // again from the ID alone once the connection's state is gone.
  const auto& secret = endpoint_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return base::fail("stateless reset token");
  }
  const ngtcp2_callbacks cb = callbacks(true);
  // The client's source ID becomes our destination ID, while the fresh scid is what the client
  // will address from now on.
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return base::fail(std::string("creating connection: ") + ngtcp2_strerror(rv));
  }
  if (auto ok = init_tls_server(); !ok) {
    return ok;
  }
  finish_start(scid);
  return {};
}

// Sets up session_ for either role; the callers add what differs. A failure after gnutls_init
// leaves session_ set, and the caller passes the error up.
base::Result<void> ConnectionCore::start_tls_session(unsigned role, const TlsNative& native,
                                                     unsigned alpn_flags) {
  // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  if (int rv = gnutls_init(&session_, role | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    session_ = nullptr;
    return base::fail(gnutls_error(rv, "TLS session"));
  }
  if (int rv = gnutls_priority_set(session_, native.priority); rv < 0) {
    return base::fail(gnutls_error(rv, "TLS priority"));
  }
  const int configured = role == GNUTLS_SERVER
                             ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                             : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0) {
    return base::fail("configuring QUIC TLS session");
  }
  // The ngtcp2 helpers for GnuTLS find the connection through this pointer, so conn_ref_ must stay
  // at its address as long as the session is used.
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, native.credentials);
      rv < 0) {
    return base::fail(gnutls_error(rv, "TLS credentials"));
  }
  if (int rv = gnutls_alpn_set_protocols(session_, native.alpn.data(),
                                         static_cast<unsigned>(native.alpn.size()), alpn_flags);
      rv < 0) {
    return base::fail(gnutls_error(rv, "TLS application protocols"));
  }
  return {};
}

base::Result<void> ConnectionCore::init_tls_server() {
  // The handshake fails when client and server share no application protocol; among several shared
  // ones, the server's order decides.
  if (auto ok = start_tls_session(GNUTLS_SERVER, server_tls_->native(),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      !ok) {
    return ok;
  }
  // Clients are not asked for a certificate.
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

base::Result<void> ConnectionCore::init_tls_client(const std::string& server_name) {
  const auto& native = client_tls_->native();
  if (auto ok = start_tls_session(GNUTLS_CLIENT, native, GNUTLS_ALPN_MANDATORY); !ok) {
    return ok;
  }
  // SNI carries host names only, never address literals.
  asio::error_code ec;
  (void)asio::ip::make_address(server_name, ec);
  // An error from make_address means the name is not an address literal, so it can go out as SNI.
  if (ec && !server_name.empty()) {
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv < 0) {
      return base::fail(gnutls_error(rv, "TLS server name"));
    }
  }
  // Without a verifier of the application's, GnuTLS checks the chain and name itself during the
  // handshake. With one, the decision belongs to verify_server_certificate.
  if (client_tls_->verifier() == nullptr) {
    gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// Passes the server's chain to the application's verifier and answers in GnuTLS's terms: 0
// accepts, an error code refuses. Having no verifier counts as a refusal.
int ConnectionCore::verify_server_certificate() {
  const auto* verifier = client_tls_ ? client_tls_->verifier() : nullptr;
  if (verifier == nullptr) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
  std::vector<Der> chain;
  for (unsigned i = 0; i < count; ++i) {
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  auto ok = verifier->verify(chain, server_name_);
  if (!ok) {
    // The return value carries just a generic code, so the verifier's own reason is kept here.
    verify_error_ = ok.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace pelmor::quic::detail
