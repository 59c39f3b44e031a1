#pragma once

#include <string>
#include <vector>

#include "quic/tls_context.hpp"

namespace pelmor::quic::testing {

// A certificate chain and its PKCS#8 key, made with GnuTLS for the tests.
struct TestIdentity {
  std::vector<Der> chain;
  Der key;
  std::string issuer_pem;  // the CA that signed the leaf (PEM), empty when self-signed
};

// A self-signed ECDSA P-256 certificate for "localhost" and 127.0.0.1.
TestIdentity self_signed_identity();
// A leaf for `dns_name` signed by a fresh test CA (returned as issuer_pem).
TestIdentity ca_signed_identity(const std::string& dns_name);

}  // namespace pelmor::quic::testing
