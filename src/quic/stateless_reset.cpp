/*
 * Builds a stateless reset for a datagram, limited by a token bucket that starts full and is
 * refilled from the time between calls. Size checks come first, then the bucket, then the token
 * and packet; only a reset actually written is charged.
 */
#include "quic/stateless_reset.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

namespace pelmor::quic::detail {

StatelessResets::StatelessResets(std::span<const std::uint8_t, 32> secret, std::size_t per_second)
    : per_second_(static_cast<double>(per_second)), allowance_(static_cast<double>(per_second)) {
  std::copy(secret.begin(), secret.end(), secret_.begin());
}

std::size_t StatelessResets::answer(std::span<const std::uint8_t> datagram, const ngtcp2_cid& dcid,
                                    std::span<std::uint8_t> out, ngtcp2_tstamp now) {
  if (datagram.size() < kShortestAnswered || out.size() < kLongestReset) {
    return 0;
  }
  // A first call, or a clock that has not advanced, adds nothing. At 10 per second, 50 ms adds
  // 0.5, and the cap below keeps idle time from saving up more than 10.
  const double elapsed =
      refilled_ && now > *refilled_ ? static_cast<double>(now - *refilled_) / 1e9 : 0.0;
  refilled_ = now;
  allowance_ = std::min(per_second_, allowance_ + std::max(elapsed, 0.0) * per_second_);
  if (allowance_ < 1.0) {
    return 0;
  }
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &dcid) !=
      0) {
    return 0;
  }
  // One byte shorter than the packet answered, so two endpoints cannot keep resetting each
  // other; the random part makes it look like any short-header packet.
  const std::size_t length = std::min(datagram.size() - 1, kLongestReset);
  std::uint8_t random[kLongestReset];
  // A 30-byte datagram gets 29 bytes, a 1200-byte one 43. The kShortestAnswered check keeps this
  // subtraction from wrapping.
  const std::size_t random_length = length - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, random, random_length);
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(out.data(), length, token, random, random_length);
  if (n <= 0) {
    return 0;
  }
  allowance_ -= 1.0;
  return static_cast<std::size_t>(n);
}

}  // namespace pelmor::quic::detail
