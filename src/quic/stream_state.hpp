#pragma once
// One stream's state inside a connection core: its send and receive buffers, where each half
// stands, and the handle operations waiting on it. Owned by the core and touched only on the
// connection's strand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "quic/pending_op.hpp"
#include "quic/send_limits.hpp"
#include "quic/stream_buffers.hpp"

namespace pelmor::quic::detail {

// One stream's state, kept while ngtcp2 or a handle still needs it.
struct StreamState {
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

}  // namespace pelmor::quic::detail
