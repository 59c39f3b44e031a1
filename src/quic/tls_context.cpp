/*
 * Turns certificates, a private key or root bundle, and ALPN names into GnuTLS credentials and a
 * priority object that the sessions of many connections can share. The three factories move the
 * ALPN list into a new context first, let init_common fill its native part, then add what is their
 * own: chain and key, trusted roots, or a verification callback. A failing step returns an error
 * and drops the half-built context, whose destructor frees whatever was allocated by then. Callers
 * get the finished context only as a pointer to const.
 */
#include "quic/tls_context.hpp"

#include <gnutls/x509.h>

#include "quic/connection_core.hpp"
#include "quic/tls_native.hpp"

namespace pelmor::quic {

// Also runs for contexts abandoned halfway through a factory, so either handle may still be null.
TlsNative::~TlsNative() {
  if (priority != nullptr) {
    gnutls_priority_deinit(priority);
  }
  if (credentials != nullptr) {
    gnutls_certificate_free_credentials(credentials);
  }
}

namespace detail {
base::Error gnutls_error(int code, const std::string& what) {
  return base::Error(gnutls_strerror(code)).context(what);
}
}  // namespace detail

namespace {

// TLS carries the length of a protocol name in a single byte and forbids empty names: 255 bytes
// pass, 256 fail.
base::Result<void> check_alpn(const std::vector<std::string>& alpn) {
  if (alpn.empty()) {
    return base::fail("no application protocol given");
  }
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) {
      return base::fail("application protocol must be 1 to 255 bytes: \"" + p + "\"");
    }
  }
  return {};
}

base::Result<void> init_common(TlsNative& native, const std::vector<std::string>& alpn) {
  if (auto ok = check_alpn(alpn); !ok) {
    return ok;
  }
  for (const auto& p : alpn) {
    // Stores pointers, not copies: `alpn` must be the context's own member, already in its final
    // place, and must not change afterwards. A caller's temporary list would leave these entries
    // dangling.
    native.alpn.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                       static_cast<unsigned>(p.size())});
  }
  const std::string priority(kTlsPriority);
  if (int rv = gnutls_priority_init2(&native.priority, priority.c_str(), nullptr, 0); rv < 0) {
    // Keeps the destructor from releasing an object whose initialisation failed; the credentials
    // below get the same treatment.
    native.priority = nullptr;
    return base::fail(detail::gnutls_error(rv, "TLS 1.3 priority"));
  }
  if (int rv = gnutls_certificate_allocate_credentials(&native.credentials); rv < 0) {
    native.credentials = nullptr;
    return base::fail(detail::gnutls_error(rv, "allocating credentials"));
  }
  return {};
}

// Runs inside the handshake for contexts made by with_verifier. The credentials are shared, so the
// connection is found through the session pointer, which must hold an ngtcp2_crypto_conn_ref whose
// user_data is the ConnectionCore. A non-zero result fails the handshake.
int verify_with_callback(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return static_cast<detail::ConnectionCore*>(ref->user_data)->verify_server_certificate();
}

}  // namespace

// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// Native type.
ServerTlsContext::~ServerTlsContext() = default;
ClientTlsContext::~ClientTlsContext() = default;

base::Result<std::shared_ptr<const ServerTlsContext>> ServerTlsContext::create(
    std::vector<Der> chain, Der pkcs8_key, std::vector<std::string> alpn) {
  std::shared_ptr<ServerTlsContext> ctx(new ServerTlsContext());
  ctx->chain_ = std::move(chain);
  ctx->alpn_ = std::move(alpn);
  ctx->native_ = std::make_unique<Native>();
  if (ctx->chain_.empty()) {
    return base::fail("no certificate given");
  }
  if (auto ok = init_common(*ctx->native_, ctx->alpn_); !ok) {
    return base::fail(ok.error());
  }

  std::vector<gnutls_x509_crt_t> certs;
  gnutls_x509_privkey_t key = nullptr;
  // Captures by reference, so it frees whatever exists when it is called: if the third certificate
  // fails to parse, all three handles are released.
  auto cleanup = [&] {
    for (auto* c : certs) {
      gnutls_x509_crt_deinit(c);
    }
    if (key != nullptr) {
      gnutls_x509_privkey_deinit(key);
    }
  };
  for (const Der& der : ctx->chain_) {
    gnutls_x509_crt_t crt = nullptr;
    if (int rv = gnutls_x509_crt_init(&crt); rv < 0) {
      cleanup();
      return base::fail(detail::gnutls_error(rv, "loading certificate"));
    }
    // Recorded before the import, so that a failed import still has its handle freed by cleanup().
    certs.push_back(crt);
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                               static_cast<unsigned>(der.size())};
    if (int rv = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER); rv < 0) {
      cleanup();
      return base::fail(detail::gnutls_error(rv, "loading certificate"));
    }
  }
  if (int rv = gnutls_x509_privkey_init(&key); rv < 0) {
    key = nullptr;
    cleanup();
    return base::fail(detail::gnutls_error(rv, "loading private key"));
  }
  const gnutls_datum_t key_datum{pkcs8_key.data(), static_cast<unsigned>(pkcs8_key.size())};
  if (int rv = gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rv < 0) {
    cleanup();
    return base::fail(detail::gnutls_error(rv, "loading private key"));
  }
  const int rv = gnutls_certificate_set_x509_key(ctx->native_->credentials, certs.data(),
                                                 static_cast<int>(certs.size()), key);
  // Runs before the result is checked, so the temporary handles are released on success and
  // failure alike; from here on only the credentials are used.
  cleanup();
  if (rv < 0) {
    return base::fail(detail::gnutls_error(rv, "installing certificate and key"));
  }
  return std::shared_ptr<const ServerTlsContext>(std::move(ctx));
}

base::Result<std::shared_ptr<const ClientTlsContext>> ClientTlsContext::with_roots(
    std::vector<std::string> alpn, std::string_view roots_pem) {
  std::shared_ptr<ClientTlsContext> ctx(new ClientTlsContext());
  ctx->alpn_ = std::move(alpn);
  ctx->native_ = std::make_unique<Native>();
  if (auto ok = init_common(*ctx->native_, ctx->alpn_); !ok) {
    return base::fail(ok.error());
  }
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(roots_pem.data())),
                           static_cast<unsigned>(roots_pem.size())};
  // The result is the number of certificates loaded, or a negative error code. Zero is no error to
  // GnuTLS, but such a context could not verify any server, so it is refused below.
  const int n =
      gnutls_certificate_set_x509_trust_mem(ctx->native_->credentials, &pem, GNUTLS_X509_FMT_PEM);
  if (n < 0) {
    return base::fail(detail::gnutls_error(n, "loading root certificates"));
  }
  if (n == 0) {
    return base::fail("no root certificates in the bundle");
  }
  return std::shared_ptr<const ClientTlsContext>(std::move(ctx));
}

base::Result<std::shared_ptr<const ClientTlsContext>> ClientTlsContext::with_verifier(
    std::vector<std::string> alpn, std::shared_ptr<const CertificateVerifier> verifier) {
  if (!verifier) {
    return base::fail("no certificate verifier given");
  }
  std::shared_ptr<ClientTlsContext> ctx(new ClientTlsContext());
  ctx->alpn_ = std::move(alpn);
  ctx->verifier_ = std::move(verifier);
  ctx->native_ = std::make_unique<Native>();
  if (auto ok = init_common(*ctx->native_, ctx->alpn_); !ok) {
    return base::fail(ok.error());
  }
  // Set on the credentials, so it applies to every session using this context.
  gnutls_certificate_set_verify_function(ctx->native_->credentials, verify_with_callback);
  return std::shared_ptr<const ClientTlsContext>(std::move(ctx));
}

}  // namespace pelmor::quic
