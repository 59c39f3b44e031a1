#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pelmor::quic::detail {

// Stateless resets for short-header packets of connections this endpoint does not know (lost
// after a restart or forgotten): the peer learns at once that the connection is gone instead
// of waiting for its idle time-out. The token is derived from the endpoint's reset secret and
// the packet's connection ID, as announced for every ID we issue. No amplification: a reset is
// always shorter than the packet it answers, and at most `per_second` go out each second. Not
// thread safe (the endpoint uses it on its strand).
class StatelessResets {
 public:
  StatelessResets(std::span<const std::uint8_t, 32> secret, std::size_t per_second);

  // Writes into `out` the reset answering `datagram` (whose destination ID is `dcid`); its
  // length, or 0 when none is due (packet too short to answer with a shorter one, or the
  // rate is used up). `now` is the endpoint's clock.
  std::size_t answer(std::span<const std::uint8_t> datagram, const ngtcp2_cid& dcid,
                     std::span<std::uint8_t> out, ngtcp2_tstamp now);

  // The shortest packet that earns a reset, and the longest reset sent.
  static constexpr std::size_t kShortestAnswered =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  static constexpr std::size_t kLongestReset = 43;

 private:
  std::array<std::uint8_t, 32> secret_{};
  double per_second_;
  double allowance_;  // resets that may go out now (a token bucket one second deep)
  std::optional<ngtcp2_tstamp> refilled_;  // the first answer starts the clock
};

}  // namespace pelmor::quic::detail
