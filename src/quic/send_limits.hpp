#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmor::quic {

// How a stream's writes share the connection. Set per stream (SendStream::set_send_kind).
enum class SendKind {
  // The default, for a stream of messages such as pictures: a writer waits once about two of
  // the stream's largest writes are written and not yet sent, so a slow reader gets fewer
  // messages rather than a queue of old ones. Bytes in flight stay bounded by congestion
  // control. It never takes the connection credit kept for control streams.
  paced,
  // A bulk transfer: up to TransportSettings::stream_send_buffer bytes written and not yet
  // acknowledged, however much of it is unsent.
  bulk,
  // Small messages that must get through (a heartbeat): paced, and may use the connection
  // credit the other streams leave to it.
  control,
};

namespace detail {

// What one stream and its connection hold when a writer asks for room.
struct SendState {
  SendKind kind = SendKind::paced;
  std::uint64_t unsent = 0;   // written, not yet handed to the transport
  std::uint64_t unacked = 0;  // written, not yet acknowledged (includes unsent)
  std::size_t largest_write = 0;
  std::uint64_t connection_unacked = 0;  // the same over every stream of the connection
};

struct SendBounds {
  std::size_t stream_send_buffer = 0;      // per stream, unacknowledged bytes
  std::size_t connection_send_buffer = 0;  // per connection, unacknowledged bytes
};

// Bytes a waiting writer of `want` bytes may add now; 0 means it goes on waiting. A writer
// resumes only once a good share of its bound is free (or all it wants fits), not for every
// byte that leaves: fewer, larger appends and wake-ups.
std::size_t write_room(const SendState& state, const SendBounds& bounds, std::size_t want);

// True when the connection's total is what holds the writer back.
bool held_by_connection(const SendState& state, const SendBounds& bounds);

// The unsent bytes a paced stream may hold: about two of its largest writes.
constexpr std::uint64_t paced_unsent_bound(std::size_t largest_write) {
  return 2 * static_cast<std::uint64_t>(largest_write);
}

// Connection credit (peer's MAX_DATA left) that streams other than control ones leave
// unused while a control stream is open: `configured`, but never more than an eighth of what
// the peer granted at the start, so a peer's small window is not all kept back.
constexpr std::uint64_t credit_reserve(std::uint64_t configured, std::uint64_t initial_max_data) {
  return configured < initial_max_data / 8 ? configured : initial_max_data / 8;
}

}  // namespace detail
}  // namespace pelmor::quic
