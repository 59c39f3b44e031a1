/*
 * Checks what self_signed() produces by reading it back with GnuTLS. Tests get an identity, parse
 * the first DER entry of its chain into an owning Crt, and compare names, extensions, subject,
 * serial, validity, hash and key with values worked out here. The SelfSigned fixture installs the
 * crypto provider before the tests of a suite run. The last test stands outside that fixture and
 * installs the provider from several threads at once.
 */
#include "transport/identity.hpp"

#include <gmock/gmock.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "transport/crypto_provider.hpp"

namespace pelmor::transport {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

// GnuTLS handles are plain pointers to these structs, so a unique_ptr on the struct type can own
// them.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

// The result only borrows: it points into `bytes`, which must outlive it. The cast is needed
// because gnutls_datum_t has no const pointer; the callers here pass it to imports, which just
// read.
gnutls_datum_t datum(const Bytes& bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// The handle gets its owner right after init, so it is released even when the import fails. A
// failed import is recorded, but the test goes on with a certificate that has no content.
Crt parse(const Bytes& der) {
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  Crt crt(raw);
  const auto d = datum(der);
  EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER), 0);
  return crt;
}

Bytes sha256(const Bytes& bytes) {
  // gnutls_hash_fast is not told the size of the output buffer, so it must already have the 32
  // bytes of a SHA-256 digest.
  Bytes digest(32);
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()), 0);
  return digest;
}

// Makes two big-endian numbers comparable whatever their padding: {0, 0, 5} becomes {5}, and zeros
// alone become an empty vector.
Bytes without_leading_zeros(Bytes bytes) {
  while (!bytes.empty() && bytes.front() == 0) {
    bytes.erase(bytes.begin());
  }
  return bytes;
}

// One name as stored in the certificate: the GnuTLS type and the raw bytes, 4 for an IPv4 address
// and 16 for IPv6. The default comparison lets whole vectors be compared.
struct San {
  unsigned type;
  Bytes value;
  bool operator==(const San&) const = default;
};

// Reads the entries by index until GnuTLS reports that there are no more, so the result keeps the
// certificate's order.
std::vector<San> subject_alt_names(gnutls_x509_crt_t crt) {
  std::vector<San> sans;
  for (unsigned seq = 0;; ++seq) {
    std::array<unsigned char, 512> buffer{};
    // In and out value: capacity before the call, length of the name after it. It is therefore set
    // anew for each entry.
    std::size_t size = buffer.size();
    unsigned type = 0;
    unsigned critical = 0;
    int rc =
        gnutls_x509_crt_get_subject_alt_name2(crt, seq, buffer.data(), &size, &type, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
      break;
    }
    // On success the call returns the name's type, not necessarily 0, so only negative values are
    // errors.
    EXPECT_GE(rc, 0) << gnutls_strerror(rc);
    // Without this exit an error that persists at every index would keep the loop running for
    // ever.
    if (rc < 0) {
      break;
    }
    sans.push_back({type, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size))});
  }
  return sans;
}

// dns() and ip() build expected entries, ip() from address bytes in network order.
San dns(std::string_view name) {
  return {GNUTLS_SAN_DNSNAME, Bytes(name.begin(), name.end())};
}
San ip(Bytes bytes) {
  return {GNUTLS_SAN_IPADDRESS, std::move(bytes)};
}

// Taking a vector lets tests pass a brace list. A failure is recorded without stopping the test,
// and an empty Identity is returned.
Identity make(std::vector<std::string> names) {
  auto identity = self_signed(names);
  EXPECT_TRUE(identity.has_value()) << (identity ? "" : identity.error().report());
  return identity ? *identity : Identity{};
}

class SelfSigned : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite. SelfSignedNames inherits it but is a suite of its
  // own, so one process may install the provider more than once.
  static void SetUpTestSuite() { ASSERT_TRUE(install_crypto_provider().has_value()); }
};

// The label becomes the end of the test's name, where googletest accepts only letters, digits and
// underscores.
struct NamesCase {
  const char* label;
  std::vector<std::string> names;
  std::vector<San> expected;
};

// Found by googletest through the type's namespace; without it a failing case would be printed as
// raw bytes of the struct.
void PrintTo(const NamesCase& c, std::ostream* os) {
  *os << c.label;
}

class SelfSignedNames : public SelfSigned, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(SelfSignedNames, NamesBecomeEntriesOfTheRightKindInOrder) {
  const auto identity = make(GetParam().names);
  ASSERT_EQ(identity.chain.size(), 1u);
  const auto crt = parse(identity.chain.front());
  EXPECT_EQ(subject_alt_names(crt.get()), GetParam().expected);
}

// In "2001:db8::a:b" the double colon stands for four zero groups: 4 bytes, 8 zero bytes, then 00
// 0a 00 0b, 16 in all.
INSTANTIATE_TEST_SUITE_P(
    Table, SelfSignedNames,
    ::testing::Values(
        NamesCase{"localhost", {"localhost"}, {dns("localhost")}},
        NamesCase{"ipv4", {"192.0.2.7"}, {ip({192, 0, 2, 7})}},
        NamesCase{"ipv6", {"::1"}, {ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
        NamesCase{"ipv6_full",
                  {"2001:db8::a:b"},
                  {ip({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b})}},
        // Not a dotted quad: a DNS name, as an address parser would not take it either.
        NamesCase{"short_ipv4_is_a_name", {"10.1"}, {dns("10.1")}},
        NamesCase{"several_in_order",
                  {"sender.example", "198.51.100.1", "localhost"},
                  {dns("sender.example"), ip({198, 51, 100, 1}), dns("localhost")}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// A valid name comes first in each list, so one bad entry must fail the whole call and not merely
// be left out.
TEST_F(SelfSigned, BadNamesFailUnderBuildingCertificateParams) {
  // The literal is split because the "c" after \xbc is itself a hex digit and would be read as
  // part of the escape.
  for (const std::string bad : {"b\xc3\xbc"
                                "cher.example",
                                "", "caf\xc3\xa9"}) {
    const std::vector<std::string> names{"localhost", bad};
    auto identity = self_signed(names);
    ASSERT_FALSE(identity.has_value()) << "name: " << bad;
    EXPECT_EQ(identity.error().message(), "building certificate params");
    // The message only names the step; the underlying reason has to be kept as the cause.
    EXPECT_TRUE(identity.error().cause().has_value());
  }
}

TEST_F(SelfSigned, CertificateIsSelfSignedP256WithOneNonCriticalSanExtension) {
  const auto identity = make({"localhost"});
  const auto crt = parse(identity.chain.front());

  EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  gnutls_datum_t y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y), 0);
  // GnuTLS allocates both coordinates for the caller. Only the curve matters here, so they are
  // released at once.
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

  // Exactly one extension: subject alternative names, not critical.
  std::vector<std::string> oids;
  for (unsigned i = 0;; ++i) {
    std::array<char, 128> oid{};
    std::size_t size = oid.size();
    // Starts at 1 so that the check below fails unless the call really reports the extension as
    // not critical.
    unsigned critical = 1;
    int rc = gnutls_x509_crt_get_extension_info(crt.get(), i, oid.data(), &size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
      break;
    }
    ASSERT_EQ(rc, 0) << gnutls_strerror(rc);
    oids.emplace_back(oid.data());
    EXPECT_EQ(critical, 0u) << oid.data();
  }
  EXPECT_THAT(oids, ::testing::ElementsAre("2.5.29.17"));

  // Subject: one common-name attribute; issuer identical.
  gnutls_datum_t subject{};
  gnutls_datum_t issuer{};
  ASSERT_EQ(gnutls_x509_crt_get_dn3(crt.get(), &subject, 0), 0);
  ASSERT_EQ(gnutls_x509_crt_get_issuer_dn3(crt.get(), &issuer, 0), 0);
  // The names are copied so that the GnuTLS buffers can be freed before the comparisons.
  const std::string subject_text(reinterpret_cast<char*>(subject.data), subject.size);
  const std::string issuer_text(reinterpret_cast<char*>(issuer.data), issuer.size);
  gnutls_free(subject.data);
  gnutls_free(issuer.data);
  EXPECT_EQ(subject_text, "CN=" + std::string(kSelfSignedCommonName));
  EXPECT_EQ(issuer_text, subject_text);

  // The signature is the certificate's own (checked against itself as issuer, not merely found
  // in the trust list).
  gnutls_x509_crt_t self = crt.get();
  unsigned status = 0;
  // The return code only says that the check ran; the verdict is in `status`, where 0 means no
  // problem found. DISABLE_CA_SIGN is needed because the certificate has no basic constraints
  // extension to mark it as an authority.
  ASSERT_EQ(gnutls_x509_crt_verify(crt.get(), &self, 1,
                                   GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_CA_SIGN,
                                   &status),
            0);
  EXPECT_EQ(status, 0u);
}

// A digest starts with a set top bit for about half of the keys, so eight keys all miss that case
// about once in 256 runs.
TEST_F(SelfSigned, SerialIsTheHashOfThePublicPointWithTopBitCleared) {
  // Several keys, so that a first digest byte with its top bit set turns up.
  for (int i = 0; i < 8; ++i) {
    const auto identity = make({"localhost"});
    const auto crt = parse(identity.chain.front());

    gnutls_pubkey_t raw_pub = nullptr;
    ASSERT_EQ(gnutls_pubkey_init(&raw_pub), 0);
    std::unique_ptr<gnutls_pubkey_st, decltype(&gnutls_pubkey_deinit)> pub(raw_pub,
                                                                           gnutls_pubkey_deinit);
    ASSERT_EQ(gnutls_pubkey_import_x509(pub.get(), crt.get(), 0), 0);
    gnutls_datum_t spki{};
    ASSERT_EQ(gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki), 0);
    const Bytes spki_bytes(spki.data, spki.data + spki.size);
    gnutls_free(spki.data);
    // A P-256 SubjectPublicKeyInfo ends with the 65-byte uncompressed point.
    ASSERT_EQ(spki_bytes.size(), 91u);
    // The 91 bytes are 26 bytes of header and the point: the marker 0x04 and two coordinates of 32
    // bytes.
    const Bytes point(spki_bytes.end() - 65, spki_bytes.end());
    ASSERT_EQ(point.front(), 0x04);

    Bytes expected = sha256(point);
    // X.509 allows serials of up to 20 bytes. Clearing the top bit keeps the DER integer positive
    // without an extra byte: a first byte of 0x9c becomes 0x1c.
    expected.resize(20);
    expected[0] &= 0x7f;

    std::array<unsigned char, 64> serial{};
    std::size_t size = serial.size();
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial.data(), &size), 0);
    const Bytes actual(serial.begin(), serial.begin() + static_cast<long>(size));
    ASSERT_FALSE(actual.empty());
    EXPECT_EQ(actual.front() & 0x80, 0) << "serial must be positive";
    // A digest starting with 0x80 is masked to 0x00, which DER leaves out if the next byte's top
    // bit is clear. Both sides are stripped so that this still matches.
    EXPECT_EQ(without_leading_zeros(actual), without_leading_zeros(expected));
  }
}

TEST_F(SelfSigned, ValidityIsOneHourBackToThirteenDaysAheadAcrossAMonthEnd) {
  // 00:30 UTC on 1 March 2024 (a leap year), with a fraction of a second.
  const auto now = sys_days{2024y / March / 1} + 30min + 123456789ns;
  const std::vector<std::string> names{"localhost"};
  // The sum above has nanosecond precision, and the cast fits it to the system clock's own
  // duration, which may be coarser.
  auto identity = self_signed(names, time_point_cast<system_clock::duration>(now));
  ASSERT_TRUE(identity.has_value()) << identity.error().report();
  const auto crt = parse(identity->chain.front());

  // One hour before 00:30 on 1 March is 23:30 the day before, 29 February in a leap year; thirteen
  // days after it is 14 March at 00:30. The fraction is gone, as the certificate stores whole
  // seconds.
  const auto expected_not_before = sys_days{2024y / February / 29} + 23h + 30min;
  const auto expected_not_after = sys_days{2024y / March / 14} + 30min;
  EXPECT_EQ(system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt.get())),
            expected_not_before);
  EXPECT_EQ(system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt.get())),
            expected_not_after);
}

TEST_F(SelfSigned, ValidityFollowsTheSystemClockByDefault) {
  // Rounded down because the certificate drops fractions. Called at 12:00:00.7, it starts at
  // 11:00:00, which would lie before an unrounded bound of 11:00:00.7.
  const auto before = floor<seconds>(system_clock::now());
  const auto identity = make({"localhost"});
  const auto after = system_clock::now();
  const auto crt = parse(identity.chain.front());
  const auto not_before = system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt.get()));
  const auto not_after = system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt.get()));
  EXPECT_GE(not_before, before - 1h);
  EXPECT_LE(not_before, after - 1h);
  // The exact span of 313 hours ties both ends to one reading of the clock.
  EXPECT_EQ(not_after - not_before, 13 * 24h + 1h);
}

TEST_F(SelfSigned, CerthashIsPaddedBase64OfTheDerDigest) {
  for (const auto& names :
       {std::vector<std::string>{"localhost"}, std::vector<std::string>{"192.0.2.7", "::1"}}) {
    const auto identity = make(names);
    // 32 bytes make ten groups of three and two bytes over, so eleven groups of four characters,
    // the last ending in one "=".
    ASSERT_EQ(identity.certhash.size(), 44u);
    EXPECT_EQ(identity.certhash.back(), '=');
    // "-" and "_" are not in the list, so the URL form of base64 would fail here.
    EXPECT_EQ(identity.certhash.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);

    const gnutls_datum_t text{
        reinterpret_cast<unsigned char*>(const_cast<char*>(identity.certhash.data())),
        static_cast<unsigned>(identity.certhash.size())};
    gnutls_datum_t decoded{};
    ASSERT_EQ(gnutls_base64_decode2(&text, &decoded), 0);
    const Bytes digest(decoded.data, decoded.data + decoded.size);
    gnutls_free(decoded.data);
    // The hash covers the complete DER certificate, not just its public key.
    EXPECT_EQ(digest, sha256(identity.chain.front()));
  }
}

TEST_F(SelfSigned, KeyIsPkcs8DerOfTheCertificatesKey) {
  const auto identity = make({"localhost"});
  const auto crt = parse(identity.chain.front());

  gnutls_x509_privkey_t raw_key = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&raw_key), 0);
  std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)> key(
      raw_key, gnutls_x509_privkey_deinit);
  const auto der = datum(identity.private_key_pkcs8);
  // A null password with GNUTLS_PKCS_PLAIN means the key must be stored unencrypted.
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key.get(), &der, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);

  std::array<unsigned char, 64> key_id{};
  std::size_t key_id_size = key_id.size();
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA256, key_id.data(),
                                           &key_id_size),
            0);
  std::array<unsigned char, 64> crt_id{};
  std::size_t crt_id_size = crt_id.size();
  ASSERT_EQ(
      gnutls_x509_crt_get_key_id(crt.get(), GNUTLS_KEYID_USE_SHA256, crt_id.data(), &crt_id_size),
      0);
  // A key id is a hash of the public key, so equal ids show that the private key belongs to the
  // certificate. Both calls must ask for SHA-256, or the ids could not be compared.
  EXPECT_EQ(Bytes(key_id.begin(), key_id.begin() + static_cast<long>(key_id_size)),
            Bytes(crt_id.begin(), crt_id.begin() + static_cast<long>(crt_id_size)));
}

// Even for equal names nothing may be reused between calls: certificate, key and hash must all
// differ.
TEST_F(SelfSigned, EveryCallMakesANewKeyAndCertificate) {
  const auto first = make({"localhost"});
  const auto second = make({"localhost"});
  EXPECT_NE(first.chain, second.chain);
  EXPECT_NE(first.private_key_pkcs8, second.private_key_pkcs8);
  EXPECT_NE(first.certhash, second.certhash);
}

TEST(CryptoProvider, RepeatedAndConcurrentInstallsSucceed) {
  std::vector<std::thread> threads;
  // Each bool in an array is a memory location of its own, so the threads can write side by side;
  // the packed bits of a vector<bool> would be a data race.
  std::array<bool, 8> ok{};
  for (std::size_t i = 0; i < ok.size(); ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&ok, i] { ok[i] = install_crypto_provider().has_value(); });
  }
  // Joining first makes the threads' writes visible to the check that follows.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_THAT(ok, ::testing::Each(true));
  EXPECT_TRUE(install_crypto_provider().has_value());
}

}  // namespace
}  // namespace pelmor::transport
