#pragma once

#include <span>
#include <string_view>

#include "quic/tls_context.hpp"

namespace pelmor::transport {

// A server-certificate check that accepts every chain for every name, for relays that have no
// certificate a public authority signed (--relay-insecure). GnuTLS still checks that the
// server's handshake signature matches the certificate it presented.
class SkipServerVerify final : public quic::CertificateVerifier {
 public:
  [[nodiscard]] std::string_view name() const override { return "SkipServerVerify"; }
  [[nodiscard]] base::Result<void> verify(std::span<const quic::Der> /*chain*/,
                                          std::string_view /*server_name*/) const override {
    return {};
  }
};

}  // namespace pelmor::transport
