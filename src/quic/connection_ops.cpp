// The operations handles start: wait for the handshake, open and accept streams, write, finish,
// reset, read and stop, and the connection's closed() wait. Each hops to the strand through
// run_on(), checks the stream and connection state there and either completes at once or
// leaves a pending operation for the stream set or the ending to complete. A write that leaves
// a packet's worth to send, and a finish, flush at their end instead of posting a flush.
// Runs on the connection's strand (the awaitables may be started from any thread).
// Keeps: at most one pending write and one pending read per stream; a cancelled open, accept
// or handshake wait leaves its queue at once, so it holds no handle past its cancellation.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "quic/connection_core.hpp"
#include "quic/connection_helpers.hpp"
#include "quic/endpoint_core.hpp"

namespace pelmor::quic::detail {

// An operation runs as a strand handler of its own, or inside a task's own handler on the
// strand (see run_on); neither is inside a flush, a batch or an ngtcp2 call, so flushing at its
// end nests nothing. The flush completes waiting operations by posting (or, for the operation
// running now, by handing run_on its value), so no task runs inside it and a task that writes
// again comes back as a new operation, not deeper in the stack.
template <class Work>
void ConnectionCore::operate(Work&& work) {
  if (flush_duty_ != FlushDuty::none) {
    // Inside a handler of ours after all: its requests go the way that handler gives them.
    std::forward<Work>(work)();
    return;
  }
  flush_duty_ = FlushDuty::holding;
  const bool now = std::forward<Work>(work)();
  const bool asked = flush_duty_ == FlushDuty::held;
  flush_duty_ = FlushDuty::none;
  if (now) {
    flush();
    check_invariants();
  } else if (asked) {
    schedule_flush();
  }
}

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
        if (self->phase_ == Phase::established && !self->ended()) {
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
        self->operate([&] {
          Stream* s = self->find(id);
          if (s == nullptr) {
            op.complete(base::fail(self->gone_stream_error()));
            return false;
          }
          if (bytes.empty() && !self->ended() && s->send_half != SendHalf::stopped) {
            op.complete(std::size_t{0});
            return false;
          }
          if (!s->writer.done()) {
            op.complete(base::fail(quic_error(Errc::refused, "another write is pending")));
            return false;
          }
          s->writer = std::move(op);
          s->writer_bytes = bytes;
          s->largest_write = std::max(s->largest_write, bytes.size());
          const std::uint64_t unsent_before = s->send.unsent();
          self->serve_writer(*s);
          // Once the write left a full packet, it goes out now; less waits for the writes
          // that may follow at once.
          return s->send.unsent() > unsent_before && s->wants_send() &&
                 s->send.unsent() >= self->settings_.max_udp_payload;
        });
      });
}

asio::awaitable<base::Result<void>> ConnectionCore::finish(std::int64_t id) {
  return run_on<base::Result<void>>(
      strand_, [self = shared_from_this(), id](PendingOp<base::Result<void>> op) {
        self->operate([&] {
          Stream* s = self->find(id);
          if (self->ended()) {
            op.complete(base::fail(self->ended_error()));
          } else if (s == nullptr || s->send_half == SendHalf::reset_sent) {
            op.complete(base::fail(quic_error(Errc::stream_closed, "stream closed")));
          } else if (s->send_half == SendHalf::stopped) {
            op.complete(base::fail(stopped_error(s->stop_code)));
          } else {
            self->request_fin(*s);
            op.complete(base::Result<void>{});
            // Nothing more comes on the stream: its last bytes and FIN go now.
            return s->wants_send();
          }
          return false;
        });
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
        if (s->reset_sending()) {
          if (s->open()) {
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
          self->stop_reading(*s, code);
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

}  // namespace pelmor::quic::detail
