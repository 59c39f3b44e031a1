#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "quic/tls_context.hpp"

namespace pelmor::quic {

// GnuTLS objects behind a TLS context; read-only once built, shared by all sessions.
struct TlsNative {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<gnutls_datum_t> alpn;  // points into the context's alpn strings

  TlsNative() = default;
  TlsNative(const TlsNative&) = delete;
  TlsNative& operator=(const TlsNative&) = delete;
  ~TlsNative();
};

struct ServerTlsContext::Native : TlsNative {};
struct ClientTlsContext::Native : TlsNative {};

namespace detail {
// A GnuTLS failure as an Error with GnuTLS's text, under `what`.
base::Error gnutls_error(int code, const std::string& what);
}  // namespace detail

}  // namespace pelmor::quic
