#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelmor::quic {

// Raw bytes of one DER certificate, leaf first when part of a chain.
using Der = std::vector<std::uint8_t>;

// The TLS priority every context uses: TLS 1.3 only, GnuTLS's normal suites, groups and
// signature schemes unchanged. QUIC forbids the TLS 1.3 middlebox compatibility mode, so it is
// switched off as well (this narrows nothing else).
inline constexpr std::string_view kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Server side: one certificate chain and key served for every server name, a mandatory ALPN
// list (a client offering none of it fails in the handshake), no client authentication.
// Built once, immutable, shared by every connection of the endpoints that use it.
class ServerTlsContext {
 public:
  // `chain`: DER certificates, leaf first; `pkcs8_key`: the leaf's private key as unencrypted
  // PKCS#8 DER; `alpn`: protocols in order of preference (at least one, each 1..255 bytes).
  // Errors carry GnuTLS's own text under a short context ("loading certificate", ...).
  static base::Result<std::shared_ptr<const ServerTlsContext>> create(
      std::vector<Der> chain, Der pkcs8_key, std::vector<std::string> alpn);

  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  [[nodiscard]] const std::vector<std::string>& alpn() const { return alpn_; }
  [[nodiscard]] const std::vector<Der>& chain() const { return chain_; }

  // GnuTLS objects, for the per-connection session set-up in this layer.
  struct Native;
  [[nodiscard]] const Native& native() const { return *native_; }

 private:
  ServerTlsContext() = default;
  std::vector<Der> chain_;
  std::vector<std::string> alpn_;
  std::unique_ptr<Native> native_;
};

// A check of the server's certificate chain, replacing the built-in one (for example one that
// accepts everything, for relays without a public certificate). Called during the handshake,
// on the connection's strand; must not block. The TLS 1.3 handshake signature is still checked
// by GnuTLS against the presented leaf certificate.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // A name for diagnostics.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // `chain`: the DER certificates the server presented, leaf first (may be empty).
  // Success accepts the server; an error fails the handshake with that error as its cause.
  [[nodiscard]] virtual base::Result<void> verify(std::span<const Der> chain,
                                                  std::string_view server_name) const = 0;
};

// Client side: a mandatory ALPN list and the server verification, no client certificate.
class ClientTlsContext {
 public:
  // Verifies the server's chain against the PEM root bundle (for example
  // base::public_roots_pem()) and the server name given to Endpoint::connect.
  static base::Result<std::shared_ptr<const ClientTlsContext>> with_roots(
      std::vector<std::string> alpn, std::string_view roots_pem);
  // Leaves the verification of the chain to `verifier`.
  static base::Result<std::shared_ptr<const ClientTlsContext>> with_verifier(
      std::vector<std::string> alpn, std::shared_ptr<const CertificateVerifier> verifier);

  ~ClientTlsContext();
  ClientTlsContext(const ClientTlsContext&) = delete;
  ClientTlsContext& operator=(const ClientTlsContext&) = delete;

  [[nodiscard]] const std::vector<std::string>& alpn() const { return alpn_; }
  // Null when the chain is verified against roots.
  [[nodiscard]] const CertificateVerifier* verifier() const { return verifier_.get(); }

  struct Native;
  [[nodiscard]] const Native& native() const { return *native_; }

 private:
  ClientTlsContext() = default;
  std::vector<std::string> alpn_;
  std::shared_ptr<const CertificateVerifier> verifier_;
  std::unique_ptr<Native> native_;
};

}  // namespace pelmor::quic
