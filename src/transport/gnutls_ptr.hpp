#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace pelmor::transport {

// Owning handles for the GnuTLS objects this folder creates.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct X509KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using CrtPtr = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using X509KeyPtr = std::unique_ptr<gnutls_x509_privkey_int, X509KeyDeleter>;

// A datum GnuTLS allocated, freed with gnutls_free.
class OwnedDatum {
 public:
  OwnedDatum() = default;
  ~OwnedDatum() { gnutls_free(datum_.data); }
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;

  gnutls_datum_t* out() { return &datum_; }
  [[nodiscard]] std::span<const unsigned char> bytes() const { return {datum_.data, datum_.size}; }

 private:
  gnutls_datum_t datum_{nullptr, 0};
};

// An error carrying GnuTLS's own text for `code` after `what`.
inline base::Error gnutls_error(const std::string& what, int code) {
  return base::Error(what + ": " + gnutls_strerror(code));
}

}  // namespace pelmor::transport
