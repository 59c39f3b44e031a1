#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelmor::quic {

// Transport settings shared by the server and the client role. The defaults are the values the
// sender runs with, apart from for_sending()'s; tests pass shorter times and smaller windows.
struct TransportSettings {
  static constexpr std::chrono::nanoseconds kIdleTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds kKeepAlive = std::chrono::seconds(5);
  // No path MTU discovery: every datagram stays at the initial QUIC size.
  static constexpr std::size_t kMaxUdpPayload = 1200;
  static constexpr std::uint64_t kMaxPeerBidiStreams = 100;
  static constexpr std::uint64_t kMaxPeerUniStreams = 100;
  // Advertised so that browsers see QUIC datagram support (WebTransport needs it).
  static constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
  static constexpr std::uint64_t kStreamReceiveWindow = 4u << 20;
  static constexpr std::uint64_t kConnectionReceiveWindow = 16u << 20;
  static constexpr std::size_t kStreamSendBuffer = 4u << 20;
  static constexpr std::size_t kConnectionSendBuffer = 16u << 20;
  static constexpr std::uint64_t kConnectionCreditReserve = 16u << 10;
  // Server: once this many handshakes are pending, a new attempt first proves its address with
  // a Retry round trip; below it, attempts pay nothing extra.
  static constexpr std::size_t kRetryThreshold = 64;
  // Server: beyond this many pending handshakes, new attempts are dropped unanswered.
  static constexpr std::size_t kMaxPendingHandshakes = 512;
  static constexpr std::chrono::nanoseconds kRetryTokenLifetime = std::chrono::seconds(10);
  // Server: stateless resets sent per second, at most.
  static constexpr std::size_t kStatelessResetsPerSecond = 100;
  // ngtcp2's own: every second acknowledgement-eliciting packet is acknowledged at once.
  static constexpr std::size_t kAckThreshold = 2;

  // An endpoint that mostly sends (the sender's door and uplink): the defaults, with each of
  // the peer's few acknowledgement-eliciting packets acknowledged at once.
  static TransportSettings for_sending() {
    TransportSettings settings;
    settings.ack_threshold = 1;
    return settings;
  }

  // The connection ends when nothing arrives for this long (the peer's value may be shorter).
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  // A PING goes out after this long without other traffic; zero turns keep-alive off.
  std::chrono::nanoseconds keep_alive = kKeepAlive;
  // Zero: no handshake limit of its own (the idle time-out still applies).
  std::chrono::nanoseconds handshake_timeout = std::chrono::nanoseconds::zero();
  std::size_t max_udp_payload = kMaxUdpPayload;
  // Acknowledgement-eliciting packets received that send the acknowledgement at once; fewer wait
  // for the acknowledgement delay (a timer). Two suits a receiver of bulk data; an endpoint that
  // mostly sends gets few such packets from its peer and saves the timer with one.
  std::size_t ack_threshold = kAckThreshold;
  std::uint64_t max_peer_bidi_streams = kMaxPeerBidiStreams;
  std::uint64_t max_peer_uni_streams = kMaxPeerUniStreams;
  std::uint64_t max_datagram_frame_size = kMaxDatagramFrameSize;
  // Flow-control credit we give the peer, per stream and for the whole connection.
  std::uint64_t stream_receive_window = kStreamReceiveWindow;
  std::uint64_t connection_receive_window = kConnectionReceiveWindow;
  // Bytes written to one stream and not yet acknowledged by the peer, at most. Paced streams
  // (the default kind, see SendKind) hold far less: about two of their largest writes unsent.
  std::size_t stream_send_buffer = kStreamSendBuffer;
  // The same over all streams of a connection.
  std::size_t connection_send_buffer = kConnectionSendBuffer;
  // Connection credit the other streams leave to control streams while one is open (at most
  // an eighth of the peer's initial connection window).
  std::uint64_t connection_credit_reserve = kConnectionCreditReserve;
  // Cost bounds of unvalidated attempts (server role); see the constants above.
  std::size_t retry_threshold = kRetryThreshold;
  std::size_t max_pending_handshakes = kMaxPendingHandshakes;
  std::chrono::nanoseconds retry_token_lifetime = kRetryTokenLifetime;
  std::size_t stateless_resets_per_second = kStatelessResetsPerSecond;
};

}  // namespace pelmor::quic
