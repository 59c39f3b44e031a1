/*
 * Works out how many bytes a waiting writer may add: the smallest free room under the stream,
 * connection and (unless bulk) unsent bounds, capped at the request, or 0 until enough has
 * drained.
 */
#include "quic/send_limits.hpp"

#include <algorithm>

namespace pelmor::quic::detail {

namespace {

// Stops at 0, since the unsigned subtraction would wrap once `used` exceeds `bound`.
std::uint64_t free_under(std::uint64_t used, std::uint64_t bound) {
  return used < bound ? bound - used : 0;
}

}  // namespace

std::size_t write_room(const SendState& state, const SendBounds& bounds, std::size_t want) {
  std::uint64_t room = free_under(state.unacked, bounds.stream_send_buffer);
  // A resume threshold that follows the bound that limits the stream.
  std::uint64_t share = bounds.stream_send_buffer / 4;
  if (state.kind != SendKind::bulk) {
    const std::uint64_t unsent_bound = paced_unsent_bound(std::max(state.largest_write, want));
    room = std::min(room, free_under(state.unsent, unsent_bound));
    share = std::min(share, unsent_bound / 4);
  }
  const std::uint64_t connection_room =
      free_under(state.connection_unacked, bounds.connection_send_buffer);
  room = std::min(room, connection_room);
  share = std::min<std::uint64_t>(share, bounds.connection_send_buffer / 8);
  // With writes of 1000 the unsent bound is 2000 and the share at most 500: if that bound decides,
  // 1600 unsent leaves 400 and the writer waits, while 1500 lets 500 in.
  if (room == 0 || room < std::min<std::uint64_t>(want, std::max<std::uint64_t>(share, 1))) {
    return 0;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, want));
}

bool held_by_connection(const SendState& state, const SendBounds& bounds) {
  return free_under(state.connection_unacked, bounds.connection_send_buffer) <
         bounds.connection_send_buffer / 8;
}

}  // namespace pelmor::quic::detail
