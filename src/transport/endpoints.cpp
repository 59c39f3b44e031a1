/*
 * Builds QUIC endpoints in two stages: first a TLS context, then an endpoint bound to a UDP
 * address. Before a context is built, the TLS priority, and for servers the certificate and key
 * too, are tried directly in GnuTLS and the trial objects discarded, so that a bad setting fails
 * with a message naming the step. Both server builders share server_tls and differ in their ALPN
 * and in how they bind a wildcard address. The uplink builders narrow client_endpoint to one ALPN
 * and an IPv4 address.
 */
#include "transport/endpoints.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <utility>

#include "base/public_roots.hpp"
#include "transport/gnutls_ptr.hpp"
#include "transport/skip_server_verify.hpp"

namespace pelmor::transport {
namespace {

struct PriorityDeleter {
  void operator()(gnutls_priority_st* priority) const { gnutls_priority_deinit(priority); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};

// Checks that the priority every TLS context of the QUIC layer uses is accepted by GnuTLS and
// enables TLS 1.3 and no other version.
base::Result<void> check_tls13_only() {
  // The copy gives gnutls_priority_init the null-terminated string it needs.
  const std::string text(quic::kTlsPriority);
  gnutls_priority_t raw = nullptr;
  const char* error_at = nullptr;
  if (int rc = gnutls_priority_init(&raw, text.c_str(), &error_at); rc < 0) {
    return base::fail(gnutls_error("priority \"" + text + "\"", rc));
  }
  std::unique_ptr<gnutls_priority_st, PriorityDeleter> priority(raw);
  const unsigned int* versions = nullptr;
  // The list belongs to the priority object, so it is read while `priority` is alive. The count is
  // tested first, so versions[0] is read only when there is exactly one entry; a priority enabling
  // TLS 1.2 and 1.3 gives a count of 2 and fails.
  const int count = gnutls_priority_protocol_list(priority.get(), &versions);
  if (count != 1 || versions[0] != GNUTLS_TLS1_3) {
    return base::fail("priority \"" + text + "\" does not enable exactly TLS 1.3");
  }
  return {};
}

// Loads the chain and key into GnuTLS credentials the way a server installs them, so that a
// certificate or key that cannot be loaded, or a key that is not the leaf's, is reported as
// such before the QUIC layer builds its own.
base::Result<void> check_single_certificate(const std::vector<quic::Der>& chain,
                                            const quic::Der& pkcs8_key) {
  if (chain.empty()) {
    return base::fail("no certificate given");
  }
  // Two parallel lists in chain order: the first owns the certificates, the second holds the same
  // pointers as the plain array GnuTLS takes.
  std::vector<CrtPtr> certificates;
  std::vector<gnutls_x509_crt_t> raw_certificates;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw); rc < 0) {
      return base::fail(gnutls_error("creating certificate", rc));
    }
    // Owned before the import, so that a certificate that fails to load is freed on the early
    // return.
    certificates.emplace_back(raw);
    raw_certificates.push_back(raw);
    // A datum's pointer is not const, hence the cast; the import only reads the bytes.
    const gnutls_datum_t der{const_cast<unsigned char*>(chain[i].data()),
                             static_cast<unsigned>(chain[i].size())};
    if (int rc = gnutls_x509_crt_import(raw, &der, GNUTLS_X509_FMT_DER); rc < 0) {
      // The index counts from 0, so a bad leaf is reported as "loading certificate 0".
      return base::fail(gnutls_error("loading certificate " + std::to_string(i), rc));
    }
  }
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) {
    return base::fail(gnutls_error("creating private key", rc));
  }
  X509KeyPtr key(raw_key);
  const gnutls_datum_t key_der{const_cast<unsigned char*>(pkcs8_key.data()),
                               static_cast<unsigned>(pkcs8_key.size())};
  // A null password with the plain flag means that the key must be unencrypted PKCS#8.
  if (int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return base::fail(gnutls_error("loading private key", rc));
  }
  gnutls_certificate_credentials_t raw_credentials = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw_credentials); rc < 0) {
    return base::fail(gnutls_error("creating credentials", rc));
  }
  // Declared last, so the credentials are destroyed before the key and certificates they were
  // given.
  std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> credentials(
      raw_credentials);
  // GnuTLS compares the key with the first certificate here, which is why the leaf must lead the
  // chain.
  if (int rc =
          gnutls_certificate_set_x509_key(credentials.get(), raw_certificates.data(),
                                          static_cast<int>(raw_certificates.size()), key.get());
      rc < 0) {
    return base::fail(gnutls_error("installing certificate and key", rc));
  }
  return {};
}

// Runs the checks shared by both server builders and adds to each failure the context message of
// its step.
base::Result<std::shared_ptr<const quic::ServerTlsContext>> server_tls(
    std::vector<quic::Der> chain, quic::Der pkcs8_key, std::vector<std::string> alpn) {
  if (auto ok = check_tls13_only(); !ok) {
    return base::fail(ok.error().context(std::string(kTls13SetupFailed)));
  }
  if (auto ok = check_single_certificate(chain, pkcs8_key); !ok) {
    return base::fail(ok.error().context(std::string(kSingleCertSetupFailed)));
  }
  // The chain and key are moved only now, because the check above still had to read them.
  return base::context(
      quic::ServerTlsContext::create(std::move(chain), std::move(pkcs8_key), std::move(alpn)),
      std::string(kQuicServerConfig));
}

}  // namespace

base::Result<std::shared_ptr<quic::Endpoint>> server_endpoint(const asio::any_io_executor& executor,
                                                              const asio::ip::udp::endpoint& bind,
                                                              std::vector<quic::Der> chain,
                                                              quic::Der pkcs8_key,
                                                              std::vector<std::string> alpn,
                                                              quic::TransportSettings settings) {
  auto tls = server_tls(std::move(chain), std::move(pkcs8_key), std::move(alpn));
  if (!tls) {
    // Passed on without more context, since server_tls has already named the failed step.
    return base::fail(tls.error());
  }
  // The endpoint reports a failed bind under "binding server endpoint" itself.
  return quic::Endpoint::server(executor, bind, std::move(*tls), settings);
}

base::Result<std::shared_ptr<quic::Endpoint>> wt_server_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::vector<quic::Der> chain, quic::Der pkcs8_key, quic::TransportSettings settings) {
  auto tls = server_tls(std::move(chain), std::move(pkcs8_key), {std::string(kWebTransportAlpn)});
  if (!tls) {
    return base::fail(tls.error());
  }
  if (bind.address().is_unspecified()) {
    return quic::Endpoint::dual_stack_server(executor, bind.port(), std::move(*tls), settings);
  }
  return quic::Endpoint::server(executor, bind, std::move(*tls), settings);
}

base::Result<std::shared_ptr<quic::Endpoint>> client_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::vector<std::string> alpn, const ServerVerification& verification,
    quic::TransportSettings settings) {
  if (auto ok = check_tls13_only(); !ok) {
    return base::fail(ok.error().context(std::string(kTls13SetupFailed)));
  }
  // Called at once, so that both ways of building the context end in one result and share one
  // error context below.
  auto tls = [&]() -> base::Result<std::shared_ptr<const quic::ClientTlsContext>> {
    // This case comes first, so extra_roots_pem has no effect when `insecure` is set.
    if (verification.insecure) {
      return quic::ClientTlsContext::with_verifier(std::move(alpn),
                                                   std::make_shared<const SkipServerVerify>());
    }
    std::string roots(base::public_roots_pem());
    if (!verification.extra_roots_pem.empty()) {
      // The newline keeps the first BEGIN line of the extra roots on a line of its own, even if
      // the public roots do not end with one.
      roots += '\n';
      roots += verification.extra_roots_pem;
    }
    return quic::ClientTlsContext::with_roots(std::move(alpn), roots);
  }();
  if (!tls) {
    return base::fail(tls.error().context(std::string(kQuicClientConfig)));
  }
  // The endpoint reports a failed bind under "binding client endpoint" itself.
  return quic::Endpoint::client(executor, bind, std::move(*tls), settings);
}

base::Result<std::shared_ptr<quic::Endpoint>> uplink_client_endpoint(
    const asio::any_io_executor& executor, bool insecure) {
  // Three arguments fit only the longer overload, so this does not call itself; the empty roots
  // add nothing and the settings take their default.
  return uplink_client_endpoint(executor, insecure, {});
}

base::Result<std::shared_ptr<quic::Endpoint>> uplink_client_endpoint(
    const asio::any_io_executor& executor, bool insecure, std::string_view extra_roots_pem,
    quic::TransportSettings settings) {
  const asio::ip::udp::endpoint any_ipv4(asio::ip::address_v4::any(), 0);
  // The extra roots are copied into a string here, so the caller's view need only last for this
  // call.
  return client_endpoint(executor, any_ipv4, {std::string(kUplinkAlpn)},
                         ServerVerification{insecure, std::string(extra_roots_pem)}, settings);
}

}  // namespace pelmor::transport
