// The ngtcp2 callback table and its trampolines: each turns an event ngtcp2 reports (crypto
// data, stream data and acknowledgements, stream open, reset and close, new credit, connection
// IDs) into a change of the core's state.
// Runs on the connection's strand, inside the ngtcp2 call (read_pkt, writev_stream,
// handle_expiry) that reported the event: nothing here calls back into ngtcp2's read or write
// paths, and readers and writers woken during a datagram batch are served after it.
// Keeps: credit for bytes nobody will read is returned at once; a stream ngtcp2 closed keeps
// no send bytes, so the connection's unacknowledged total stays the sum over streams.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "quic/address_text.hpp"
#include "quic/connection_core.hpp"
#include "quic/connection_helpers.hpp"
#include "quic/endpoint_core.hpp"

namespace pelmor::quic::detail {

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
  self->set_phase(Phase::established);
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
  if (s == nullptr || s->recv_half == RecvHalf::stopped || (s->accepted && !s->recv_handle)) {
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
    s->fin_received();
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
  if (s->fin_pending()) {
    s->stopped_by_peer();
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
      s->stop_code = code;
    }
  }
  s->closed();
  const std::uint64_t before = s->send.unacked();
  s->send.clear();
  self->account_send(*s, before);
  self->serve_writer(*s);
  self->serve_reader(*s);
  self->erase_if_done(*s);
  return 0;
}

int ConnectionCore::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                    std::uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnectionCore*>(user);
  Stream* s = self->find(id);
  if (s == nullptr) {
    return 0;
  }
  s->reset_received();
  s->reset_code = code;
  // Bytes delivered to us but never read still count against the connection window.
  if (const std::size_t dropped = s->recv.clear(); dropped > 0) {
    ngtcp2_conn_extend_max_offset(self->conn_, dropped);
  }
  self->serve_reader(*s);
  self->erase_if_done(*s);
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

}  // namespace pelmor::quic::detail
