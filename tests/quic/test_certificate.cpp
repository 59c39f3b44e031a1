/*
 * Builds short-lived X.509 identities in memory with GnuTLS. Each builder generates a key, fills
 * in a certificate, adds extensions, signs last because the signature covers everything set before
 * it, and then exports. The key and certificate wrappers free their GnuTLS handles at scope exit,
 * so the returned identity holds only copied bytes. A failing GnuTLS call that is checked surfaces
 * as an exception.
 */
#include "quic/test_certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace pelmor::quic::testing {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) {
    throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
  }
}

// Owns its handle; keep it a local and pass it by reference, since a copy would free the same
// handle twice.
struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() {
    check(gnutls_x509_privkey_init(&key), "privkey init");
    // The macro packs the curve into the bits argument, which selects P-256 by name instead of by
    // key size.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "privkey generate");
  }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  Der pkcs8() const {
    gnutls_datum_t out{};
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                            &out),
          "export key");
    // GnuTLS allocated the buffer, so the bytes are copied out before it is freed.
    Der der(out.data, out.data + out.size);
    gnutls_free(out.data);
    return der;
  }
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { check(gnutls_x509_crt_init(&crt), "crt init"); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
  // Leaves the certificate unsigned so that callers can still add extensions.
  void basics(const Key& key, const std::string& cn, unsigned char serial) {
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    check(gnutls_x509_crt_set_serial(crt, &serial, 1), "serial");
    const std::time_t now = std::time(nullptr);
    // Starting an hour back tolerates clock differences; the whole validity window is 25 hours.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check(gnutls_x509_crt_set_key(crt, key.key), "key");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                        static_cast<unsigned>(cn.size())),
          "cn");
  }
  Der der() const {
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "export crt");
    Der d(out.data, out.data + out.size);
    gnutls_free(out.data);
    return d;
  }
  std::string pem() const {
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export crt");
    std::string p(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return p;
  }
};

}  // namespace

TestIdentity self_signed_identity() {
  Key key;
  Cert cert;
  cert.basics(key, "pelmor test", 1);
  const std::string dns = "localhost";
  check(gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_DNSNAME, dns.data(),
                                             static_cast<unsigned>(dns.size()), GNUTLS_FSAN_SET),
        "san");
  // An IP name is stored as raw address bytes, not as text.
  const unsigned char ip[4] = {127, 0, 0, 1};
  // Appending keeps the DNS name set above, which another GNUTLS_FSAN_SET would replace.
  check(gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_IPADDRESS, ip, 4,
                                             GNUTLS_FSAN_APPEND),
        "san ip");
  check(gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA256, 0), "sign");
  return {{cert.der()}, key.pkcs8(), {}};
}

TestIdentity ca_signed_identity(const std::string& dns_name) {
  Key ca_key;
  Cert ca;
  ca.basics(ca_key, "pelmor test CA", 1);
  // 1 marks a CA, and -1 leaves the path length unlimited.
  check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "ca usage");
  check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "ca sign");

  Key key;
  Cert leaf;
  // Serial 2 keeps the leaf distinct from the CA's own 1 under the same issuer.
  leaf.basics(key, dns_name, 2);
  check(
      gnutls_x509_crt_set_subject_alt_name(leaf.crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                           static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_SET),
      "san");
  check(gnutls_x509_crt_set_basic_constraints(leaf.crt, 0, -1), "leaf constraints");
  check(gnutls_x509_crt_sign2(leaf.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "leaf sign");
  // The chain carries the leaf alone; the CA travels separately for the verifying side to trust.
  return {{leaf.der()}, key.pkcs8(), ca.pem()};
}

}  // namespace pelmor::quic::testing
