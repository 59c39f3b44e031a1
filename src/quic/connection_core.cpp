// The connection core's construction and the small pieces every concern shares: the path
// ngtcp2 sends on, stream lookup, and the peer's TLS facts for the handles.
// Runs on the connection's strand, except alpn() and peer_certificate_chain(), which any
// thread may call (they read under info_mutex_, written once when the handshake completes).
// The other concerns live beside it: connection_setup.cpp (client and server start, TLS),
// connection_callbacks.cpp (ngtcp2's callbacks), connection_io.cpp (datagrams in and out,
// the timer), connection_ending.cpp (closing, draining, forgetting), connection_streams.cpp
// (the stream set, send queue and credit) and connection_ops.cpp (operations from handles).

#include "quic/connection_core.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "quic/address_text.hpp"
#include "quic/connection_helpers.hpp"
#include "quic/endpoint_core.hpp"

namespace pelmor::quic::detail {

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
      timer_(endpoint_->clock().make_timer(strand_)) {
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

ConnectionCore::Stream* ConnectionCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

base::Error ConnectionCore::gone_stream_error() const {
  return ended() ? ended_error() : quic_error(Errc::stream_closed, "stream closed");
}

#ifndef NDEBUG
void ConnectionCore::check_invariants() const {
  // The end error is set exactly when the connection stopped being live.
  assert(ended() == closing_or_gone());
  if (phase_ == Phase::finished) {
    assert(routes_.empty());
    assert(send_unacked_total_ == 0);
  }
  std::unordered_map<std::int64_t, std::size_t> in_queue;
  for (const std::int64_t id : send_queue_) {
    ++in_queue[id];
  }
  const auto listed = [](const std::vector<std::int64_t>& list, std::int64_t id) {
    return static_cast<std::size_t>(std::ranges::count(list, id));
  };
  std::uint64_t unacked = 0;
  for (const auto& [id, s] : streams_) {
    assert(s->id == id);
    // A stream is in each list exactly when its flag says so, and at most once.
    const auto queued = in_queue.find(id);
    assert(s->queued == (queued != in_queue.end()));
    assert(queued == in_queue.end() || queued->second == 1);
    assert(listed(credit_parked_, id) == (s->credit_parked ? 1U : 0U));
    assert(listed(connection_waiters_, id) == (s->connection_waiting ? 1U : 0U));
    assert(listed(ready_, id) == (s->ready ? 1U : 0U));
    assert(!(s->queued && s->credit_parked));
    assert(s->send.unsent() <= s->send.unacked());
    // A unidirectional stream has only its initiator's sending half.
    const bool uni = (id & 2) != 0;
    assert((s->send_half == SendHalf::none) == (uni && !is_local(id)));
    assert((s->recv_half == RecvHalf::none) == (uni && is_local(id)));
    // A stream ngtcp2 closed holds no send bytes.
    assert(s->life != StreamLife::closed || s->send.unacked() == 0);
    unacked += s->send.unacked();
  }
  assert(unacked == send_unacked_total_);
}
#else
void ConnectionCore::check_invariants() const {}
#endif

std::string ConnectionCore::alpn() const {
  std::lock_guard lock(info_mutex_);
  return alpn_;
}

std::vector<Der> ConnectionCore::peer_certificate_chain() const {
  std::lock_guard lock(info_mutex_);
  return peer_chain_;
}

}  // namespace pelmor::quic::detail
