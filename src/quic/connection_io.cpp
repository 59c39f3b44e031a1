// Datagrams in and out, and the timer. In: the endpoint queues datagrams in the inbox from any
// thread; the strand takes the whole batch, feeds it to ngtcp2, serves the streams it touched
// and flushes once. Out: flush() fills up to a send quantum of packets from the round-robin send
// queue, send_packets() hands them to the endpoint's packet sink (the UDP socket, segmented
// when GSO works), and the timer, on the endpoint's clock, is armed from ngtcp2's expiry. A
// request for a flush is served by the one the running batch, expiry or handle operation ends
// with (an operation that leaves a packet's worth flushes right there), else posted. A near
// expiry (a pacing time, mostly) also goes to the endpoint's wake queue: the end of any flush
// or receive batch on the endpoint serves it once due, when the timer fires late under load.
// Runs on the connection's strand, except deliver() (inbox_mutex_), wake() and backlogged(),
// which any thread may call.
// Keeps: nothing is read or written once the connection is closing, draining or forgotten
// (a closing connection only answers with its close packet); packets of a flush that the
// sink did not take wait for on_writable(), and no flush runs meanwhile.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cassert>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "quic/connection_core.hpp"
#include "quic/connection_helpers.hpp"
#include "quic/endpoint_core.hpp"

namespace pelmor::quic::detail {

namespace {

constexpr std::size_t kMaxVecs = 16;
// Expiries this close (pacing, mostly) may also be served by work running on the endpoint
// before the timer fires; later ones (loss detection, idle) only by the timer.
constexpr ngtcp2_tstamp kNearExpiry = 5 * NGTCP2_MILLISECONDS;

// Runs `work` on `strand`: on this thread when `inline_if_idle` and the strand is free, else
// posted. Never nested in a handler of the strand's own (a connection's flush ends by waking
// others, which may come back to it).
template <class Strand, class Work>
void run_on_strand(const Strand& strand, bool inline_if_idle, Work&& work) {
  if (inline_if_idle && !strand.running_in_this_thread()) {
    asio::dispatch(strand, std::forward<Work>(work));
  } else {
    asio::post(strand, std::forward<Work>(work));
  }
}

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

}  // namespace

bool ConnectionCore::deliver(std::span<const std::uint8_t> datagram,
                             const asio::ip::udp::endpoint& from) {
  std::lock_guard lock(inbox_mutex_);
  inbox_.entries.push_back({inbox_.bytes.size(), datagram.size(), from});
  inbox_.bytes.insert(inbox_.bytes.end(), datagram.begin(), datagram.end());
  return !std::exchange(inbox_scheduled_, true);
}

void ConnectionCore::process_delivered(bool inline_if_idle) {
  run_on_strand(strand_, inline_if_idle, [self = shared_from_this()] { self->process_inbox(); });
}

void ConnectionCore::process_inbox() {
  {
    std::lock_guard lock(inbox_mutex_);
    std::swap(inbox_, inbox_spare_);
    inbox_scheduled_ = false;
  }
  probe_stops_ = probe_stops_ || !inbox_spare_.entries.empty();
  // A handler of its own (never run inside one of ours): nothing else owns the flush duty.
  assert(flush_duty_ == FlushDuty::none);
  flush_duty_ = FlushDuty::deferred;
  in_batch_ = true;
  for (const auto& entry : inbox_spare_.entries) {
    if (phase_ == Phase::finished) {
      break;
    }
    handle_datagram(std::span(inbox_spare_.bytes).subspan(entry.offset, entry.length), entry.from);
  }
  in_batch_ = false;
  serve_ready();
  inbox_spare_.entries.clear();
  inbox_spare_.bytes.clear();
  flush_duty_ = FlushDuty::none;
  flush();
  check_invariants();
}

void ConnectionCore::handle_datagram(std::span<const std::uint8_t> datagram,
                                     const asio::ip::udp::endpoint& from) {
  if (conn_ == nullptr) {
    // A server connection starts with its first Initial.
    if (auto ok = init_server(datagram); !ok) {
      forget(quic_error(Errc::handshake_failed, ok.error().message()));
      return;
    }
  }
  if (phase_ == Phase::draining || phase_ == Phase::finished) {
    return;
  }
  if (phase_ == Phase::closing) {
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
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(),
                                      endpoint_->clock().now());
  if (rv == 0) {
    if (server_ && !announced_) {
      if (!got_crypto_) {
        // Nothing in it decrypted: not a real client.
        forget(quic_error(Errc::handshake_failed, "undecryptable first packet"));
        return;
      }
      announce();
    }
    if (phase_ == Phase::established) {
      complete_handshake_waiters();
    }
    return;
  }
  if (server_ && !announced_ && !got_crypto_) {
    forget(quic_error(Errc::handshake_failed, ngtcp2_strerror(rv)));
    return;
  }
  if (server_ && !announced_) {
    // A real client refused at its first flight (no common ALPN, not TLS 1.3): the attempt
    // still reaches accept(), where it fails with the reason closed below.
    announce();
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      start_draining_period(peer_close_error());
      return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      forget(quic_error(Errc::transport_error, ngtcp2_strerror(rv)));
      return;
    case NGTCP2_ERR_CRYPTO:
    case NGTCP2_ERR_CALLBACK_FAILURE:
      close_with_liberr(rv, handshake_error(rv));
      return;
    default:
      close_with_liberr(rv, quic_error(phase_ == Phase::established ? Errc::transport_error
                                                                    : Errc::handshake_failed,
                                       std::string("transport error: ") + ngtcp2_strerror(rv)));
      return;
  }
}

void ConnectionCore::schedule_flush() {
  switch (flush_duty_) {
    case FlushDuty::holding:
      flush_duty_ = FlushDuty::held;
      return;
    case FlushDuty::held:
    case FlushDuty::deferred:
      return;
    case FlushDuty::none:
    case FlushDuty::flushing:
    case FlushDuty::expiring:
      break;
  }
  if (flush_scheduled_) {
    return;
  }
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
    self->check_invariants();
  });
}

void ConnectionCore::flush() {
  if (conn_ == nullptr || closing_or_gone() || waiting_writable_) {
    return;
  }
  const FlushDuty outer = flush_duty_;
  if (outer != FlushDuty::expiring) {
    flush_duty_ = FlushDuty::flushing;
  }
  flush_packets();
  backlogged_.store(!send_queue_.empty(), std::memory_order_relaxed);
  flush_duty_ = outer;
  if (outer != FlushDuty::expiring) {
    // This thread is between handlers of its own: the connections due run here, if free.
    endpoint_->wake_due(true);
  }
}

void ConnectionCore::flush_packets() {
  const std::size_t pkt_size = settings_.max_udp_payload;
  if (phase_ == Phase::established && tx_buffer_.size() < kMaxPacketsPerFlush * pkt_size) {
    tx_buffer_.resize(kMaxPacketsPerFlush * pkt_size);
  }
  const ngtcp2_tstamp ts = endpoint_->clock().now();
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
      if (s->send_half == SendHalf::finishing && offered == s->send.unsent()) {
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
        s->fin_handed_out();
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
        } else if (s->sending()) {
          peer_stopped(*s);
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
    if (!s.open() || !s.fin_pending() || (is_local(id) && s.send.end() == 0)) {
      continue;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, no_room, 0, &ndatalen,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, ts);
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
      peer_stopped(s);
    }
  }
}

bool ConnectionCore::send_packets() {
  PacketSink& sink = endpoint_->sink();
  if (tx_next_ < tx_lengths_.size()) {
    const auto lengths = std::span(tx_lengths_).subspan(tx_next_);
    const std::size_t sent = sink.send(
        std::span(tx_buffer_).subspan(tx_sent_bytes_, tx_used_ - tx_sent_bytes_), lengths, remote_);
    for (std::size_t k = 0; k < sent; ++k) {
      tx_sent_bytes_ += lengths[k];
    }
    tx_next_ += sent;
    if (tx_next_ < tx_lengths_.size()) {
      waiting_writable_ = true;
      sink.wait_writable([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->on_writable();
        }
      });
      return false;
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
    if (self->phase_ == Phase::finished) {
      return;
    }
    if (self->send_packets()) {
      self->flush();
    }
  });
}

void ConnectionCore::arm_timer() {
  if (closing_or_gone() || conn_ == nullptr) {
    return;
  }
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ngtcp2_tstamp now = endpoint_->clock().now();
  // An expiry already past is handled now, once per flush, rather than through the timer: it
  // is mostly the pacing time of the burst just sent, reckoned from the start of the flush and
  // passed by the time its packets are out, and the timer would wake the reactor and a thread
  // only to find nothing to send.
  if (expiry <= now && flush_duty_ != FlushDuty::expiring) {
    const FlushDuty outer = std::exchange(flush_duty_, FlushDuty::expiring);
    on_timer();
    flush_duty_ = outer;
    return;
  }
  // A later expiry goes to the timer too: it moves its wait where it can (see SteadyClock),
  // so that a probe time-out that an acknowledgement made moot wakes nothing.
  if (expiry == armed_expiry_.load(std::memory_order_relaxed)) {
    return;
  }
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_->cancel();
    return;
  }
  timer_->arm(expiry, [self = shared_from_this(), expiry] { self->serve_expiry(expiry); });
  if (expiry <= now + kNearExpiry) {
    endpoint_->wake_at(expiry, weak_from_this());
  }
}

void ConnectionCore::wake(ngtcp2_tstamp expiry, bool inline_if_idle) {
  // Most wakes are for an expiry re-armed since, or served by the timer: they need no
  // handler. Read off the strand, this only filters; the strand checks again.
  if (armed_expiry_.load(std::memory_order_relaxed) != expiry) {
    return;
  }
  run_on_strand(strand_, inline_if_idle, [self = shared_from_this(), expiry] {
    self->serve_expiry(expiry);
    self->check_invariants();
  });
}

void ConnectionCore::serve_expiry(ngtcp2_tstamp expiry) {
  if (armed_expiry_ != expiry) {
    return;
  }
  armed_expiry_ = UINT64_MAX;
  on_timer();
}

void ConnectionCore::on_timer() {
  if (closing_or_gone()) {
    return;
  }
  // From the timer, what the expiry asks for is served by the flush below; from arm_timer,
  // the flush that found the expiry past keeps its duty.
  const bool own_handler = flush_duty_ == FlushDuty::none;
  if (own_handler) {
    flush_duty_ = FlushDuty::deferred;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, endpoint_->clock().now());
  if (own_handler) {
    flush_duty_ = FlushDuty::none;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    forget(quic_error(Errc::idle_timeout, "idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    forget(quic_error(Errc::handshake_timeout, "handshake timeout"));
    return;
  }
  if (rv != 0) {
    close_with_liberr(rv, quic_error(Errc::transport_error,
                                     std::string("transport error: ") + ngtcp2_strerror(rv)));
    return;
  }
  flush();
}

}  // namespace pelmor::quic::detail
