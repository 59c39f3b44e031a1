#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pelmor::transport {

// A TLS identity made for one run: a chain holding one self-signed certificate, its key, and
// the certificate hash that browsers pin.
struct Identity {
  // DER certificates, leaf first (exactly one here).
  std::vector<std::vector<std::uint8_t>> chain;
  // The certificate's private key, unencrypted PKCS#8 DER.
  std::vector<std::uint8_t> private_key_pkcs8;
  // Standard padded base64 of the SHA-256 digest of chain[0]: 44 characters.
  std::string certhash;
};

// The subject (and issuer) common name of every certificate made here.
inline constexpr std::string_view kSelfSignedCommonName = "pelmor self-signed";

// A new ECDSA P-256 key and a self-signed X.509 v3 certificate for `names` (IPv4/IPv6
// addresses become IP entries, anything else an ASCII DNS entry), valid from one hour before
// `now` until 13 days after it, with the subject alternative names as its only extension.
// A name that cannot be an entry fails under "building certificate params".
base::Result<Identity> self_signed(std::span<const std::string> names,
                                   std::chrono::system_clock::time_point now);
// The same, at the current time of the system clock.
base::Result<Identity> self_signed(std::span<const std::string> names);

// The certificate hash of a DER certificate: standard padded base64 of its SHA-256 digest.
base::Result<std::string> certificate_hash(std::span<const std::uint8_t> der);

}  // namespace pelmor::transport
