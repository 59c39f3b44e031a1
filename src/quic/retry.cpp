/*
 * Answers an Initial with a Retry and later checks the token the client brings back. Nothing is
 * stored per client in between, because the address, IDs and time travel inside the sealed token.
 * write_retry and validate must therefore run on the same object, whose random key both seals and
 * opens tokens. validate yields the original ID; for a Retry token it refuses,
 * write_invalid_token_close builds the rejection.
 */
#include "quic/retry.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/connection_id.hpp"

namespace pelmor::quic::detail {
namespace {

const ngtcp2_sockaddr* address_of(const asio::ip::udp::endpoint& from) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
}

}  // namespace

RetryTokens::RetryTokens(std::chrono::nanoseconds lifetime) : lifetime_(lifetime) {
  gnutls_rnd(GNUTLS_RND_RANDOM, secret_.data(), secret_.size());
}

bool RetryTokens::is_retry_token(const ngtcp2_pkt_hd& hd) {
  // The length test must come first, as an empty token has no first byte. A match shows only the
  // kind; validate checks the seal.
  return hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::size_t RetryTokens::write_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from,
                                     std::span<std::uint8_t> out, ngtcp2_tstamp now) {
  // The client's next Initial goes to this new ID; the token carries its original one.
  std::uint8_t id[kConnectionIdLength];
  gnutls_rnd(GNUTLS_RND_NONCE, id, sizeof id);
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, id, sizeof id);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  // Sealing retry_scid in matters: the client's next Initial carries it as hd.dcid, which validate
  // passes to the check.
  const ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
      token, secret_.data(), secret_.size(), hd.version, address_of(from),
      static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &hd.dcid, now);
  if (token_len < 0) {
    return 0;
  }
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token, static_cast<std::size_t>(token_len));
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::optional<ngtcp2_cid> RetryTokens::validate(const ngtcp2_pkt_hd& hd,
                                                const asio::ip::udp::endpoint& from,
                                                ngtcp2_tstamp now) const {
  if (!is_retry_token(hd)) {
    return std::nullopt;
  }
  ngtcp2_cid original;
  // Fails for a token that is altered, expired, or used with another address, version or ID. With
  // a 10 s lifetime, one made at 5 s is refused at 16 s.
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token, hd.tokenlen, secret_.data(),
                                       secret_.size(), hd.version, address_of(from),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                       static_cast<ngtcp2_duration>(lifetime_.count()), now) != 0) {
    return std::nullopt;
  }
  return original;
}

std::size_t RetryTokens::write_invalid_token_close(const ngtcp2_pkt_hd& hd,
                                                   std::span<std::uint8_t> out) {
  // The client's source ID becomes the packet's destination, and hd.dcid its source.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace pelmor::quic::detail
