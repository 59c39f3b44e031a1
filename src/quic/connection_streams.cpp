// The stream set: opening local streams as ngtcp2 allows, peer streams in order for accept(),
// the round-robin send queue, the connection credit kept for control streams, the total of
// unacknowledged bytes that holds writers back, and serving each stream's reader and writer.
// Runs on the connection's strand; release_send() and release_recv() hop to it from the
// handles' destructors.
// Keeps: a stream is in send_queue_ only with `queued` set, and in credit_parked_ only with
// `credit_parked` set; send_unacked_total_ is the sum of the streams' unacknowledged bytes; a
// stream is forgotten only once ngtcp2 closed it and no handle refers to it.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <asio/post.hpp>
#include <memory>
#include <utility>

#include "quic/connection_core.hpp"
#include "quic/connection_helpers.hpp"

namespace pelmor::quic::detail {

// The lowest bit of a stream ID names its initiator: 0 for the client, 1 for the server. ID 5 is
// local on a server (true != false) and remote on a client (true != true).
bool ConnectionCore::is_local(std::int64_t id) const {
  return ((id & 1) == 1) != !server_;
}

// The map owns the stream through a unique_ptr, so the returned reference stays valid when other
// streams are added, until this one is erased.
ConnectionCore::Stream& ConnectionCore::add_stream(std::int64_t id, StreamLife life, SendHalf send,
                                                   RecvHalf recv) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  s->life = life;
  s->send_half = send;
  s->recv_half = recv;
  Stream& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

// The low two bits of an ID give its kind, so IDs of one kind lie 4 apart. With next at 0, a frame
// for stream 8 adds 0, 4 and 8 and leaves next at 12. A later frame for 4 skips the loop and just
// marks that stream opened.
void ConnectionCore::open_peer_stream(std::int64_t id) {
  const bool bidi = (id & 2) == 0;
  std::int64_t& next = next_peer_stream_[bidi ? 1 : 0];
  // Opening stream N opens every lower stream of its kind as well; they are handed out in
  // order, even before their first frame arrives.
  for (; next <= id; next += 4) {
    if (find(next) == nullptr) {
      add_stream(next, StreamLife::implicit, bidi ? SendHalf::send : SendHalf::none,
                 RecvHalf::recv);
      accept_queue_[bidi ? 1 : 0].push_back(next);
    }
  }
  if (Stream* s = find(id)) {
    s->opened();
    // Halves the application stopped or reset before ngtcp2 knew the stream.
    if (s->recv_half == RecvHalf::stopped) {
      ngtcp2_conn_shutdown_stream_read(conn_, 0, id, 0);
    }
    if (s->send_half == SendHalf::reset_sent) {
      ngtcp2_conn_shutdown_stream_write(conn_, 0, id, 0);
    }
    // The application may have accepted and written to the stream while it was still implicit;
    // this queues what gathered.
    enqueue_send(*s);
  }
  serve_accepts(bidi);
}

// Pairs the oldest waiting stream with the oldest live accept. A cancelled accept is dropped
// before an ID is taken, so it uses up no stream; an ID whose stream is gone is skipped and the
// accept keeps its place.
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

// Opens streams for waiting callers in order until ngtcp2 reports the peer's stream limit. The
// rest stay queued, so this has to be called again when the limit rises. Another error fails that
// one waiter and the loop goes on.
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
    Stream& s =
        add_stream(id, StreamLife::open, SendHalf::send, bidi ? RecvHalf::recv : RecvHalf::none);
    // Local streams never pass through the accept queue; without this mark erase_if_done would
    // keep them forever.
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

// The queued flag keeps a stream from entering the round-robin twice, and a flush is requested
// only when it is newly added.
void ConnectionCore::enqueue_send(Stream& s) {
  if (!s.queued && s.wants_send()) {
    s.queued = true;
    send_queue_.push_back(s.id);
    schedule_flush();
  }
}

// Outside a batch the stream is served at once. Inside one it is listed for serve_ready, and the
// ready flag keeps it listed once however many events touch it.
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
  // Swapping first lets serving a stream add to ready_ without disturbing the list being walked.
  // The spare is cleared at the end, so both vectors keep their capacity for the next round.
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

// Completes the pending write if its outcome is known: an error when the send half is over, or the
// count of bytes taken, which may be fewer than offered. With no room it stays pending.
void ConnectionCore::serve_writer(Stream& s) {
  if (s.writer.done()) {
    return;
  }
  if (ended()) {
    s.writer.complete(base::fail(ended_error()));
  } else if (s.send_half == SendHalf::stopped) {
    s.writer.complete(base::fail(stopped_error(s.stop_code)));
  } else if (s.send_half == SendHalf::reset_sent || s.fin_requested() ||
             s.life == StreamLife::closed) {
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
      // A writer held by the connection-wide bound is listed so that account_send can wake it when
      // other streams' bytes are acknowledged; the flag prevents double entries.
      if (!s.connection_waiting && held_by_connection(state, bounds)) {
        s.connection_waiting = true;
        connection_waiters_.push_back(s.id);
      }
      return;
    }
    const std::uint64_t before = s.send.unacked();
    const std::size_t n = s.send.append(s.writer_bytes.first(room));
    account_send(s, before);
    // The span refers to the caller's memory, which may go away once the write completes, so it is
    // dropped first.
    s.writer_bytes = {};
    enqueue_send(s);
    s.writer.complete(n);
  }
}

// Must follow each change to a stream's send buffer, with the unacknowledged count from before it.
// With a total of 1000 and a stream going from 300 to 100, the total becomes 800. Waiting writers
// are woken only if the stream's count fell and the total is now under the connection's bound.
void ConnectionCore::account_send(Stream& s, std::uint64_t unacked_before) {
  send_unacked_total_ = send_unacked_total_ - unacked_before + s.send.unacked();
  if (connection_waiters_.empty() || s.send.unacked() >= unacked_before ||
      send_unacked_total_ >= settings_.connection_send_buffer) {
    return;
  }
  // The list is emptied before serving, because a writer that still finds no room puts itself back
  // on it.
  auto waiters = std::exchange(connection_waiters_, {});
  for (const std::int64_t id : waiters) {
    if (Stream* w = find(id)) {
      w->connection_waiting = false;
      serve_after_batch(*w);
    }
  }
}

// Until the peer's transport parameters are known there is nothing to reserve from, so the reserve
// is 0.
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

// Says how much connection credit a stream may use now, UINT64_MAX meaning no limit from the
// reserve. Take a reserve of 10, 50 unsent bytes and an open control stream: 60 credit left gives
// no limit, 40 left gives 30, and 10 left gives 0.
std::uint64_t ConnectionCore::credit_for(const Stream& s) {
  if (s.kind == SendKind::control) {
    return UINT64_MAX;
  }
  const std::uint64_t reserve = credit_reserve_now();
  const std::uint64_t left = ngtcp2_conn_get_max_data_left(conn_);
  if (left >= reserve + s.send.unsent()) {
    return UINT64_MAX;  // enough for everything this stream has: no need to look further
  }
  // The reserve matters only while a control stream can still send. This scan over the streams
  // comes after the cheaper tests.
  if (!control_open()) {
    return UINT64_MAX;
  }
  return left > reserve ? left - reserve : 0;
}

// Puts parked streams back in the send queue once credit exceeds the reserve or no control stream
// needs it. It requests no flush itself, unlike enqueue_send.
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

// Reopens both windows by what the application consumed; the flush carries the new limits to the
// peer. Zero bytes return early and cause no flush.
void ConnectionCore::return_credit(Stream& s, std::size_t n) {
  if (n == 0) {
    return;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// The order of the branches sets what a reader sees: a stop or reset beats buffered data, data
// comes before the end of the stream, and a connection error comes last, so data that arrived
// before the ending can still be read. If none applies, the read stays pending.
void ConnectionCore::serve_reader(Stream& s) {
  if (s.reader.done()) {
    return;
  }
  if (s.reader_filled > 0) {
    // Bytes already in the reader's buffer are its result, whatever happened after them.
    const std::size_t n = std::exchange(s.reader_filled, 0);
    return_credit(s, n);
    s.reader_buffer = {};
    s.reader.complete(n);
  } else if (s.recv_half == RecvHalf::stopped) {
    s.reader.complete(base::fail(quic_error(Errc::stream_closed, "stream stopped")));
  } else if (s.recv_half == RecvHalf::reset_recvd) {
    s.reader.complete(base::fail(quic_error(
        Errc::stream_reset, "stream reset by peer (code " + code_text(s.reset_code) + ")")));
  } else if (!s.recv.empty()) {
    const std::size_t n = s.recv.take(s.reader_buffer);
    return_credit(s, n);
    s.reader_buffer = {};
    s.reader.complete(n);
  } else if (s.fin_arrived()) {
    s.fin_read();
    s.reader_buffer = {};
    s.reader.complete(std::size_t{0});
    // This may free the stream, so s must not be used after it here.
    erase_if_done(s);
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

// With the unsent bytes dropped and accounted for, serve_writer fails a waiting write with the
// peer's stop code.
void ConnectionCore::peer_stopped(Stream& s) {
  s.stopped_by_peer();
  // Bytes ngtcp2 never saw go now; those in flight stay until acknowledged or closed.
  const std::uint64_t before = s.send.unacked();
  s.send.drop_unsent();
  account_send(s, before);
  serve_writer(s);
}

// Dropped bytes still count against the connection's window, so their credit goes back or other
// streams would slowly starve. The stream's own window is left alone, as no more of its data is
// wanted.
void ConnectionCore::discard_recv(Stream& s) {
  const std::size_t dropped = s.recv.clear();
  if (dropped > 0 && conn_ != nullptr && !ended()) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
    schedule_flush();
  }
}

// A second stop does nothing. A stream ngtcp2 has not opened yet is only marked, and
// open_peer_stream passes the stop on later. serve_reader then ends a waiting read.
void ConnectionCore::stop_reading(Stream& s, std::uint64_t code) {
  if (!s.stop_reading()) {
    return;
  }
  discard_recv(s);
  if (s.open() && !ended()) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
    schedule_flush();
  }
  serve_reader(s);
}

void ConnectionCore::request_fin(Stream& s) {
  if (s.request_fin()) {
    enqueue_send(s);
  }
}

// Unaccepted streams have no handles yet but still wait in the accept queue, so they are kept.
// After this call the reference may dangle, which is why callers make it their last step.
void ConnectionCore::erase_if_done(Stream& s) {
  if (s.send_handle || s.recv_handle || !s.accepted) {
    return;
  }
  if (s.life != StreamLife::closed) {
    return;
  }
  streams_.erase(s.id);
}

// Dropping the send handle ends the stream with a FIN, as finish() would, so bytes already
// accepted are still sent.
void ConnectionCore::release_send(std::int64_t id) {
  asio::post(strand_, [self = shared_from_this(), id] {
    Stream* s = self->find(id);
    if (s == nullptr) {
      return;
    }
    s->send_handle = false;
    if (!self->ended()) {
      self->request_fin(*s);
    }
    self->erase_if_done(*s);
  });
}

void ConnectionCore::release_recv(std::int64_t id) {
  asio::post(strand_, [self = shared_from_this(), id] {
    Stream* s = self->find(id);
    if (s == nullptr) {
      return;
    }
    s->recv_handle = false;
    // If the FIN has arrived there is nothing to ask the peer to stop; the unread bytes are
    // dropped and their connection credit returned. Otherwise the peer is asked to stop, with code
    // 0.
    if (s->fin_arrived()) {
      s->fin_read();
      self->discard_recv(*s);
    } else if (!self->ended()) {
      self->stop_reading(*s, 0);
    }
    self->erase_if_done(*s);
  });
}

}  // namespace pelmor::quic::detail
