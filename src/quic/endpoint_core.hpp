#pragma once

#include <sys/socket.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "quic/clock.hpp"
#include "quic/connection.hpp"
#include "quic/connection_core.hpp"
#include "quic/connection_id.hpp"
#include "quic/datagram_port.hpp"
#include "quic/packet_sink.hpp"
#include "quic/pending_op.hpp"
#include "quic/retry.hpp"
#include "quic/stateless_reset.hpp"
#include "quic/tls_context.hpp"
#include "quic/transport_settings.hpp"
#include "quic/udp_packet_sink.hpp"
#include "quic/wake_queue.hpp"

namespace pelmor::quic::detail {

// The network side of an endpoint: receives datagrams (in batches from its UDP socket, or one
// by one from a DatagramPort) and routes them to connections by destination connection ID;
// answers unknown versions; creates server connections for new Initials. Connections send
// through the endpoint's packet sink and run on its clock.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  EndpointCore(asio::any_io_executor executor, asio::ip::udp::socket socket,
               TransportSettings settings, std::shared_ptr<const ServerTlsContext> server_tls,
               std::shared_ptr<const ClientTlsContext> client_tls);
  // On `port` in place of a socket: its clock, its sink, datagrams it hands over.
  EndpointCore(asio::any_io_executor executor, std::shared_ptr<DatagramPort> port,
               TransportSettings settings, std::shared_ptr<const ServerTlsContext> server_tls,
               std::shared_ptr<const ClientTlsContext> client_tls);
  ~EndpointCore();

  void start();
  asio::awaitable<base::Result<Incoming>> accept();
  base::Result<Connecting> connect(const asio::ip::udp::endpoint& remote,
                                   const std::string& server_name);
  // The public handle is gone: stop accepting; the socket closes with the last connection.
  void release_handle();
  void close();
  // Closes every connection with the application `code` and `reason`; `sent` is let go once
  // every connection has sent its close packet. The endpoint stays open.
  void close_connections(std::uint64_t code, const std::string& reason,
                         const std::shared_ptr<void>& sent);

  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }
  [[nodiscard]] const TransportSettings& settings() const { return settings_; }
  [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const { return local_; }
  [[nodiscard]] Clock& clock() const { return *clock_; }
  [[nodiscard]] PacketSink& sink() const { return *sink_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  [[nodiscard]] bool is_v6() const { return local_.address().is_v6(); }

  // Connection side.
  void add_route(const ConnectionId& id, const std::shared_ptr<ConnectionCore>& conn);
  void remove_route(const ConnectionId& id);
  // A connection ended and removed its routes.
  void forget(const std::shared_ptr<ConnectionCore>& conn);
  // A server connection's handshake completed: it no longer counts as pending.
  void handshake_settled(const ConnectionCore* conn);
  // Server connections whose handshake has not completed yet.
  [[nodiscard]] std::size_t pending_handshakes();
  // A server connection's first Initial decrypted: hand it to accept().
  void announce(Anchor anchor);
  // `conn` armed its timer for `deadline`, which is near: work running on the endpoint before
  // then wakes it once the deadline passed (see WakeQueue).
  void wake_at(ngtcp2_tstamp deadline, std::weak_ptr<ConnectionCore> conn) {
    wakes_.add(deadline, std::move(conn));
  }
  // Wakes the connections whose near deadline passed (see ConnectionCore::wake). Any thread;
  // while one thread wakes connections, calls from the others (and from the connections it
  // runs) return at once.
  void wake_due(bool inline_if_idle);

 private:
  void receive_loop();
  void drain_socket();
  void receive_from_port(std::span<const std::uint8_t> datagram,
                         const asio::ip::udp::endpoint& from);
  void route(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  // A datagram for no known connection: a new attempt (returned), or an answer that keeps no
  // state (Retry, stateless reset), or nothing.
  std::shared_ptr<ConnectionCore> admit(std::span<const std::uint8_t> datagram,
                                        const asio::ip::udp::endpoint& from,
                                        const ngtcp2_version_cid& vc);
  // Client side: a short-header datagram for no known connection may be a stateless reset.
  void offer_as_reset(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  void send_to(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to);
  // Starts the connections that received datagrams in the last batch; the last one on this
  // thread if `run_last_here` and its strand is free.
  void hand_over_batch(bool run_last_here);
  void send_version_negotiation(std::span<const std::uint8_t> datagram,
                                const asio::ip::udp::endpoint& from);
  void fail_acceptors();
  void maybe_shutdown();

  asio::any_io_executor executor_;
  Strand strand_;
  // Exactly one of the two: an own UDP socket (with its sink and the steady clock), or a port.
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::shared_ptr<UdpPacketSink> udp_sink_;
  SteadyClock steady_clock_;
  std::shared_ptr<DatagramPort> port_;
  Clock* clock_ = nullptr;
  PacketSink* sink_ = nullptr;
  int fd_ = -1;
  asio::ip::udp::endpoint local_;
  TransportSettings settings_;
  std::shared_ptr<const ServerTlsContext> server_tls_;
  std::shared_ptr<const ClientTlsContext> client_tls_;
  std::array<std::uint8_t, 32> reset_secret_{};

  // Receive batch buffers (used on the strand only).
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kDatagramBuffer = 65536;
  std::vector<std::uint8_t> rx_buffers_;
  bool gro_ = false;  // the socket delivers received datagram trains whole
  std::vector<std::shared_ptr<ConnectionCore>> touched_;  // connections to start after a batch
  RetryTokens retry_tokens_;                              // strand only
  std::optional<StatelessResets> stateless_resets_;       // strand only
  WakeQueue wakes_;
  std::atomic<bool> waking_{false};

  std::mutex mutex_;  // guards everything below
  std::unordered_map<ConnectionId, std::shared_ptr<ConnectionCore>, ConnectionIdHash> routes_;
  std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> connections_;
  std::unordered_set<const ConnectionCore*> pending_;  // server handshakes not yet complete
  std::deque<Anchor> incoming_;
  std::deque<PendingOp<base::Result<Incoming>>> acceptors_;
  std::atomic<bool> accepting_{true};
  std::atomic<bool> closed_{false};
  std::atomic<bool> handle_released_{false};
  bool stopped_ = false;  // strand only
};

}  // namespace pelmor::quic::detail
