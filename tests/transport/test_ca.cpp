/*
 * Makes a small certificate authority for tests. The constructor creates a P-256 key and a root
 * signed with it, keeps both in State and stores the root as PEM. issue() then creates a fresh key
 * and a server certificate for one DNS name, signs it with the root and returns both as DER.
 * GnuTLS return codes go through ok(), which records a test failure and lets the code run on.
 */
#include "transport/test_ca.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

namespace pelmor::transport::testing {
namespace {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// Negative codes are errors, while some GnuTLS calls return positive values on success. EXPECT
// also works in constructors and in functions that return a value, where ASSERT does not.
void ok(int rc, const char* what) {
  EXPECT_GE(rc, 0) << what << ": " << gnutls_strerror(rc);
}

Key new_key() {
  gnutls_x509_privkey_t raw = nullptr;
  ok(gnutls_x509_privkey_init(&raw), "privkey_init");
  Key key(raw);
  // The macro packs the curve into the size argument, so exactly P-256 is chosen and not just some
  // curve of that strength.
  ok(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                  GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
     "privkey_generate");
  return key;
}

// The result is not signed yet. Callers add their extensions first and sign last, because the
// signature covers them.
Crt new_certificate(gnutls_x509_privkey_t key, unsigned char serial, const std::string& cn) {
  gnutls_x509_crt_t raw = nullptr;
  ok(gnutls_x509_crt_init(&raw), "crt_init");
  Crt crt(raw);
  const std::time_t now = std::time(nullptr);
  // Extensions exist only in version 3 certificates.
  ok(gnutls_x509_crt_set_version(crt.get(), 3), "set_version");
  ok(gnutls_x509_crt_set_key(crt.get(), key), "set_key");
  ok(gnutls_x509_crt_set_serial(crt.get(), &serial, 1), "set_serial");
  ok(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                   static_cast<unsigned>(cn.size())),
     "set_dn");
  // Starting an hour back tolerates small clock differences; the end is one day ahead.
  ok(gnutls_x509_crt_set_activation_time(crt.get(), now - 3600), "set_activation_time");
  ok(gnutls_x509_crt_set_expiration_time(crt.get(), now + 86400), "set_expiration_time");
  return crt;
}

Der export_der(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "crt_export2");
  Der der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace

struct TestCa::State {
  Key key;
  Crt certificate;
  // The root has serial 1, so issued certificates start at 2. issue() can count up although it is
  // const, because constness stops at the pointer to State.
  unsigned char next_serial = 2;
};

TestCa::TestCa() : state_(std::make_unique<State>()) {
  state_->key = new_key();
  state_->certificate = new_certificate(state_->key.get(), 1, "pelmor test root");
  gnutls_x509_crt_t ca = state_->certificate.get();
  // 1 marks an authority, and -1 sets no limit on the path length.
  ok(gnutls_x509_crt_set_basic_constraints(ca, 1, -1), "set_basic_constraints");
  ok(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
     "set_key_usage");
  // The root is passed as both subject and issuer, which makes it self-signed.
  ok(gnutls_x509_crt_sign2(ca, ca, state_->key.get(), GNUTLS_DIG_SHA256, 0), "sign root");
  root_pem_ = to_pem("CERTIFICATE", export_der(ca));
}

// Defined here because destroying the unique_ptr needs the complete State.
TestCa::~TestCa() = default;

IssuedCertificate TestCa::issue(const std::string& dns_name) const {
  Key key = new_key();
  Crt leaf = new_certificate(key.get(), state_->next_serial++, dns_name);
  ok(gnutls_x509_crt_set_basic_constraints(leaf.get(), 0, -1), "set_basic_constraints");
  ok(gnutls_x509_crt_set_key_usage(leaf.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "set_key_usage");
  ok(gnutls_x509_crt_set_key_purpose_oid(leaf.get(), GNUTLS_KP_TLS_WWW_SERVER, 0),
     "set_key_purpose");
  // GNUTLS_FSAN_SET replaces the list of names instead of adding to it, so the certificate is
  // valid for this one name.
  ok(gnutls_x509_crt_set_subject_alt_name(leaf.get(), GNUTLS_SAN_DNSNAME, dns_name.data(),
                                          static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_SET),
     "set_subject_alt_name");
  ok(gnutls_x509_crt_sign2(leaf.get(), state_->certificate.get(), state_->key.get(),
                           GNUTLS_DIG_SHA256, 0),
     "sign leaf");

  IssuedCertificate issued;
  // The chain holds only the leaf; a peer has to know the root from its PEM text.
  issued.chain.push_back(export_der(leaf.get()));
  gnutls_datum_t out{};
  ok(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                       &out),
     "export pkcs8");
  issued.pkcs8_key.assign(out.data, out.data + out.size);
  gnutls_free(out.data);
  return issued;
}

std::string to_pem(std::string_view label, std::span<const std::uint8_t> der) {
  // A string_view need not end in a null character, which the C function relies on, so the label
  // is copied.
  const std::string header(label);
  const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                          static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  ok(gnutls_pem_base64_encode2(header.c_str(), &in, &out), "pem_base64_encode2");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace pelmor::transport::testing
