#include "quic/connection_core.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "quic/address_text.hpp"
#include "quic/endpoint_core.hpp"
#include "quic/errors.hpp"
#include "quic/tls_native.hpp"

namespace pelmor::quic::detail {

namespace {

constexpr std::size_t kMaxPacketsPerFlush = 64;
// Until the handshake completes a flight is a few packets (the amplification limit holds a
// server to three times what it received): an attempt that never completes holds this much.
constexpr std::size_t kHandshakePacketsPerFlush = 8;
constexpr std::size_t kMaxVecs = 16;

// Shortens `vecs` to their first `limit` bytes; returns how many vectors remain.
std::size_t trim_vecs(ngtcp2_vec* vecs, std::size_t count, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (total + vecs[i].len >= limit) {
      vecs[i].len = static_cast<std::size_t>(limit - total);
      return vecs[i].len > 0 ? i + 1 : i;
    }
    total += vecs[i].len;
  }
  return count;
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

base::Error quic_error(Errc code, std::string message) {
  return base::Error(std::move(message), make_error_code(code));
}

std::string code_text(std::uint64_t code) {
  return std::to_string(code);
}

void copy_endpoint(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

}  // namespace

// One stream's state, kept while ngtcp2 or a handle still needs it.
struct ConnectionCore::Stream {
  std::int64_t id = 0;
  bool ngtcp2_open = false;  // ngtcp2 knows it (false for a peer stream opened only implicitly)
  bool ngtcp2_closed = false;
  bool has_send = false;
  bool has_recv = false;
  bool send_handle = false;
  bool recv_handle = false;
  bool accepted = false;  // handed to the application (peer streams)

  // Send side.
  SendBuffer send;
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool stopped_by_peer = false;
  std::optional<std::uint64_t> stop_code;
  bool queued = false;
  bool blocked = false;
  bool credit_parked = false;       // waits for connection credit beyond the control share
  bool connection_waiting = false;  // the writer waits for the connection's total
  SendKind kind = SendKind::paced;
  std::size_t largest_write = 0;
  PendingOp<base::Result<std::size_t>> writer;
  std::span<const std::uint8_t> writer_bytes;

  // Receive side.
  RecvBuffer recv;
  bool fin_received = false;
  bool fin_read = false;
  bool reset_received = false;
  std::uint64_t reset_code = 0;
  bool stop_sent = false;
  PendingOp<base::Result<std::size_t>> reader;
  std::span<std::uint8_t> reader_buffer;
  std::size_t reader_filled = 0;  // bytes already copied into reader_buffer, not yet reported
  bool ready = false;             // listed to have its reader and writer served after a batch

  [[nodiscard]] bool send_finished() const {
    return !has_send || reset_sent || stopped_by_peer || ngtcp2_closed;
  }
  [[nodiscard]] bool wants_send() const {
    return has_send && ngtcp2_open && !ngtcp2_closed && !reset_sent && !stopped_by_peer &&
           !blocked && !credit_parked && (send.unsent() > 0 || (fin_requested && !fin_sent));
  }
};

namespace {

// The peer's STOP_SENDING code is known only when ngtcp2 reports the stream closed.
base::Error stopped_error(std::optional<std::uint64_t> code) {
  std::string text = "stream stopped by peer";
  if (code) {
    text += " (code " + code_text(*code) + ")";
  }
  return quic_error(Errc::stream_stopped, std::move(text));
}

}  // namespace

ConnectionAnchor::~ConnectionAnchor() {
  core_->release_handles();
}

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint,
                               const asio::ip::udp::endpoint& remote,
                               std::shared_ptr<const ServerTlsContext> server_tls,
                               std::shared_ptr<const ClientTlsContext> client_tls)
    : endpoint_(std::move(endpoint)),
      strand_(asio::make_strand(endpoint_->executor())),
      settings_(endpoint_->settings()),
      server_tls_(std::move(server_tls)),
      client_tls_(std::move(client_tls)),
      server_(server_tls_ != nullptr),
      timer_(strand_) {
  const auto local = endpoint_->local_endpoint();
  copy_endpoint(local, local_sa_, local_len_);
  set_path(remote);
  spdlog::debug("quic: {} connection with {}", server_ ? "incoming" : "outgoing",
                address_text(remote));
  conn_ref_.get_conn = &ConnectionCore::get_conn;
  conn_ref_.user_data = this;
  tx_buffer_.resize(kHandshakePacketsPerFlush * settings_.max_udp_payload);
  tx_lengths_.reserve(kMaxPacketsPerFlush);
  // Peer-initiated stream IDs: the low bit tells the initiator (0 client), bit 1 uni.
  const std::int64_t peer_bit = server_ ? 0 : 1;
  next_peer_stream_[1] = peer_bit;
  next_peer_stream_[0] = peer_bit | 2;
}

ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
  }
  if (session_ != nullptr) {
    gnutls_deinit(session_);
  }
}

void ConnectionCore::set_path(const asio::ip::udp::endpoint& remote) {
  remote_ = remote;
  copy_endpoint(remote, remote_sa_, remote_len_);
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path_.local.addrlen = local_len_;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path_.remote.addrlen = remote_len_;
  path_.user_data = nullptr;
}

ngtcp2_conn* ConnectionCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn_;
}

// ---------------------------------------------------------------------------------------------
// Set-up

ngtcp2_callbacks ConnectionCore::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = &ConnectionCore::on_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &ConnectionCore::on_handshake_completed;
  cb.recv_stream_data = &ConnectionCore::on_recv_stream_data;
  cb.acked_stream_data_offset = &ConnectionCore::on_acked_stream_data;
  cb.stream_open = &ConnectionCore::on_stream_open;
  cb.stream_close = &ConnectionCore::on_stream_close;
  cb.stream_reset = &ConnectionCore::on_stream_reset;
  cb.extend_max_local_streams_bidi = &ConnectionCore::on_extend_max_local_streams_bidi;
  cb.extend_max_local_streams_uni = &ConnectionCore::on_extend_max_local_streams_uni;
  cb.extend_max_stream_data = &ConnectionCore::on_extend_max_stream_data;
  cb.rand = &ConnectionCore::on_rand;
  cb.get_new_connection_id = &ConnectionCore::on_get_new_connection_id;
  cb.remove_connection_id = &ConnectionCore::on_remove_connection_id;
  cb.recv_stateless_reset = &ConnectionCore::on_stateless_reset;
  return cb;
}

void ConnectionCore::fill_settings(ngtcp2_settings& settings,
                                   ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = settings_.max_udp_payload;
  settings.no_pmtud = 1;
  settings.max_window = settings_.connection_receive_window;
  settings.max_stream_window = settings_.stream_receive_window;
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
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count());
  params.max_datagram_frame_size = settings_.max_datagram_frame_size;
}

base::Result<void> ConnectionCore::start_client(const std::string& server_name) {
  server_name_ = server_name;
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  std::uint8_t buf[kConnectionIdLength];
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
  if (settings_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_,
                                       static_cast<ngtcp2_duration>(settings_.keep_alive.count()));
  }
  const auto id = ConnectionId::from(scid);
  routes_.push_back(id);
  endpoint_->add_route(id, shared_from_this());
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  return {};
}

base::Result<void> ConnectionCore::init_server(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
    return base::fail("not an Initial packet");
  }
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (retry_original_dcid_) {
    // Validated by Retry: the client's first ID came in the token, and this Initial went to
    // the ID our Retry gave it.
    params.original_dcid = *retry_original_dcid_;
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
  const auto& secret = endpoint_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return base::fail("stateless reset token");
  }
  const ngtcp2_callbacks cb = callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return base::fail(std::string("creating connection: ") + ngtcp2_strerror(rv));
  }
  if (auto ok = init_tls_server(); !ok) {
    return ok;
  }
  if (settings_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_,
                                       static_cast<ngtcp2_duration>(settings_.keep_alive.count()));
  }
  const auto id = ConnectionId::from(scid);
  routes_.push_back(id);
  endpoint_->add_route(id, shared_from_this());
  return {};
}

base::Result<void> ConnectionCore::start_tls_session(unsigned role, const TlsNative& native,
                                                     unsigned alpn_flags) {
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
  if (auto ok = start_tls_session(GNUTLS_SERVER, server_tls_->native(),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      !ok) {
    return ok;
  }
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
  if (ec && !server_name.empty()) {
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv < 0) {
      return base::fail(gnutls_error(rv, "TLS server name"));
    }
  }
  if (client_tls_->verifier() == nullptr) {
    gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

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
    verify_error_ = ok.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks (all on the strand, inside ngtcp2 calls)

void ConnectionCore::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

int ConnectionCore::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t len, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  std::uint8_t buf[NGTCP2_MAX_CIDLEN];
  len = std::min<std::size_t>(len, NGTCP2_MAX_CIDLEN);
  on_rand(buf, len, nullptr);
  ngtcp2_cid_init(cid, buf, len);
  const auto& secret = self->endpoint_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  const auto id = ConnectionId::from(*cid);
  self->routes_.push_back(id);
  self->endpoint_->add_route(id, self->shared_from_this());
  return 0;
}

int ConnectionCore::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  const auto id = ConnectionId::from(*cid);
  std::erase(self->routes_, id);
  self->endpoint_->remove_route(id);
  return 0;
}

int ConnectionCore::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                       void* user) {
  static_cast<ConnectionCore*>(user)->reset_by_peer_ = true;
  return 0;
}

int ConnectionCore::on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level,
                                        std::uint64_t offset, const std::uint8_t* data,
                                        std::size_t len, void* user) {
  static_cast<ConnectionCore*>(user)->got_crypto_ = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
}

int ConnectionCore::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(self->session_, &proto) != 0 || proto.size == 0) {
    // RFC 9001: without an agreed application protocol the handshake fails.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::vector<Der> chain;
  unsigned count = 0;
  if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(self->session_, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
  }
  {
    std::lock_guard lock(self->info_mutex_);
    self->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    self->peer_chain_ = std::move(chain);
  }
  self->handshake_done_ = true;
  spdlog::debug("quic: handshake with {} complete (ALPN {})", address_text(self->remote_),
                self->alpn_);
  if (self->server_) {
    self->endpoint_->handshake_settled(self);
  }
  return 0;
}

int ConnectionCore::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                        std::uint64_t, const std::uint8_t* data, std::size_t len,
                                        void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  Stream* s = self->find(id);
  if (s == nullptr || s->stop_sent || (s->accepted && !s->recv_handle)) {
    // Nobody will read it: return the credit at once.
    if (len > 0) {
      ngtcp2_conn_extend_max_offset(self->conn_, len);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
    }
    return 0;
  }
  std::span<const std::uint8_t> bytes(data, len);
  // A waiting reader's buffer takes the bytes directly, across every packet of the batch it
  // has room for; it completes once the batch is processed.
  if (!s->reader.done() && s->recv.empty() && !bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), s->reader_buffer.size() - s->reader_filled);
    std::memcpy(s->reader_buffer.data() + s->reader_filled, bytes.data(), n);
    s->reader_filled += n;
    bytes = bytes.subspan(n);
  }
  s->recv.append(bytes);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
    s->fin_received = true;
  }
  self->serve_after_batch(*s);
  return 0;
}

int ConnectionCore::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                         std::uint64_t len, void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (Stream* s = self->find(id)) {
    const std::uint64_t before = s->send.unacked();
    s->send.ack_until(offset + len);
    self->account_send(*s, before);
    self->serve_after_batch(*s);
  }
  return 0;
}

int ConnectionCore::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (!self->is_local(id)) {
    self->open_peer_stream(id);
  }
  return 0;
}

int ConnectionCore::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  Stream* s = self->find(id);
  const bool bidi = (id & 2) == 0;
  // The peer may open another stream of the kind once one of its own has closed.
  if (!self->is_local(id)) {
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(self->conn_, 1);
    }
  }
  if (s == nullptr) {
    return 0;
  }
  // A send side closed before its FIN went out was stopped by the peer.
  if (s->has_send && !s->reset_sent && !s->fin_sent && !s->stopped_by_peer) {
    s->stopped_by_peer = true;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
      s->stop_code = code;
    }
  }
  s->ngtcp2_closed = true;
  const std::uint64_t before = s->send.unacked();
  s->send.clear();
  self->account_send(*s, before);
  self->serve_writer(*s);
  self->serve_reader(*s);
  self->maybe_release(*s);
  return 0;
}

int ConnectionCore::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                    std::uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  Stream* s = self->find(id);
  if (s == nullptr) {
    return 0;
  }
  s->reset_received = true;
  s->reset_code = code;
  // Bytes delivered to us but never read still count against the connection window.
  if (const std::size_t dropped = s->recv.clear(); dropped > 0) {
    ngtcp2_conn_extend_max_offset(self->conn_, dropped);
  }
  self->serve_reader(*s);
  self->maybe_release(*s);
  return 0;
}

int ConnectionCore::on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<ConnectionCore*>(user)->try_open(true);
  return 0;
}

int ConnectionCore::on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<ConnectionCore*>(user)->try_open(false);
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                              void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  if (Stream* s = self->find(id)) {
    s->blocked = false;
    self->enqueue_send(*s);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Datagrams in

bool ConnectionCore::deliver(std::span<const std::uint8_t> datagram,
                             const asio::ip::udp::endpoint& from) {
  std::lock_guard lock(inbox_mutex_);
  inbox_.entries.push_back({inbox_.bytes.size(), datagram.size(), from});
  inbox_.bytes.insert(inbox_.bytes.end(), datagram.begin(), datagram.end());
  return !std::exchange(inbox_scheduled_, true);
}

void ConnectionCore::process_delivered(bool inline_if_idle) {
  auto work = [self = shared_from_this()] { self->process_inbox(); };
  if (inline_if_idle) {
    asio::dispatch(strand_, std::move(work));
  } else {
    asio::post(strand_, std::move(work));
  }
}

void ConnectionCore::process_inbox() {
  {
    std::lock_guard lock(inbox_mutex_);
    std::swap(inbox_, inbox_spare_);
    inbox_scheduled_ = false;
  }
  probe_stops_ = probe_stops_ || !inbox_spare_.entries.empty();
  flush_follows_ = true;
  in_batch_ = true;
  for (const auto& entry : inbox_spare_.entries) {
    if (finished_) {
      break;
    }
    handle_datagram(std::span(inbox_spare_.bytes).subspan(entry.offset, entry.length), entry.from);
  }
  in_batch_ = false;
  serve_ready();
  inbox_spare_.entries.clear();
  inbox_spare_.bytes.clear();
  flush_follows_ = false;
  flush();
}

void ConnectionCore::handle_datagram(std::span<const std::uint8_t> datagram,
                                     const asio::ip::udp::endpoint& from) {
  if (conn_ == nullptr) {
    // A server connection starts with its first Initial.
    if (auto ok = init_server(datagram); !ok) {
      finish(quic_error(Errc::handshake_failed, ok.error().message()));
      return;
    }
  }
  if (draining_) {
    return;
  }
  if (closing_) {
    send_close_packet();
    return;
  }
  sockaddr_storage from_sa;
  socklen_t from_len;
  copy_endpoint(from, from_sa, from_len);
  ngtcp2_path path = path_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_sa);
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now_ts());
  if (rv == 0) {
    if (server_ && !announced_) {
      if (!got_crypto_) {
        // Nothing in it decrypted: not a real client.
        finish(quic_error(Errc::handshake_failed, "undecryptable first packet"));
        return;
      }
      announce();
    }
    if (handshake_done_) {
      complete_handshake_waiters();
    }
    return;
  }
  if (server_ && !announced_ && !got_crypto_) {
    finish(quic_error(Errc::handshake_failed, ngtcp2_strerror(rv)));
    return;
  }
  if (server_ && !announced_) {
    // A real client refused at its first flight (no common ALPN, not TLS 1.3): the attempt
    // still reaches accept(), where it fails with the reason closed below.
    announce();
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      start_draining(peer_close_error());
      return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      finish(quic_error(Errc::transport_error, ngtcp2_strerror(rv)));
      return;
    case NGTCP2_ERR_CRYPTO:
    case NGTCP2_ERR_CALLBACK_FAILURE:
      close_with_liberr(rv, handshake_error(rv));
      return;
    default:
      close_with_liberr(rv,
                        quic_error(handshake_done_ ? Errc::transport_error : Errc::handshake_failed,
                                   std::string("transport error: ") + ngtcp2_strerror(rv)));
      return;
  }
}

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
  if (reset_by_peer_) {
    return quic_error(Errc::closed_by_peer, "connection reset by peer (stateless reset)");
  }
  const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
  std::string reason;
  if (ccerr.reason != nullptr && ccerr.reasonlen > 0) {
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
  const Errc code = handshake_done_ ? Errc::closed_by_peer : Errc::handshake_failed;
  if (!handshake_done_) {
    std::string alert;
    if (ccerr.type == NGTCP2_CCERR_TYPE_TRANSPORT && (ccerr.error_code & 0xff00) == 0x0100) {
      const char* name =
          gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff));
      alert = std::string(": TLS alert ") + (name != nullptr ? name : "?");
    }
    return quic_error(code, message).context("TLS handshake failed" + alert);
  }
  return quic_error(code, message);
}

// ---------------------------------------------------------------------------------------------
// Datagrams out

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || flush_follows_) {
    return;
  }
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void ConnectionCore::flush() {
  if (conn_ == nullptr || finished_ || closing_ || draining_ || waiting_writable_) {
    return;
  }
  const std::size_t pkt_size = settings_.max_udp_payload;
  if (handshake_done_ && tx_buffer_.size() < kMaxPacketsPerFlush * pkt_size) {
    tx_buffer_.resize(kMaxPacketsPerFlush * pkt_size);
  }
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(quantum / pkt_size, 1, tx_buffer_.size() / pkt_size);
  tx_lengths_.clear();
  tx_next_ = 0;
  tx_used_ = 0;
  tx_sent_bytes_ = 0;
  ngtcp2_vec vecs[kMaxVecs];
  ngtcp2_pkt_info pi{};
  unpark_streams();

  while (tx_lengths_.size() < max_pkts) {
    Stream* s = nullptr;
    while (!send_queue_.empty()) {
      Stream* front = find(send_queue_.front());
      if (front != nullptr && front->wants_send()) {
        s = front;
        break;
      }
      if (front != nullptr) {
        front->queued = false;
      }
      send_queue_.pop_front();
    }
    std::int64_t sid = -1;
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::uint64_t offered = 0;
    if (s != nullptr) {
      sid = s->id;
      nvecs = s->send.unsent_vecs(vecs, kMaxVecs);
      for (std::size_t i = 0; i < nvecs; ++i) {
        offered += vecs[i].len;
      }
      if (const std::uint64_t allowed = offered > 0 ? credit_for(*s) : UINT64_MAX; allowed == 0) {
        // The rest of the connection credit is the control streams' share: wait for more.
        s->credit_parked = true;
        s->queued = false;
        send_queue_.pop_front();
        credit_parked_.push_back(sid);
        continue;
      } else if (allowed < offered) {
        nvecs = trim_vecs(vecs, nvecs, allowed);
        offered = allowed;
      }
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin_requested && offered == s->send.unsent()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* out = tx_buffer_.data() + tx_used_;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, pkt_size,
                                                          &ndatalen, flags, sid, vecs, nvecs, ts);
    if (s != nullptr && ndatalen >= 0) {
      s->send.mark_sent(static_cast<std::uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
          static_cast<std::uint64_t>(ndatalen) == offered) {
        s->fin_sent = true;
      }
      if (ndatalen > 0 && s->kind != SendKind::bulk) {
        // Sending made room under the stream's unsent bound: its writer may add the next
        // bytes, which this flush can still carry.
        serve_writer(*s);
      }
      // Round robin: the stream goes to the back of the queue.
      send_queue_.pop_front();
      if (s->wants_send()) {
        send_queue_.push_back(sid);
      } else {
        s->queued = false;
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        continue;
      }
      if (s != nullptr &&
          (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
           nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
        } else if (!s->reset_sent) {
          stopped_by_peer(*s);
        }
        if (!send_queue_.empty() && send_queue_.front() == sid) {
          send_queue_.pop_front();
        }
        s->queued = false;
        continue;
      }
      close_with_liberr(
          static_cast<int>(nwrite),
          quic_error(Errc::transport_error,
                     std::string("transport error: ") + ngtcp2_strerror(static_cast<int>(nwrite))));
      return;
    }
    if (nwrite == 0) {
      break;
    }
    tx_lengths_.push_back(static_cast<std::size_t>(nwrite));
    tx_used_ += static_cast<std::size_t>(nwrite);
  }
  if (probe_stops_) {
    probe_stopped_streams(ts);
  }
  if (!tx_lengths_.empty()) {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  }
  send_packets();
  arm_timer();
}

// ngtcp2 (still in 1.11: its only stop callback is for our own STOP_SENDING) reports no
// STOP_SENDING from the peer: it shuts the stream's send side itself and answers with
// RESET_STREAM. A stream would find out only at a write call that reaches it, or when the
// whole stream closes, which never happens while the peer keeps its own half open: an idle
// stream, one blocked by flow control, and a queued one behind streams that wait for
// connection credit or the congestion window are never reached. So after packets arrive,
// every open send side is asked with an empty write, which ngtcp2 refuses with
// NGTCP2_ERR_STREAM_SHUT_WR once shut. The write gets a buffer too small for any packet, so a
// live stream's probe sends nothing (an empty STREAM frame would be acknowledged, and the
// acknowledgement probed again).
void ConnectionCore::probe_stopped_streams(ngtcp2_tstamp ts) {
  probe_stops_ = false;
  ngtcp2_pkt_info pi{};
  std::uint8_t no_room[1];
  for (auto& [id, stream] : streams_) {
    Stream& s = *stream;
    // A local stream the peer has not seen yet cannot have been stopped.
    if (!s.has_send || !s.ngtcp2_open || s.ngtcp2_closed || s.reset_sent || s.fin_sent ||
        s.stopped_by_peer || (is_local(id) && s.send.end() == 0)) {
      continue;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, no_room, 0, &ndatalen,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, ts);
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
      stopped_by_peer(s);
    }
  }
}

bool ConnectionCore::send_packets() {
  const int fd = endpoint_->native_fd();
  while (tx_next_ < tx_lengths_.size()) {
    // Runs of equal-sized packets (the last of a run may be shorter) go out as one datagram
    // train with UDP segmentation offload; without it, one message per packet.
    const bool gso = endpoint_->gso_enabled();
    mmsghdr msgs[kMaxPacketsPerFlush];
    iovec iovs[kMaxPacketsPerFlush];
    alignas(cmsghdr) std::uint8_t controls[kMaxPacketsPerFlush][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t group_packets[kMaxPacketsPerFlush];
    std::size_t groups = 0;
    std::size_t offset = tx_sent_bytes_;
    for (std::size_t i = tx_next_; i < tx_lengths_.size();) {
      const std::size_t seg = tx_lengths_[i];
      std::size_t n = 1;
      std::size_t bytes = seg;
      if (gso) {
        // The kernel takes at most 64 KiB per segmented send.
        while (i + n < tx_lengths_.size() && tx_lengths_[i + n] <= seg &&
               bytes + tx_lengths_[i + n] <= 65000) {
          bytes += tx_lengths_[i + n];
          ++n;
          if (tx_lengths_[i + n - 1] < seg) {
            break;
          }
        }
      }
      std::memset(&msgs[groups], 0, sizeof msgs[groups]);
      iovs[groups].iov_base = tx_buffer_.data() + offset;
      iovs[groups].iov_len = bytes;
      auto& hdr = msgs[groups].msg_hdr;
      hdr.msg_name = &remote_sa_;
      hdr.msg_namelen = remote_len_;
      hdr.msg_iov = &iovs[groups];
      hdr.msg_iovlen = 1;
      if (n > 1) {
        hdr.msg_control = controls[groups];
        hdr.msg_controllen = sizeof controls[groups];
        cmsghdr* cm = CMSG_FIRSTHDR(&hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
      }
      group_packets[groups] = n;
      ++groups;
      offset += bytes;
      i += n;
    }
    const int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(groups), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waiting_writable_ = true;
        endpoint_->wait_writable(shared_from_this());
        return false;
      }
      if (errno == EINTR) {
        continue;
      }
      if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        endpoint_->disable_gso();
        continue;
      }
      // Other errors (no route, ICMP errors reported late): drop the packets; loss recovery
      // resends what matters.
      const std::size_t n = group_packets[0];
      for (std::size_t k = 0; k < n; ++k) {
        tx_sent_bytes_ += tx_lengths_[tx_next_ + k];
      }
      tx_next_ += n;
      continue;
    }
    for (int g = 0; g < sent; ++g) {
      for (std::size_t k = 0; k < group_packets[g]; ++k) {
        tx_sent_bytes_ += tx_lengths_[tx_next_ + k];
      }
      tx_next_ += group_packets[g];
    }
  }
  tx_lengths_.clear();
  tx_next_ = 0;
  tx_used_ = 0;
  tx_sent_bytes_ = 0;
  return true;
}

void ConnectionCore::on_writable() {
  asio::post(strand_, [self = shared_from_this()] {
    self->waiting_writable_ = false;
    if (self->finished_) {
      return;
    }
    if (self->send_packets()) {
      self->flush();
    }
  });
}

void ConnectionCore::arm_timer() {
  if (finished_ || conn_ == nullptr || closing_ || draining_) {
    return;
  }
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ngtcp2_tstamp now = now_ts();
  // An expiry already past is handled now, once per flush, rather than through the timer: it
  // is mostly the pacing time of the burst just sent, reckoned from the start of the flush and
  // passed by the time its packets are out, and the timer would wake the reactor and a thread
  // only to find nothing to send.
  if (expiry <= now && !expiring_inline_) {
    expiring_inline_ = true;
    on_timer();
    expiring_inline_ = false;
    return;
  }
  // A timer that fires early is harmless (it only re-checks), so a later expiry leaves the
  // armed one alone instead of cancelling and re-arming on every flush.
  if (expiry == armed_expiry_ || (expiry > armed_expiry_ && armed_expiry_ != UINT64_MAX)) {
    return;
  }
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(delay);
  timer_.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->armed_expiry_ != expiry) {
      return;
    }
    self->armed_expiry_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  if (finished_ || closing_ || draining_) {
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(quic_error(Errc::idle_timeout, "idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(quic_error(Errc::handshake_timeout, "handshake timeout"));
    return;
  }
  if (rv != 0) {
    close_with_liberr(rv, quic_error(Errc::transport_error,
                                     std::string("transport error: ") + ngtcp2_strerror(rv)));
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------------------------
// Ending

void ConnectionCore::end(base::Error error) {
  if (end_error_) {
    return;
  }
  end_error_ = error;
  spdlog::debug("quic: connection with {} ended{}: {}", address_text(remote_),
                handshake_done_ ? "" : " during the handshake", error.message());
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
    op.complete(error);
  }
  closed_waiters_.clear();
}

void ConnectionCore::start_closing(const ngtcp2_ccerr& ccerr, base::Error error) {
  end(std::move(error));
  if (closing_ || draining_ || finished_) {
    return;
  }
  if (conn_ == nullptr || ngtcp2_conn_in_closing_period(conn_) ||
      ngtcp2_conn_in_draining_period(conn_)) {
    finish(*end_error_);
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
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(), &ccerr, now_ts());
  if (n <= 0) {
    finish(*end_error_);
    return;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  closing_ = true;
  send_close_packet();
  timer_.cancel();
  armed_expiry_ = UINT64_MAX;
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) {
      self->finish(*self->end_error_);
    }
  });
}

void ConnectionCore::send_close_packet() {
  if (close_packet_.empty()) {
    return;
  }
  ::sendto(endpoint_->native_fd(), close_packet_.data(), close_packet_.size(), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&remote_sa_), remote_len_);
}

void ConnectionCore::close_with_liberr(int liberr, base::Error error) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  }
  start_closing(ccerr, std::move(error));
}

void ConnectionCore::start_draining(base::Error error) {
  end(std::move(error));
  if (closing_ || draining_ || finished_) {
    return;
  }
  draining_ = true;
  timer_.cancel();
  armed_expiry_ = UINT64_MAX;
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) {
      self->finish(*self->end_error_);
    }
  });
}

void ConnectionCore::finish(base::Error error) {
  end(std::move(error));
  if (finished_) {
    return;
  }
  finished_ = true;
  timer_.cancel();
  for (const auto& id : routes_) {
    endpoint_->remove_route(id);
  }
  routes_.clear();
  for (auto& [id, s] : streams_) {
    s->send.clear();
    s->recv.clear();
  }
  send_unacked_total_ = 0;
  endpoint_->forget(shared_from_this());
}

void ConnectionCore::close_for_endpoint(std::uint64_t code, std::string reason,
                                        std::shared_ptr<void> sent) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason),
                       sent = std::move(sent)] {
    if (!self->ended()) {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
      self->start_closing(ccerr, quic_error(Errc::endpoint_closed, "endpoint closed"));
    }
    self->finish(self->ended_error());
  });
}

void ConnectionCore::release_handles() {
  asio::post(strand_, [self = shared_from_this()] {
    self->handles_released_ = true;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
    self->start_closing(ccerr, quic_error(Errc::closed_locally, "connection closed"));
  });
}

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->start_closing(ccerr, quic_error(Errc::closed_locally, "connection closed"));
  });
}

// ---------------------------------------------------------------------------------------------
// Streams

ConnectionCore::Stream* ConnectionCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

base::Error ConnectionCore::gone_stream_error() const {
  return ended() ? ended_error() : quic_error(Errc::stream_closed, "stream closed");
}

bool ConnectionCore::is_local(std::int64_t id) const {
  return ((id & 1) == 1) != !server_;
}

ConnectionCore::Stream& ConnectionCore::add_stream(std::int64_t id, bool ngtcp2_open, bool has_send,
                                                   bool has_recv) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  s->ngtcp2_open = ngtcp2_open;
  s->has_send = has_send;
  s->has_recv = has_recv;
  Stream& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

void ConnectionCore::open_peer_stream(std::int64_t id) {
  const bool bidi = (id & 2) == 0;
  std::int64_t& next = next_peer_stream_[bidi ? 1 : 0];
  // Opening stream N opens every lower stream of its kind as well; they are handed out in
  // order, even before their first frame arrives.
  for (; next <= id; next += 4) {
    if (find(next) == nullptr) {
      add_stream(next, false, bidi, true);
      accept_queue_[bidi ? 1 : 0].push_back(next);
    }
  }
  if (Stream* s = find(id)) {
    s->ngtcp2_open = true;
    if (s->stop_sent) {
      ngtcp2_conn_shutdown_stream_read(conn_, 0, id, 0);
    }
    if (s->reset_sent) {
      ngtcp2_conn_shutdown_stream_write(conn_, 0, id, 0);
    }
    enqueue_send(*s);
  }
  serve_accepts(bidi);
}

void ConnectionCore::serve_accepts(bool bidi) {
  auto& queue = accept_queue_[bidi ? 1 : 0];
  auto& waiters = accept_waiters_[bidi ? 1 : 0];
  while (!queue.empty() && !waiters.empty()) {
    Waiter& w = waiters.front();
    if ((bidi ? w.bi.done() : w.recv.done())) {
      waiters.pop_front();
      continue;
    }
    const std::int64_t id = queue.front();
    queue.pop_front();
    Stream* s = find(id);
    if (s == nullptr) {
      continue;
    }
    s->accepted = true;
    s->recv_handle = true;
    if (bidi) {
      s->send_handle = true;
      w.bi.complete(BiStream{SendStream(w.anchor, id), RecvStream(w.anchor, id)});
    } else {
      w.recv.complete(RecvStream(w.anchor, id));
    }
    waiters.pop_front();
  }
}

void ConnectionCore::try_open(bool bidi) {
  auto& waiters = open_waiters_[bidi ? 1 : 0];
  while (!waiters.empty()) {
    Waiter& w = waiters.front();
    if (bidi ? w.bi.done() : w.send.done()) {
      waiters.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      return;
    }
    if (rv != 0) {
      auto error =
          quic_error(Errc::transport_error, std::string("opening stream: ") + ngtcp2_strerror(rv));
      if (bidi) {
        w.bi.complete(base::fail(error));
      } else {
        w.send.complete(base::fail(error));
      }
      waiters.pop_front();
      continue;
    }
    Stream& s = add_stream(id, true, true, bidi);
    s.accepted = true;
    s.send_handle = true;
    s.recv_handle = bidi;
    if (bidi) {
      w.bi.complete(BiStream{SendStream(w.anchor, id), RecvStream(w.anchor, id)});
    } else {
      w.send.complete(SendStream(w.anchor, id));
    }
    waiters.pop_front();
  }
}

void ConnectionCore::enqueue_send(Stream& s) {
  if (!s.queued && s.wants_send()) {
    s.queued = true;
    send_queue_.push_back(s.id);
    schedule_flush();
  }
}

void ConnectionCore::serve_after_batch(Stream& s) {
  if (!in_batch_) {
    serve_reader(s);
    serve_writer(s);
  } else if (!s.ready) {
    s.ready = true;
    ready_.push_back(s.id);
  }
}

void ConnectionCore::serve_ready() {
  std::swap(ready_, ready_spare_);
  for (const std::int64_t id : ready_spare_) {
    if (Stream* s = find(id)) {
      s->ready = false;
      serve_reader(*s);
      serve_writer(*s);
    }
  }
  ready_spare_.clear();
}

void ConnectionCore::serve_writer(Stream& s) {
  if (s.writer.done()) {
    return;
  }
  if (ended()) {
    s.writer.complete(base::fail(ended_error()));
  } else if (s.stopped_by_peer) {
    s.writer.complete(base::fail(stopped_error(s.stop_code)));
  } else if (s.reset_sent || s.fin_requested || s.ngtcp2_closed) {
    s.writer.complete(base::fail(quic_error(Errc::stream_closed, "stream closed")));
  } else {
    const SendState state{.kind = s.kind,
                          .unsent = s.send.unsent(),
                          .unacked = s.send.unacked(),
                          .largest_write = s.largest_write,
                          .connection_unacked = send_unacked_total_};
    const SendBounds bounds{.stream_send_buffer = settings_.stream_send_buffer,
                            .connection_send_buffer = settings_.connection_send_buffer};
    const std::size_t room = write_room(state, bounds, s.writer_bytes.size());
    if (room == 0) {
      if (!s.connection_waiting && held_by_connection(state, bounds)) {
        s.connection_waiting = true;
        connection_waiters_.push_back(s.id);
      }
      return;
    }
    const std::uint64_t before = s.send.unacked();
    const std::size_t n = s.send.append(s.writer_bytes.first(room));
    account_send(s, before);
    s.writer_bytes = {};
    enqueue_send(s);
    s.writer.complete(n);
  }
}

void ConnectionCore::account_send(Stream& s, std::uint64_t unacked_before) {
  send_unacked_total_ = send_unacked_total_ - unacked_before + s.send.unacked();
  if (connection_waiters_.empty() || s.send.unacked() >= unacked_before ||
      send_unacked_total_ >= settings_.connection_send_buffer) {
    return;
  }
  auto waiters = std::exchange(connection_waiters_, {});
  for (const std::int64_t id : waiters) {
    if (Stream* w = find(id)) {
      w->connection_waiting = false;
      serve_after_batch(*w);
    }
  }
}

std::uint64_t ConnectionCore::credit_reserve_now() const {
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  return params == nullptr ? 0
                           : detail::credit_reserve(settings_.connection_credit_reserve,
                                                    params->initial_max_data);
}

bool ConnectionCore::control_open() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return entry.second->kind == SendKind::control && !entry.second->send_finished();
  });
}

std::uint64_t ConnectionCore::credit_for(const Stream& s) {
  if (s.kind == SendKind::control) {
    return UINT64_MAX;
  }
  const std::uint64_t reserve = credit_reserve_now();
  const std::uint64_t left = ngtcp2_conn_get_max_data_left(conn_);
  if (left >= reserve + s.send.unsent()) {
    return UINT64_MAX;  // enough for everything this stream has: no need to look further
  }
  if (!control_open()) {
    return UINT64_MAX;
  }
  return left > reserve ? left - reserve : 0;
}

void ConnectionCore::unpark_streams() {
  if (credit_parked_.empty()) {
    return;
  }
  const std::uint64_t reserve = credit_reserve_now();
  if (ngtcp2_conn_get_max_data_left(conn_) <= reserve && control_open()) {
    return;
  }
  for (const std::int64_t id : std::exchange(credit_parked_, {})) {
    if (Stream* s = find(id)) {
      s->credit_parked = false;
      if (!s->queued && s->wants_send()) {
        s->queued = true;
        send_queue_.push_back(id);
      }
    }
  }
}

void ConnectionCore::credit(Stream& s, std::size_t n) {
  if (n == 0) {
    return;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void ConnectionCore::serve_reader(Stream& s) {
  if (s.reader.done()) {
    return;
  }
  if (s.reader_filled > 0) {
    // Bytes already in the reader's buffer are its result, whatever happened after them.
    const std::size_t n = std::exchange(s.reader_filled, 0);
    credit(s, n);
    s.reader_buffer = {};
    s.reader.complete(n);
  } else if (s.stop_sent) {
    s.reader.complete(base::fail(quic_error(Errc::stream_closed, "stream stopped")));
  } else if (s.reset_received) {
    s.reader.complete(base::fail(quic_error(
        Errc::stream_reset, "stream reset by peer (code " + code_text(s.reset_code) + ")")));
  } else if (!s.recv.empty()) {
    const std::size_t n = s.recv.take(s.reader_buffer);
    credit(s, n);
    s.reader_buffer = {};
    s.reader.complete(n);
  } else if (s.fin_received) {
    s.fin_read = true;
    s.reader_buffer = {};
    s.reader.complete(std::size_t{0});
    maybe_release(s);
  } else if (ended()) {
    s.reader.complete(base::fail(ended_error()));
  }
}

void ConnectionCore::fail_stream(Stream& s, const base::Error& error) {
  s.writer.complete(base::fail(error));
  if (!s.reader.done()) {
    // What already arrived stays readable; only a reader with nothing left fails.
    serve_reader(s);
    s.reader.complete(base::fail(error));
  }
}

void ConnectionCore::stopped_by_peer(Stream& s) {
  s.stopped_by_peer = true;
  // Bytes ngtcp2 never saw go now; those in flight stay until acknowledged or closed.
  const std::uint64_t before = s.send.unacked();
  s.send.drop_unsent();
  account_send(s, before);
  serve_writer(s);
}

void ConnectionCore::discard_recv(Stream& s) {
  const std::size_t dropped = s.recv.clear();
  if (dropped > 0 && conn_ != nullptr && !ended()) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
    schedule_flush();
  }
}

void ConnectionCore::do_stop(Stream& s, std::uint64_t code) {
  if (s.stop_sent || s.fin_read || s.reset_received) {
    return;
  }
  s.stop_sent = true;
  discard_recv(s);
  if (s.ngtcp2_open && !s.ngtcp2_closed && !ended()) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
    schedule_flush();
  }
  serve_reader(s);
}

void ConnectionCore::do_finish(Stream& s) {
  if (s.fin_requested || s.reset_sent) {
    return;
  }
  s.fin_requested = true;
  enqueue_send(s);
}

void ConnectionCore::maybe_release(Stream& s) {
  if (s.send_handle || s.recv_handle || !s.accepted) {
    return;
  }
  if (!s.ngtcp2_closed) {
    return;
  }
  streams_.erase(s.id);
}

void ConnectionCore::release_send(std::int64_t id) {
  asio::post(strand_, [self = shared_from_this(), id] {
    Stream* s = self->find(id);
    if (s == nullptr) {
      return;
    }
    s->send_handle = false;
    if (!self->ended()) {
      self->do_finish(*s);
    }
    self->maybe_release(*s);
  });
}

void ConnectionCore::release_recv(std::int64_t id) {
  asio::post(strand_, [self = shared_from_this(), id] {
    Stream* s = self->find(id);
    if (s == nullptr) {
      return;
    }
    s->recv_handle = false;
    if (s->fin_received) {
      s->fin_read = true;
      self->discard_recv(*s);
    } else if (!self->ended()) {
      self->do_stop(*s, 0);
    }
    self->maybe_release(*s);
  });
}

// ---------------------------------------------------------------------------------------------
// Operations from handles

void ConnectionCore::announce() {
  announced_ = true;
  if (handles_released_) {
    return;
  }
  auto anchor = std::make_shared<ConnectionAnchor>(shared_from_this());
  endpoint_->announce(std::move(anchor));
}

// A cancelled open, accept or handshake wait leaves its queue at once: its entry holds a
// connection handle, which would otherwise keep the connection open after the application
// dropped its own handles.
std::move_only_function<void()> ConnectionCore::dropping_cancelled_waiters() {
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    const auto done = [](const Waiter& w) { return w.bi.done() && w.send.done() && w.recv.done(); };
    for (auto& list : self->open_waiters_) {
      std::erase_if(list, done);
    }
    for (auto& list : self->accept_waiters_) {
      std::erase_if(list, done);
    }
    std::erase_if(self->handshake_waiters_, [](const auto& w) { return w.second.done(); });
  };
}

void ConnectionCore::complete_handshake_waiters() {
  for (auto& [anchor, op] : handshake_waiters_) {
    op.complete(Connection(anchor));
  }
  handshake_waiters_.clear();
}

asio::awaitable<base::Result<Connection>> ConnectionCore::wait_established(Anchor anchor) {
  return run_on<base::Result<Connection>>(
      strand_, [self = shared_from_this(),
                anchor = std::move(anchor)](PendingOp<base::Result<Connection>> op) mutable {
        if (self->handshake_done_ && !self->ended()) {
          op.complete(Connection(std::move(anchor)));
        } else if (self->ended()) {
          op.complete(base::fail(self->ended_error()));
        } else {
          op.after_cancel(self->dropping_cancelled_waiters());
          self->handshake_waiters_.emplace_back(std::move(anchor), std::move(op));
        }
      });
}

asio::awaitable<base::Result<BiStream>> ConnectionCore::open_bi(Anchor anchor) {
  return run_on<base::Result<BiStream>>(
      strand_, [self = shared_from_this(),
                anchor = std::move(anchor)](PendingOp<base::Result<BiStream>> op) mutable {
        if (self->ended()) {
          op.complete(base::fail(self->ended_error()));
          return;
        }
        op.after_cancel(self->dropping_cancelled_waiters());
        self->open_waiters_[1].push_back(Waiter{std::move(anchor), std::move(op), {}, {}});
        self->try_open(true);
      });
}

asio::awaitable<base::Result<SendStream>> ConnectionCore::open_uni(Anchor anchor) {
  return run_on<base::Result<SendStream>>(
      strand_, [self = shared_from_this(),
                anchor = std::move(anchor)](PendingOp<base::Result<SendStream>> op) mutable {
        if (self->ended()) {
          op.complete(base::fail(self->ended_error()));
          return;
        }
        op.after_cancel(self->dropping_cancelled_waiters());
        self->open_waiters_[0].push_back(Waiter{std::move(anchor), {}, std::move(op), {}});
        self->try_open(false);
      });
}

asio::awaitable<base::Result<BiStream>> ConnectionCore::accept_bi(Anchor anchor) {
  return run_on<base::Result<BiStream>>(
      strand_, [self = shared_from_this(),
                anchor = std::move(anchor)](PendingOp<base::Result<BiStream>> op) mutable {
        if (self->ended() && self->accept_queue_[1].empty()) {
          op.complete(base::fail(self->ended_error()));
          return;
        }
        op.after_cancel(self->dropping_cancelled_waiters());
        self->accept_waiters_[1].push_back(Waiter{std::move(anchor), std::move(op), {}, {}});
        self->serve_accepts(true);
        if (self->ended()) {
          for (auto& w : self->accept_waiters_[1]) {
            w.bi.complete(base::fail(self->ended_error()));
          }
          self->accept_waiters_[1].clear();
        }
      });
}

asio::awaitable<base::Result<RecvStream>> ConnectionCore::accept_uni(Anchor anchor) {
  return run_on<base::Result<RecvStream>>(
      strand_, [self = shared_from_this(),
                anchor = std::move(anchor)](PendingOp<base::Result<RecvStream>> op) mutable {
        if (self->ended() && self->accept_queue_[0].empty()) {
          op.complete(base::fail(self->ended_error()));
          return;
        }
        op.after_cancel(self->dropping_cancelled_waiters());
        self->accept_waiters_[0].push_back(Waiter{std::move(anchor), {}, {}, std::move(op)});
        self->serve_accepts(false);
        if (self->ended()) {
          for (auto& w : self->accept_waiters_[0]) {
            w.recv.complete(base::fail(self->ended_error()));
          }
          self->accept_waiters_[0].clear();
        }
      });
}

asio::awaitable<base::Error> ConnectionCore::closed() {
  return run_on<base::Error>(strand_, [self = shared_from_this()](PendingOp<base::Error> op) {
    if (self->ended()) {
      op.complete(self->ended_error());
    } else {
      std::erase_if(self->closed_waiters_, [](const auto& w) { return w.done(); });
      self->closed_waiters_.push_back(std::move(op));
    }
  });
}

asio::awaitable<base::Result<std::size_t>> ConnectionCore::write_some(
    std::int64_t id, std::span<const std::uint8_t> bytes) {
  return run_on<base::Result<std::size_t>>(
      strand_, [self = shared_from_this(), id, bytes](PendingOp<base::Result<std::size_t>> op) {
        Stream* s = self->find(id);
        if (s == nullptr) {
          op.complete(base::fail(self->gone_stream_error()));
          return;
        }
        if (bytes.empty() && !self->ended() && !s->stopped_by_peer) {
          op.complete(std::size_t{0});
          return;
        }
        if (!s->writer.done()) {
          op.complete(base::fail(quic_error(Errc::refused, "another write is pending")));
          return;
        }
        s->writer = std::move(op);
        s->writer_bytes = bytes;
        s->largest_write = std::max(s->largest_write, bytes.size());
        self->serve_writer(*s);
      });
}

asio::awaitable<base::Result<void>> ConnectionCore::finish(std::int64_t id) {
  return run_on<base::Result<void>>(
      strand_, [self = shared_from_this(), id](PendingOp<base::Result<void>> op) {
        Stream* s = self->find(id);
        if (self->ended()) {
          op.complete(base::fail(self->ended_error()));
        } else if (s == nullptr || s->reset_sent) {
          op.complete(base::fail(quic_error(Errc::stream_closed, "stream closed")));
        } else if (s->stopped_by_peer) {
          op.complete(base::fail(stopped_error(s->stop_code)));
        } else {
          self->do_finish(*s);
          op.complete(base::Result<void>{});
        }
      });
}

asio::awaitable<base::Result<void>> ConnectionCore::reset(std::int64_t id, std::uint64_t code) {
  return run_on<base::Result<void>>(
      strand_, [self = shared_from_this(), id, code](PendingOp<base::Result<void>> op) {
        Stream* s = self->find(id);
        if (self->ended()) {
          op.complete(base::fail(self->ended_error()));
          return;
        }
        if (s == nullptr) {
          op.complete(base::fail(quic_error(Errc::stream_closed, "stream closed")));
          return;
        }
        if (!s->reset_sent) {
          s->reset_sent = true;
          if (s->ngtcp2_open && !s->ngtcp2_closed) {
            ngtcp2_conn_shutdown_stream_write(self->conn_, 0, id, code);
            self->schedule_flush();
          }
          // Bytes never handed out will not be sent: they go now, not when the stream closes.
          const std::uint64_t before = s->send.unacked();
          s->send.drop_unsent();
          self->account_send(*s, before);
          self->serve_writer(*s);
        }
        op.complete(base::Result<void>{});
      });
}

asio::awaitable<base::Result<std::size_t>> ConnectionCore::read_some(
    std::int64_t id, std::span<std::uint8_t> buffer) {
  return run_on<base::Result<std::size_t>>(
      strand_, [self = shared_from_this(), id, buffer](PendingOp<base::Result<std::size_t>> op) {
        Stream* s = self->find(id);
        if (s == nullptr) {
          op.complete(base::fail(self->gone_stream_error()));
          return;
        }
        if (buffer.empty()) {
          op.complete(std::size_t{0});
          return;
        }
        if (!s->reader.done()) {
          op.complete(base::fail(quic_error(Errc::refused, "another read is pending")));
          return;
        }
        s->reader = std::move(op);
        s->reader_buffer = buffer;
        self->serve_reader(*s);
      });
}

asio::awaitable<base::Result<void>> ConnectionCore::stop(std::int64_t id, std::uint64_t code) {
  return run_on<base::Result<void>>(
      strand_, [self = shared_from_this(), id, code](PendingOp<base::Result<void>> op) {
        Stream* s = self->find(id);
        if (self->ended()) {
          op.complete(base::fail(self->ended_error()));
        } else if (s == nullptr) {
          op.complete(base::fail(quic_error(Errc::stream_closed, "stream closed")));
        } else {
          self->do_stop(*s, code);
          op.complete(base::Result<void>{});
        }
      });
}

asio::awaitable<base::Result<void>> ConnectionCore::set_send_kind(std::int64_t id, SendKind kind) {
  return run_on<base::Result<void>>(
      strand_, [self = shared_from_this(), id, kind](PendingOp<base::Result<void>> op) {
        Stream* s = self->find(id);
        if (s == nullptr) {
          op.complete(base::fail(self->gone_stream_error()));
          return;
        }
        s->kind = kind;
        // A stream that leaves the control kind may free the credit kept for it.
        self->schedule_flush();
        op.complete(base::Result<void>{});
      });
}

asio::awaitable<base::Result<SendStream::Buffered>> ConnectionCore::buffered(std::int64_t id) {
  return run_on<base::Result<SendStream::Buffered>>(
      strand_, [self = shared_from_this(), id](PendingOp<base::Result<SendStream::Buffered>> op) {
        Stream* s = self->find(id);
        if (s == nullptr) {
          op.complete(base::fail(self->gone_stream_error()));
          return;
        }
        op.complete(SendStream::Buffered{.unsent = s->send.unsent(), .unacked = s->send.unacked()});
      });
}

std::string ConnectionCore::alpn() const {
  std::lock_guard lock(info_mutex_);
  return alpn_;
}

std::vector<Der> ConnectionCore::peer_certificate_chain() const {
  std::lock_guard lock(info_mutex_);
  return peer_chain_;
}

}  // namespace pelmor::quic::detail
