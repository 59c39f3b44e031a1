#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace pelmor::quic::detail {

// Address validation with Retry packets: a client that answers a Retry with its token proves
// it receives at the address it sends from. Tokens are sealed with a key of this object's own,
// bound to the client's address and the connection IDs, and expire after `lifetime`. Keeps no
// state per client; not thread safe (the endpoint uses it on its strand).
class RetryTokens {
 public:
  explicit RetryTokens(std::chrono::nanoseconds lifetime);

  // Writes into `out` a Retry answering the Initial `hd` from `from`; the packet's length, or
  // 0 when none could be written. `now` (here and below) is the endpoint's clock.
  std::size_t write_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from,
                          std::span<std::uint8_t> out, ngtcp2_tstamp now);

  // The client's original destination connection ID when the Initial `hd` from `from` carries
  // a Retry token of ours that is still valid.
  [[nodiscard]] std::optional<ngtcp2_cid> validate(const ngtcp2_pkt_hd& hd,
                                                   const asio::ip::udp::endpoint& from,
                                                   ngtcp2_tstamp now) const;

  // Writes into `out` a CONNECTION_CLOSE (INVALID_TOKEN) for the Initial `hd`, the answer to
  // a Retry token that does not validate; the length, or 0.
  static std::size_t write_invalid_token_close(const ngtcp2_pkt_hd& hd,
                                               std::span<std::uint8_t> out);

  // Whether an Initial's token is one of the Retry kind (whoever made it).
  static bool is_retry_token(const ngtcp2_pkt_hd& hd);

 private:
  std::array<std::uint8_t, 32> secret_{};
  std::chrono::nanoseconds lifetime_;
};

}  // namespace pelmor::quic::detail
