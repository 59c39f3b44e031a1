#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "quic/clock.hpp"
#include "quic/connection.hpp"
#include "quic/connection_id.hpp"
#include "quic/pending_op.hpp"
#include "quic/send_limits.hpp"
#include "quic/stream.hpp"
#include "quic/stream_buffers.hpp"
#include "quic/stream_state.hpp"
#include "quic/tls_context.hpp"
#include "quic/transport_settings.hpp"

namespace pelmor::quic {
struct TlsNative;
}  // namespace pelmor::quic

namespace pelmor::quic::detail {

class EndpointCore;
class ConnectionCore;

// Keeps a connection open while any Connection / SendStream / RecvStream handle holds it; its
// destruction closes the connection (code 0, no reason).
class ConnectionAnchor {
 public:
  explicit ConnectionAnchor(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~ConnectionAnchor();
  ConnectionAnchor(const ConnectionAnchor&) = delete;
  ConnectionAnchor& operator=(const ConnectionAnchor&) = delete;
  [[nodiscard]] ConnectionCore& core() const { return *core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

using Anchor = std::shared_ptr<ConnectionAnchor>;

// Where a connection stands. Closing and draining follow RFC 9000 §10.2 (ngtcp2's examples name
// them the closing and draining periods); finished is forgotten by the endpoint.
enum class Phase {
  handshake,    // until ngtcp2 reports the handshake complete
  established,  // the handshake completed
  closing,      // our CONNECTION_CLOSE went out; each packet is answered with it for 3 PTO
  draining,     // the peer closed (or reset) the connection; nothing is sent for 3 PTO
  finished,     // forgotten: no routes, no timer, no buffered bytes
};

// The phase changes a connection goes through: forward only, closing and draining only from a
// live connection, and finished from anywhere but itself.
constexpr bool phase_change_allowed(Phase from, Phase to) {
  switch (to) {
    case Phase::handshake:
      return false;
    case Phase::established:
      return from == Phase::handshake;
    case Phase::closing:
    case Phase::draining:
      return from == Phase::handshake || from == Phase::established;
    case Phase::finished:
      return from != Phase::finished;
  }
  return false;
}

// Who sends what a request for a flush (schedule_flush) asks for, by what runs on the strand.
enum class FlushDuty : std::uint8_t {
  none,      // nothing of ours runs: a request posts a flush to the strand
  holding,   // a handle's operation runs, nothing asked yet
  held,      // a handle's operation runs and was asked: its end flushes at once or posts one
  deferred,  // the running handler ends with a flush (a datagram batch, a timer expiry)
  flushing,  // flush() runs: a request posts a flush, since serving it here would nest
  expiring,  // flush() handles the expiry an outer flush found past: the next one arms the timer
};

// One QUIC connection: the ngtcp2 connection, its GnuTLS session, its timer and its streams.
// Everything except deliver() and the const getters runs on the connection's strand. Its
// member functions are defined by concern: connection_core.cpp (construction, shared pieces),
// connection_setup.cpp, connection_callbacks.cpp, connection_io.cpp, connection_ending.cpp,
// connection_streams.cpp and connection_ops.cpp.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  ConnectionCore(std::shared_ptr<EndpointCore> endpoint, const asio::ip::udp::endpoint& remote,
                 std::shared_ptr<const ServerTlsContext> server_tls,
                 std::shared_ptr<const ClientTlsContext> client_tls);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Server role, before the first datagram: the client proved its address with a Retry token
  // that carried the ID of its first Initial.
  void set_retry_validated(const ngtcp2_cid& original_dcid) {
    retry_original_dcid_ = original_dcid;
  }

  // Client role: creates the ngtcp2 connection and TLS session and sends the first flight.
  // Called once, before the connection is visible to anyone else.
  base::Result<void> start_client(const std::string& server_name);

  // Endpoint side (any thread): queues one datagram for this connection; true when the queue
  // was idle, and the caller must then call process_delivered() once it has queued the batch.
  bool deliver(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  // Processes the queued datagrams on the strand: inline on this thread when the strand is
  // idle and `inline_if_idle`, else on another thread of the pool.
  void process_delivered(bool inline_if_idle);
  // Any thread: the last flush left bytes waiting (for the congestion window, pacing or the
  // send quantum), so the next acknowledgements will let a full send quantum go.
  [[nodiscard]] bool backlogged() const { return backlogged_.load(std::memory_order_relaxed); }
  // The endpoint's sink can take packets again.
  void on_writable();
  // Endpoint side (any thread): the timer's `expiry` passed; serves it on the strand unless
  // the timer did or the connection re-armed it meanwhile: inline on this thread when the
  // strand is idle and `inline_if_idle`, else on another thread of the pool.
  void wake(ngtcp2_tstamp expiry, bool inline_if_idle);
  // Endpoint side: the endpoint is closing; close now with the application `code` and `reason`
  // and skip the drain. `sent` is let go once the close packet went to the socket.
  void close_for_endpoint(std::uint64_t code, std::string reason, std::shared_ptr<void> sent);

  // Handle operations (any thread; the work hops to the strand).
  asio::awaitable<base::Result<Connection>> wait_established(Anchor anchor);
  asio::awaitable<base::Result<BiStream>> open_bi(Anchor anchor);
  asio::awaitable<base::Result<SendStream>> open_uni(Anchor anchor);
  asio::awaitable<base::Result<BiStream>> accept_bi(Anchor anchor);
  asio::awaitable<base::Result<RecvStream>> accept_uni(Anchor anchor);
  asio::awaitable<base::Error> closed();
  void close(std::uint64_t code, std::string reason);

  asio::awaitable<base::Result<std::size_t>> write_some(std::int64_t id,
                                                        std::span<const std::uint8_t> bytes);
  // The handle's finish: the FIN goes after the bytes written so far (request_fin).
  asio::awaitable<base::Result<void>> finish(std::int64_t id);
  asio::awaitable<base::Result<void>> reset(std::int64_t id, std::uint64_t code);
  asio::awaitable<base::Result<std::size_t>> read_some(std::int64_t id,
                                                       std::span<std::uint8_t> buffer);
  asio::awaitable<base::Result<void>> stop(std::int64_t id, std::uint64_t code);
  asio::awaitable<base::Result<void>> set_send_kind(std::int64_t id, SendKind kind);
  asio::awaitable<base::Result<SendStream::Buffered>> buffered(std::int64_t id);
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id);
  void release_handles();

  [[nodiscard]] asio::ip::udp::endpoint remote_endpoint() const { return remote_; }
  [[nodiscard]] const Strand& strand() const { return strand_; }
  [[nodiscard]] std::string alpn() const;
  [[nodiscard]] std::vector<Der> peer_certificate_chain() const;

  // TLS glue (called by GnuTLS / ngtcp2 callbacks).
  [[nodiscard]] ngtcp2_conn* ngtcp2() const { return conn_; }
  int verify_server_certificate();

 private:
  using Stream = StreamState;
  struct Inbox {
    std::vector<std::uint8_t> bytes;
    struct Entry {
      std::size_t offset;
      std::size_t length;
      asio::ip::udp::endpoint from;
    };
    std::vector<Entry> entries;
  };

  // ngtcp2 callbacks (connection_callbacks.cpp).
  static ngtcp2_callbacks callbacks(bool server);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_crypto_data(ngtcp2_conn*, ngtcp2_encryption_level, std::uint64_t,
                                 const std::uint8_t*, std::size_t, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t len, void* user, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user, void*);
  static int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                       void*);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t len, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  // Set-up (connection_setup.cpp).
  base::Result<void> init_server(std::span<const std::uint8_t> first_datagram);
  // What both roles do once the ngtcp2 connection and TLS session exist: the keep-alive, and
  // the route for our first connection ID.
  void finish_start(const ngtcp2_cid& scid);
  // The session set-up both roles share: our priority, the QUIC glue, credentials and ALPN.
  base::Result<void> start_tls_session(unsigned role, const TlsNative& native, unsigned alpn_flags);
  base::Result<void> init_tls_server();
  base::Result<void> init_tls_client(const std::string& server_name);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  void set_path(const asio::ip::udp::endpoint& remote);

  // Datagrams in and out, the timer (connection_io.cpp).
  void process_inbox();
  void handle_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  void schedule_flush();
  // Runs a handle's operation `work` and flushes at its end when `work` returned true (it left
  // a packet's worth, or a FIN, to send); otherwise the flush requests it made are posted as
  // one, so that small writes following at once join them.
  template <class Work>
  void operate(Work&& work);
  void flush();
  // flush() without its duty bookkeeping.
  void flush_packets();
  // Finds send halves the peer stopped (see the definition) and fails their writers.
  void probe_stopped_streams(ngtcp2_tstamp ts);
  bool send_packets();
  void arm_timer();
  // The timer (or the endpoint's wake) found `expiry` due: serves it if it is still the one
  // armed.
  void serve_expiry(ngtcp2_tstamp expiry);
  void on_timer();

  // Ending (connection_ending.cpp): `record_end` keeps the first error and fails every waiter
  // with it; the closing period sends CONNECTION_CLOSE and waits 3 PTO; the draining period only
  // waits; `forget` finishes the connection and lets the endpoint drop it. Each calls
  // record_end first, so the error is known before the phase changes.
  void record_end(const base::Error& error);
  void start_closing_period(const ngtcp2_ccerr& ccerr, const base::Error& error);
  void close_with_liberr(int liberr, const base::Error& error);
  void start_draining_period(const base::Error& error);
  void forget(const base::Error& error);
  void set_phase(Phase next);
  // Nothing more is read or written: closing, draining or finished.
  [[nodiscard]] bool closing_or_gone() const { return phase_ >= Phase::closing; }
  void send_close_packet();
  base::Error peer_close_error() const;
  base::Error handshake_error(int liberr) const;
  [[nodiscard]] bool ended() const { return end_error_.has_value(); }
  base::Error ended_error() const { return *end_error_; }

  // Streams (connection_streams.cpp; find and gone_stream_error in connection_core.cpp).
  Stream* find(std::int64_t id);
  // Why an operation on a stream that is no longer known fails: the connection's end, or the
  // stream's own close.
  [[nodiscard]] base::Error gone_stream_error() const;
  Stream& add_stream(std::int64_t id, StreamLife life, SendHalf send, RecvHalf recv);
  [[nodiscard]] bool is_local(std::int64_t id) const;
  void open_peer_stream(std::int64_t id);
  void try_open(bool bidi);
  void serve_accepts(bool bidi);
  void enqueue_send(Stream& s);
  void serve_writer(Stream& s);
  // Keeps the connection's total of unacknowledged bytes after `s.send` changed from
  // `unacked_before`; wakes writers held by the total once there is room.
  void account_send(Stream& s, std::uint64_t unacked_before);
  // New bytes of `s` that the connection credit lets go now, keeping the control streams'
  // share; UINT64_MAX when nothing is kept back.
  std::uint64_t credit_for(const Stream& s);
  [[nodiscard]] bool control_open() const;
  // The connection credit kept for control streams (see TransportSettings).
  [[nodiscard]] std::uint64_t credit_reserve_now() const;
  // Requeues streams that waited for connection credit, once there is some beyond the share.
  void unpark_streams();
  // Serves the stream's reader and writer now, or after the datagram batch being processed.
  void serve_after_batch(Stream& s);
  void serve_ready();
  void serve_reader(Stream& s);
  // Gives the peer back credit for `n` bytes the application read.
  void return_credit(Stream& s, std::size_t n);
  void discard_recv(Stream& s);
  void fail_stream(Stream& s, const base::Error& error);
  // The peer stopped the send half: drops the unsent bytes and fails the writer.
  void peer_stopped(Stream& s);
  // Forgets the stream once ngtcp2 closed it and neither handle nor accept queue refers to it.
  void erase_if_done(Stream& s);
  // Sends STOP_SENDING (when the half still receives) and drops what was not read.
  void stop_reading(Stream& s, std::uint64_t code);
  // Queues the FIN after the bytes written so far.
  void request_fin(Stream& s);

  // Handle operations' helpers (connection_ops.cpp).
  void announce();
  void complete_handshake_waiters();
  std::move_only_function<void()> dropping_cancelled_waiters();

  // Debug builds: checks what the core keeps true between strand handlers (the send queue and
  // the waiting lists agree with the streams' flags, the unacknowledged total is the sum over
  // streams, the phase agrees with the end error and the routes). Empty under NDEBUG.
  void check_invariants() const;

  std::shared_ptr<EndpointCore> endpoint_;
  Strand strand_;
  TransportSettings settings_;
  std::shared_ptr<const ServerTlsContext> server_tls_;
  std::shared_ptr<const ClientTlsContext> client_tls_;
  const bool server_;
  std::string server_name_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::ip::udp::endpoint remote_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  ngtcp2_path path_{};

  std::unique_ptr<Timer> timer_;  // on the endpoint's clock
  // Written on the strand; the endpoint's wakes read it to skip expiries no longer armed.
  std::atomic<ngtcp2_tstamp> armed_expiry_{UINT64_MAX};
  // Written at the end of each flush on the strand: the send queue still held streams. The
  // endpoint reads it, off the strand, to choose where the connection's next batch runs.
  std::atomic<bool> backlogged_{false};
  FlushDuty flush_duty_ = FlushDuty::none;
  bool flush_scheduled_ = false;  // a posted flush has yet to run
  // Packets arrived since the last probe for streams the peer stopped.
  bool probe_stops_ = false;

  std::mutex inbox_mutex_;
  Inbox inbox_;
  Inbox inbox_spare_;
  bool inbox_scheduled_ = false;
  bool in_batch_ = false;  // processing received datagrams
  std::vector<std::int64_t> ready_;
  std::vector<std::int64_t> ready_spare_;

  // Outgoing packets of one flush, in fixed slots of max_udp_payload bytes.
  std::vector<std::uint8_t> tx_buffer_;
  std::vector<std::size_t> tx_lengths_;
  std::size_t tx_next_ = 0;        // first packet not yet handed to the sink
  std::size_t tx_used_ = 0;        // bytes of tx_buffer_ holding packets
  std::size_t tx_sent_bytes_ = 0;  // bytes of tx_buffer_ already handed to the sink
  bool waiting_writable_ = false;

  std::unordered_map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::deque<std::int64_t> send_queue_;
  // Bytes written and not yet acknowledged, over every stream.
  std::uint64_t send_unacked_total_ = 0;
  // Streams whose writer waits for the connection's total to go down.
  std::vector<std::int64_t> connection_waiters_;
  // Streams with bytes to send that wait for connection credit beyond the control share.
  std::vector<std::int64_t> credit_parked_;
  std::deque<std::int64_t> accept_queue_[2];  // [0] uni, [1] bidi
  std::int64_t next_peer_stream_[2] = {0, 0};
  struct Waiter {
    Anchor anchor;
    PendingOp<base::Result<BiStream>> bi;
    PendingOp<base::Result<SendStream>> send;
    PendingOp<base::Result<RecvStream>> recv;
  };
  std::deque<Waiter> open_waiters_[2];
  std::deque<Waiter> accept_waiters_[2];
  std::deque<std::pair<Anchor, PendingOp<base::Result<Connection>>>> handshake_waiters_;
  std::vector<PendingOp<base::Error>> closed_waiters_;

  std::optional<ngtcp2_cid> retry_original_dcid_;
  bool reset_by_peer_ = false;  // the peer answered with a stateless reset
  bool got_crypto_ = false;
  bool announced_ = false;
  bool handles_released_ = false;
  Phase phase_ = Phase::handshake;
  // The first error the connection ended with; set before the phase leaves established.
  std::optional<base::Error> end_error_;
  std::optional<base::Error> verify_error_;
  std::vector<std::uint8_t> close_packet_;
  std::vector<ConnectionId> routes_;

  mutable std::mutex info_mutex_;
  std::string alpn_;
  std::vector<Der> peer_chain_;
};

}  // namespace pelmor::quic::detail
