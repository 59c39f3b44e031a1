#pragma once
// One stream's state inside a connection core: its send and receive buffers, where each half
// stands in RFC 9000's stream state machines, and the handle operations waiting on it.
// Owned by the core and touched only on the connection's strand.
// Keeps: each half moves only through the event functions below, which check in Debug builds
// that the move is one the state machine allows; a stopped or reset half never moves again.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "quic/pending_op.hpp"
#include "quic/send_limits.hpp"
#include "quic/stream_buffers.hpp"

namespace pelmor::quic::detail {

// Where the stream stands for ngtcp2. Its close stands for the RFC's terminal states of both
// halves (Data Recvd, Reset Recvd, Data Read, Reset Read): ngtcp2 tracks those acknowledgements.
enum class StreamLife {
  implicit,  // a peer stream opened only by a higher one of its kind; ngtcp2 has not seen it
  open,      // ngtcp2 knows it
  closed,    // ngtcp2 reported it closed
};

// The sending half (RFC 9000 §3.1).
enum class SendHalf {
  none,        // the stream has no sending half (a peer's unidirectional stream)
  send,        // Ready and Send: the buffer tells whether anything went out yet
  finishing,   // FIN requested: it goes out with the last unsent byte
  data_sent,   // Data Sent: the FIN was handed to ngtcp2
  reset_sent,  // Reset Sent: we reset the stream
  stopped,     // the peer's STOP_SENDING seen (ngtcp2 answers it with RESET_STREAM itself)
};

// The receiving half (RFC 9000 §3.2).
enum class RecvHalf {
  none,         // the stream has no receiving half (our own unidirectional stream)
  recv,         // Recv
  size_known,   // Size Known: the FIN arrived; bytes may still wait to be read
  data_read,    // Data Read: the application read the FIN (or let go of the half after it)
  reset_recvd,  // Reset Recvd: the peer reset the stream
  stopped,      // we sent STOP_SENDING: nothing more is read
};

// One stream's state, kept while ngtcp2 or a handle still needs it.
struct StreamState {
  std::int64_t id = 0;
  StreamLife life = StreamLife::implicit;
  SendHalf send_half = SendHalf::none;
  RecvHalf recv_half = RecvHalf::none;
  bool send_handle = false;
  bool recv_handle = false;
  bool accepted = false;  // handed to the application (peer streams)

  // Send side.
  SendBuffer send;
  std::optional<std::uint64_t> stop_code;
  bool queued = false;              // listed in the connection's send queue
  bool blocked = false;             // waits for the stream's flow control credit
  bool credit_parked = false;       // waits for connection credit beyond the control share
  bool connection_waiting = false;  // the writer waits for the connection's total
  SendKind kind = SendKind::paced;
  std::size_t largest_write = 0;
  PendingOp<base::Result<std::size_t>> writer;
  std::span<const std::uint8_t> writer_bytes;

  // Receive side.
  RecvBuffer recv;
  std::uint64_t reset_code = 0;
  PendingOp<base::Result<std::size_t>> reader;
  std::span<std::uint8_t> reader_buffer;
  std::size_t reader_filled = 0;  // bytes already copied into reader_buffer, not yet reported
  bool ready = false;             // listed to have its reader and writer served after a batch

  // ngtcp2 reported the stream (a peer stream's first frame arrived).
  void opened() {
    assert(life == StreamLife::implicit);
    life = StreamLife::open;
  }
  // ngtcp2 reported the stream closed.
  void closed() {
    assert(life != StreamLife::closed);
    life = StreamLife::closed;
  }
  [[nodiscard]] bool open() const { return life == StreamLife::open; }

  // The application asked for the FIN; true when that changed anything.
  bool request_fin() {
    if (send_half != SendHalf::send) {
      return false;  // finishing or finished already, reset, stopped, or nothing to finish
    }
    send_half = SendHalf::finishing;
    return true;
  }
  // The FIN went to ngtcp2 with the last byte.
  void fin_handed_out() {
    assert(send_half == SendHalf::finishing);
    send_half = SendHalf::data_sent;
  }
  // The application reset the stream; true when that changed anything. A half the peer stopped
  // is reset already (ngtcp2 answered the STOP_SENDING), so it stays stopped.
  bool reset_sending() {
    assert(send_half != SendHalf::none);
    if (!sending()) {
      return false;
    }
    send_half = SendHalf::reset_sent;
    return true;
  }
  // The peer's STOP_SENDING was seen.
  void stopped_by_peer() {
    assert(sending());
    send_half = SendHalf::stopped;
  }
  // Neither reset nor stopped: the half still sends, or sent its FIN.
  [[nodiscard]] bool sending() const {
    return send_half == SendHalf::send || send_half == SendHalf::finishing ||
           send_half == SendHalf::data_sent;
  }
  // The FIN was requested (and maybe sent).
  [[nodiscard]] bool fin_requested() const {
    return send_half == SendHalf::finishing || send_half == SendHalf::data_sent;
  }
  // The FIN was neither sent nor given up on: a STOP_SENDING may still arrive for the half.
  [[nodiscard]] bool fin_pending() const {
    return send_half == SendHalf::send || send_half == SendHalf::finishing;
  }

  // The FIN arrived (ngtcp2 reports it with the last bytes).
  void fin_received() {
    if (recv_half == RecvHalf::recv) {
      recv_half = RecvHalf::size_known;
    }
  }
  // The application read up to the FIN, or let go of the half after it arrived.
  void fin_read() {
    assert(fin_arrived());
    recv_half = RecvHalf::data_read;
  }
  // The peer reset the stream. A half we stopped stays stopped: its reader has been told so.
  void reset_received() {
    if (recv_half == RecvHalf::recv || recv_half == RecvHalf::size_known ||
        recv_half == RecvHalf::data_read) {
      recv_half = RecvHalf::reset_recvd;
    }
  }
  // The application stops reading; true when STOP_SENDING is to go out (not after the FIN was
  // read, a reset arrived or the half was stopped already).
  bool stop_reading() {
    assert(recv_half != RecvHalf::none);
    if (recv_half != RecvHalf::recv && recv_half != RecvHalf::size_known) {
      return false;
    }
    recv_half = RecvHalf::stopped;
    return true;
  }
  [[nodiscard]] bool fin_arrived() const {
    return recv_half == RecvHalf::size_known || recv_half == RecvHalf::data_read;
  }

  // Nothing more will be sent: no sending half, reset, stopped, or the stream closed.
  [[nodiscard]] bool send_finished() const {
    return send_half == SendHalf::none || send_half == SendHalf::reset_sent ||
           send_half == SendHalf::stopped || life == StreamLife::closed;
  }
  [[nodiscard]] bool wants_send() const {
    return open() && sending() && !blocked && !credit_parked &&
           (send.unsent() > 0 || send_half == SendHalf::finishing);
  }
};

}  // namespace pelmor::quic::detail
