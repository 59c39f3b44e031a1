#include "quic/endpoint_core.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "quic/errors.hpp"

namespace pelmor::quic::detail {

namespace {

// A datagram carrying a client's Initial is at least this long.
constexpr std::size_t kMinInitialDatagram = 1200;

base::Error endpoint_closed_error() {
  return base::Error("endpoint closed", make_error_code(Errc::endpoint_closed));
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, asio::ip::udp::socket socket,
                           TransportSettings settings,
                           std::shared_ptr<const ServerTlsContext> server_tls,
                           std::shared_ptr<const ClientTlsContext> client_tls)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      socket_(std::make_shared<asio::ip::udp::socket>(std::move(socket))),
      udp_sink_(std::make_shared<UdpPacketSink>(socket_, strand_)),
      clock_(&steady_clock_),
      sink_(udp_sink_.get()),
      settings_(settings),
      server_tls_(std::move(server_tls)),
      client_tls_(std::move(client_tls)),
      retry_tokens_(settings_.retry_token_lifetime) {
  fd_ = socket_->native_handle();
  local_ = socket_->local_endpoint();
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_.data(), reset_secret_.size());
  stateless_resets_.emplace(reset_secret_, settings_.stateless_resets_per_second);
  rx_buffers_.resize(kBatch * kDatagramBuffer);
  // Receive offload: the kernel may hand over a train of equal-sized datagrams from one sender
  // as one buffer (with the segment size alongside), saving a copy and a wake-up per packet.
  // Without it, every datagram arrives on its own, which works just the same.
  int on = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

EndpointCore::EndpointCore(asio::any_io_executor executor, std::shared_ptr<DatagramPort> port,
                           TransportSettings settings,
                           std::shared_ptr<const ServerTlsContext> server_tls,
                           std::shared_ptr<const ClientTlsContext> client_tls)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      port_(std::move(port)),
      clock_(&port_->clock()),
      sink_(&port_->sink()),
      local_(port_->local_endpoint()),
      settings_(settings),
      server_tls_(std::move(server_tls)),
      client_tls_(std::move(client_tls)),
      retry_tokens_(settings_.retry_token_lifetime) {
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_.data(), reset_secret_.size());
  stateless_resets_.emplace(reset_secret_, settings_.stateless_resets_per_second);
}

EndpointCore::~EndpointCore() {
  if (port_) {
    port_->detach();
  }
}

void EndpointCore::start() {
  if (port_) {
    port_->attach([weak = weak_from_this()](std::span<const std::uint8_t> datagram,
                                            const asio::ip::udp::endpoint& from) {
      if (auto self = weak.lock()) {
        self->receive_from_port(datagram, from);
      }
    });
    return;
  }
  asio::post(strand_, [self = shared_from_this()] { self->receive_loop(); });
}

void EndpointCore::receive_from_port(std::span<const std::uint8_t> datagram,
                                     const asio::ip::udp::endpoint& from) {
  asio::post(strand_, [self = shared_from_this(),
                       bytes = std::vector<std::uint8_t>(datagram.begin(), datagram.end()), from] {
    if (self->stopped_) {
      return;
    }
    self->route(bytes, from);
    self->hand_over_batch(true);
  });
}

void EndpointCore::receive_loop() {
  if (stopped_) {
    return;
  }
  socket_->async_wait(
      asio::ip::udp::socket::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->stopped_) {
          return;
        }
        self->drain_socket();
        self->receive_loop();
      }));
}

void EndpointCore::drain_socket() {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage addrs[kBatch];
  alignas(cmsghdr) std::uint8_t controls[kBatch][CMSG_SPACE(sizeof(int))];
  // Bounded so one busy endpoint cannot starve the strand's other work.
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iovs[i].iov_base = rx_buffers_.data() + i * kDatagramBuffer;
      iovs[i].iov_len = kDatagramBuffer;
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
      }
    }
    const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      return;
    }
    // A full batch leaves more waiting in the socket: this strand is wanted for it.
    struct HandOver {
      EndpointCore& self;
      bool socket_drained;
      ~HandOver() { self.hand_over_batch(socket_drained); }
    } hand_over{*this, static_cast<std::size_t>(n) < kBatch};
    for (int i = 0; i < n; ++i) {
      const msghdr& hdr = msgs[i].msg_hdr;
      if ((hdr.msg_flags & MSG_TRUNC) != 0) {
        continue;
      }
      asio::ip::udp::endpoint from;
      const auto len = hdr.msg_namelen;
      if (len > from.capacity()) {
        continue;
      }
      std::memcpy(from.data(), &addrs[i], len);
      from.resize(len);
      std::size_t segment = msgs[i].msg_len;
      for (const cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr;
           cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), const_cast<cmsghdr*>(cm))) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) {
            segment = static_cast<std::size_t>(size);
          }
        }
      }
      const std::span<const std::uint8_t> all(
          rx_buffers_.data() + static_cast<std::size_t>(i) * kDatagramBuffer, msgs[i].msg_len);
      for (std::size_t at = 0; at < all.size(); at += segment) {
        route(all.subspan(at, std::min(segment, all.size() - at)), from);
      }
    }
    if (static_cast<std::size_t>(n) < kBatch) {
      return;
    }
  }
}

void EndpointCore::route(std::span<const std::uint8_t> datagram,
                         const asio::ip::udp::endpoint& from) {
  ngtcp2_version_cid vc;
  if (datagram.empty()) {
    return;  // ngtcp2 asserts on empty input
  }
  const int rv =
      ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_tls_) {
      send_version_negotiation(datagram, from);
    }
    return;
  }
  if (rv != 0) {
    return;
  }
  std::shared_ptr<ConnectionCore> conn;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(ConnectionId::from(vc.dcid, vc.dcidlen)); it != routes_.end()) {
      conn = it->second;
    }
  }
  if (!conn) {
    // Only this strand adds routes for IDs a client chose, so none can appear meanwhile.
    conn = admit(datagram, from, vc);
  }
  if (conn && conn->deliver(datagram, from)) {
    touched_.push_back(std::move(conn));
  }
}

std::shared_ptr<ConnectionCore> EndpointCore::admit(std::span<const std::uint8_t> datagram,
                                                    const asio::ip::udp::endpoint& from,
                                                    const ngtcp2_version_cid& vc) {
  if (!server_tls_) {
    if ((datagram[0] & 0x80) == 0) {
      offer_as_reset(datagram, from);
    }
    return nullptr;
  }
  if (!accepting_ || closed_) {
    return nullptr;
  }
  // Room for any answer below (an Initial carrying a close may be padded to a full datagram);
  // each answers a packet at least as long, so none amplifies.
  std::uint8_t answer[kMinInitialDatagram];
  if ((datagram[0] & 0x80) == 0) {
    // A short header: a connection we no longer know.
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
    if (const auto n = stateless_resets_->answer(datagram, dcid, answer, clock_->now()); n > 0) {
      send_to(std::span(answer, n), from);
    }
    return nullptr;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
    return nullptr;
  }
  const std::size_t pending = pending_handshakes();
  if (pending >= settings_.max_pending_handshakes) {
    return nullptr;  // over the cap: dropped, at no cost
  }
  std::optional<ngtcp2_cid> original_dcid;
  if (RetryTokens::is_retry_token(hd)) {
    original_dcid = retry_tokens_.validate(hd, from, clock_->now());
    if (!original_dcid) {
      // A client never accepts a second Retry: tell it at once rather than let it time out.
      if (const auto n = RetryTokens::write_invalid_token_close(hd, answer); n > 0) {
        send_to(std::span(answer, n), from);
      }
      return nullptr;
    }
  } else if (pending >= settings_.retry_threshold) {
    if (const auto n = retry_tokens_.write_retry(hd, from, answer, clock_->now()); n > 0) {
      send_to(std::span(answer, n), from);
    }
    return nullptr;
  }
  // A new attempt: the ID the client chose routes here until it learns ours, so a ClientHello
  // split over several Initials reaches one connection.
  auto conn = std::make_shared<ConnectionCore>(shared_from_this(), from, server_tls_, nullptr);
  if (original_dcid) {
    conn->set_retry_validated(*original_dcid);
  }
  std::lock_guard lock(mutex_);
  routes_.emplace(ConnectionId::from(vc.dcid, vc.dcidlen), conn);
  connections_.emplace(conn.get(), conn);
  pending_.insert(conn.get());
  return conn;
}

void EndpointCore::offer_as_reset(std::span<const std::uint8_t> datagram,
                                  const asio::ip::udp::endpoint& from) {
  // A stateless reset carries no connection ID of ours (it looks random), only the token at
  // its end: the connections with that peer check it (a client has one or a few per peer).
  std::vector<std::shared_ptr<ConnectionCore>> peers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ptr, conn] : connections_) {
      if (conn->remote_endpoint() == from) {
        peers.push_back(conn);
      }
    }
  }
  for (auto& conn : peers) {
    if (conn->deliver(datagram, from)) {
      touched_.push_back(std::move(conn));
    }
  }
}

void EndpointCore::send_to(std::span<const std::uint8_t> packet,
                           const asio::ip::udp::endpoint& to) {
  const std::size_t length = packet.size();
  sink_->send(packet, std::span(&length, 1), to);
}

std::size_t EndpointCore::pending_handshakes() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void EndpointCore::handshake_settled(const ConnectionCore* conn) {
  std::lock_guard lock(mutex_);
  pending_.erase(conn);
}

void EndpointCore::wake_due(bool inline_if_idle) {
  if (waking_.exchange(true, std::memory_order_acquire)) {
    return;
  }
  std::vector<WakeQueue::Entry> due;
  wakes_.take_due(clock_->now(), due);
  // A connection the receive batch runs inline holds this strand: the receive loop would
  // wait for everything run here.
  const bool run_here = inline_if_idle && !strand_.running_in_this_thread();
  for (auto& entry : due) {
    if (auto conn = entry.conn.lock()) {
      conn->wake(entry.deadline, run_here);
    }
  }
  waking_.store(false, std::memory_order_release);
}

void EndpointCore::hand_over_batch(bool run_last_here) {
  // Connections whose pacing time passed go first, to the pool: the batch's own work is no
  // reason for them to wait for their timers.
  wake_due(false);
  // With the socket drained, the last connection of the batch runs on this thread when it is
  // free (its datagrams are still in this core's cache, and no other thread needs waking);
  // the others go to the pool. Run here, a connection holds this strand, and with it the
  // socket's next batch, while it processes its datagrams and sends what they let go: so one
  // whose last flush left bytes waiting for the congestion window or pacing, which the
  // acknowledgements in the batch will let go in a full send quantum, goes to the pool too.
  for (std::size_t i = 0; i < touched_.size(); ++i) {
    const bool last = i + 1 == touched_.size();
    touched_[i]->process_delivered(run_last_here && last && !touched_[i]->backlogged());
  }
  touched_.clear();
}

void EndpointCore::send_version_negotiation(std::span<const std::uint8_t> datagram,
                                            const asio::ip::udp::endpoint& from) {
  // Only a datagram that could carry an Initial earns an answer (no amplification).
  if (datagram.size() < kMinInitialDatagram) {
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kConnectionIdLength) !=
      NGTCP2_ERR_VERSION_NEGOTIATION) {
    return;
  }
  std::uint8_t out[256];
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n <= 0) {
    return;
  }
  send_to(std::span(out, static_cast<std::size_t>(n)), from);
}

void EndpointCore::add_route(const ConnectionId& id, const std::shared_ptr<ConnectionCore>& conn) {
  std::lock_guard lock(mutex_);
  routes_[id] = conn;
  connections_.emplace(conn.get(), conn);
}

void EndpointCore::remove_route(const ConnectionId& id) {
  std::lock_guard lock(mutex_);
  routes_.erase(id);
}

void EndpointCore::forget(const std::shared_ptr<ConnectionCore>& conn) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const auto& entry) { return entry.second == conn; });
    connections_.erase(conn.get());
    pending_.erase(conn.get());
  }
  maybe_shutdown();
}

void EndpointCore::maybe_shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    bool idle = false;
    {
      std::lock_guard lock(self->mutex_);
      idle = (self->handle_released_ || self->closed_) && self->connections_.empty();
    }
    if (idle && !self->stopped_) {
      self->stopped_ = true;
      if (self->port_) {
        self->port_->detach();
      } else {
        asio::error_code ec;
        self->socket_->cancel(ec);
      }
    }
  });
}

void EndpointCore::announce(Anchor anchor) {
  asio::post(strand_, [self = shared_from_this(), anchor = std::move(anchor)]() mutable {
    if (!self->accepting_ || self->closed_) {
      return;  // dropping the anchor closes the attempt
    }
    while (!self->acceptors_.empty() && self->acceptors_.front().done()) {
      self->acceptors_.pop_front();
    }
    if (!self->acceptors_.empty()) {
      auto op = std::move(self->acceptors_.front());
      self->acceptors_.pop_front();
      op.complete(Incoming(std::move(anchor)));
    } else {
      self->incoming_.push_back(std::move(anchor));
    }
  });
}

asio::awaitable<base::Result<Incoming>> EndpointCore::accept() {
  return run_on<base::Result<Incoming>>(
      strand_, [self = shared_from_this()](PendingOp<base::Result<Incoming>> op) {
        if (!self->incoming_.empty()) {
          auto anchor = std::move(self->incoming_.front());
          self->incoming_.pop_front();
          op.complete(Incoming(std::move(anchor)));
        } else if (!self->accepting_ || self->closed_) {
          op.complete(base::fail(endpoint_closed_error()));
        } else {
          std::erase_if(self->acceptors_, [](const auto& a) { return a.done(); });
          self->acceptors_.push_back(std::move(op));
        }
      });
}

base::Result<Connecting> EndpointCore::connect(const asio::ip::udp::endpoint& remote,
                                               const std::string& server_name) {
  if (!client_tls_) {
    return base::fail(base::Error("not a client endpoint", make_error_code(Errc::refused)));
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_ || handle_released_) {
      return base::fail(endpoint_closed_error());
    }
  }
  if (remote.address().is_v6() && !is_v6()) {
    return base::fail(base::Error("cannot reach an IPv6 address from an IPv4 socket",
                                  make_error_code(Errc::refused)));
  }
  auto target = remote;
  if (remote.address().is_v4() && is_v6()) {
    target = asio::ip::udp::endpoint(
        asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
  }
  if (target.port() == 0) {
    return base::fail(base::Error("remote port 0", make_error_code(Errc::refused)));
  }
  auto conn = std::make_shared<ConnectionCore>(shared_from_this(), target, nullptr, client_tls_);
  auto anchor = std::make_shared<ConnectionAnchor>(conn);
  if (auto ok = conn->start_client(server_name); !ok) {
    return base::fail(ok.error());  // dropping the anchor forgets the connection
  }
  return Connecting(std::move(anchor));
}

void EndpointCore::fail_acceptors() {
  for (auto& op : acceptors_) {
    op.complete(base::fail(endpoint_closed_error()));
  }
  acceptors_.clear();
  incoming_.clear();
}

void EndpointCore::release_handle() {
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      self->handle_released_ = true;
      self->accepting_ = false;
    }
    self->fail_acceptors();
    self->maybe_shutdown();
  });
}

void EndpointCore::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    accepting_ = false;
  }
  close_connections(0, {}, nullptr);
  asio::post(strand_, [self = shared_from_this()] {
    self->fail_acceptors();
    self->maybe_shutdown();
  });
}

void EndpointCore::close_connections(std::uint64_t code, const std::string& reason,
                                     const std::shared_ptr<void>& sent) {
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(mutex_);
    for (auto& [ptr, conn] : connections_) {
      conns.push_back(conn);
    }
  }
  for (auto& c : conns) {
    c->close_for_endpoint(code, reason, sent);
  }
}

}  // namespace pelmor::quic::detail
