/*
 * Turns a PEM certificate chain and a PEM private key into the DER bytes and leaf hash that make
 * up an Identity. Each input is parsed into GnuTLS objects and exported again, so the result holds
 * plain byte vectors and no GnuTLS handles. The chain is read first, then the key, then the first
 * certificate is hashed; the first step to fail ends the work and its error is returned.
 */
#include "transport/pem_identity.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <string>
#include <vector>

#include "transport/gnutls_ptr.hpp"

namespace pelmor::transport {
namespace {

gnutls_datum_t datum_of(std::string_view text) {
  // GnuTLS reads the datum only; the cast drops a const it does not write through.
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// Enough for any chain a development relay is given.
constexpr unsigned kMostCertificates = 16;

base::Result<std::vector<std::vector<std::uint8_t>>> chain_from_pem(std::string_view pem) {
  std::array<gnutls_x509_crt_t, kMostCertificates> raw{};
  // Capacity going in; GnuTLS overwrites it with the number of certificates it read, which bounds
  // the loop below.
  unsigned count = kMostCertificates;
  const gnutls_datum_t text = datum_of(pem);
  if (int rc = gnutls_x509_crt_list_import(raw.data(), &count, &text, GNUTLS_X509_FMT_PEM,
                                           GNUTLS_X509_CRT_LIST_FAIL_IF_UNSORTED);
      rc < 0) {
    return base::fail(gnutls_error("reading the certificate", rc));
  }
  // Wrap the raw handles before anything else can return, so that a failed export below still
  // releases the whole chain.
  std::vector<CrtPtr> owned;
  for (unsigned i = 0; i < count; ++i) {
    owned.emplace_back(raw[i]);
  }
  if (owned.empty()) {
    return base::fail("reading the certificate: no certificate in the PEM text");
  }
  std::vector<std::vector<std::uint8_t>> chain;
  for (const auto& crt : owned) {
    OwnedDatum der;
    if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, der.out()); rc < 0) {
      return base::fail(gnutls_error("reading the certificate", rc));
    }
    chain.emplace_back(der.bytes().begin(), der.bytes().end());
  }
  return chain;
}

base::Result<std::vector<std::uint8_t>> pkcs8_from_pem(std::string_view pem) {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) {
    return base::fail(gnutls_error("reading the private key", rc));
  }
  // Owned from here on, so the early returns below need no cleanup of their own.
  const X509KeyPtr key(raw);
  const gnutls_datum_t text = datum_of(pem);
  // Tries PKCS#8 and the key type's own forms.
  if (int rc = gnutls_x509_privkey_import2(key.get(), &text, GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return base::fail(gnutls_error("reading the private key", rc));
  }
  OwnedDatum der;
  // Whatever form the key came in, it leaves as unencrypted PKCS#8 DER: no password, plain flag.
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN, der.out());
      rc < 0) {
    return base::fail(gnutls_error("reading the private key", rc));
  }
  return std::vector<std::uint8_t>(der.bytes().begin(), der.bytes().end());
}

}  // namespace

base::Result<Identity> identity_from_pem(std::string_view chain_pem, std::string_view key_pem) {
  auto chain = chain_from_pem(chain_pem);
  if (!chain) {
    return base::fail(chain.error());
  }
  auto key = pkcs8_from_pem(key_pem);
  if (!key) {
    return base::fail(key.error());
  }
  // front() relies on chain_from_pem rejecting an empty chain, and the hash must be taken before
  // the chain is moved out below.
  auto hash = certificate_hash(chain->front());
  if (!hash) {
    return base::fail(hash.error());
  }
  return Identity{std::move(*chain), std::move(*key), std::move(*hash)};
}

}  // namespace pelmor::transport
