// Identities read from PEM text.
#include "transport/pem_identity.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmor::transport {
namespace {

// The label ends up in the BEGIN and END lines. GnuTLS allocates the text, so it is copied into a
// string and then freed.
std::string pem(const char* label, const std::vector<std::uint8_t>& der) {
  const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                          static_cast<unsigned>(der.size())};
  gnutls_datum_t out{nullptr, 0};
  EXPECT_EQ(gnutls_pem_base64_encode2(label, &in, &out), 0);
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

// The PEM text holds only certificate and key, so an equal certhash shows that reading works it
// out again from the certificate.
TEST(IdentityFromPem, ReadsBackASelfSignedIdentityWithItsCerthash) {
  const std::vector<std::string> names{"localhost"};
  const auto made = self_signed(names);
  ASSERT_TRUE(made);
  const auto read = identity_from_pem(pem("CERTIFICATE", made->chain.front()),
                                      pem("PRIVATE KEY", made->private_key_pkcs8));
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(read->chain, made->chain);
  EXPECT_EQ(read->private_key_pkcs8, made->private_key_pkcs8);
  EXPECT_EQ(read->certhash, made->certhash);
}

// Every case spoils one thing, so that the message can be pinned to the part at fault.
TEST(IdentityFromPem, SaysWhichPartCouldNotBeRead) {
  const std::vector<std::string> names{"localhost"};
  const auto made = self_signed(names);
  ASSERT_TRUE(made);
  const auto cert = pem("CERTIFICATE", made->chain.front());
  const auto key = pem("PRIVATE KEY", made->private_key_pkcs8);

  const auto no_cert = identity_from_pem("no pem here", key);
  ASSERT_FALSE(no_cert);
  EXPECT_TRUE(no_cert.error().message().starts_with("reading the certificate"));
  // Well-formed PEM, but with the label of a key: finding some PEM block is not enough.
  const auto key_as_cert = identity_from_pem(key, key);
  ASSERT_FALSE(key_as_cert);
  EXPECT_TRUE(key_as_cert.error().message().starts_with("reading the certificate"));
  // The certificate argument is good here, so reading gets past it and must fail at the key.
  const auto cert_as_key = identity_from_pem(cert, cert);
  ASSERT_FALSE(cert_as_key);
  EXPECT_TRUE(cert_as_key.error().message().starts_with("reading the private key"));
}

}  // namespace
}  // namespace pelmor::transport
