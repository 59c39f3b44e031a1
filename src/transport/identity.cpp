/*
 * Makes a new TLS identity: generates a key, fills and signs a certificate with it, and encodes
 * both as DER together with the certificate's hash. self_signed runs the steps in a fixed order:
 * the names are checked before a key is made, the serial number is derived from the public key,
 * the fields are set before signing, and the hash is taken over the final encoded bytes. The first
 * step that fails ends the work with its error. certificate_hash uses the same digest and
 * encoding, so its result can be compared with an Identity's certhash.
 */
#include "transport/identity.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>
#include <variant>

#include "transport/gnutls_ptr.hpp"

namespace pelmor::transport {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCoordinateBytes = 32;  // one P-256 coordinate
constexpr std::size_t kSerialBytes = 20;      // the longest serial RFC 5280 allows

// One subject alternative name: raw address bytes (4 or 16) or an ASCII DNS name.
struct IpEntry {
  std::vector<unsigned char> bytes;
};
struct DnsEntry {
  std::string name;
};
using SanEntry = std::variant<IpEntry, DnsEntry>;

base::Result<SanEntry> san_entry(const std::string& name) {
  // Sized for IPv6; an IPv4 parse fills just the first 4 bytes, so only those are copied.
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, name.c_str(), address.data()) == 1) {
    return IpEntry{{address.begin(), address.begin() + 4}};
  }
  if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
    return IpEntry{{address.begin(), address.end()}};
  }
  if (name.empty()) {
    return base::fail("empty name is not a DNS name");
  }
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    return base::fail("name \"" + name + "\" is not an ASCII (IA5) DNS name");
  }
  return DnsEntry{name};
}

// Keeps the order and any duplicates of `names`. One bad name fails the whole list; an empty list
// is accepted and gives a certificate without alternative names.
base::Result<std::vector<SanEntry>> san_entries(std::span<const std::string> names) {
  std::vector<SanEntry> entries;
  entries.reserve(names.size());
  for (const auto& name : names) {
    auto entry = san_entry(name);
    if (!entry) {
      return base::fail(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// `value` as exactly `width` big-endian bytes (GnuTLS may add or drop leading zeros).
base::Result<std::vector<std::uint8_t>> fixed_width(std::span<const unsigned char> value,
                                                    std::size_t width) {
  auto first = std::find_if(value.begin(), value.end(), [](unsigned char b) { return b != 0; });
  const auto significant = static_cast<std::size_t>(value.end() - first);
  if (significant > width) {
    return base::fail("public key coordinate is longer than the curve allows");
  }
  // Pads on the left: for a width of 4, the bytes 00 00 00 12 34 have 2 significant ones and
  // become 00 00 12 34. A value that is empty or all zeros becomes `width` zeros.
  std::vector<std::uint8_t> out(width - significant, 0);
  out.insert(out.end(), first, value.end());
  return out;
}

// The uncompressed public point (0x04 || X || Y, 65 bytes), as the public key carries it.
base::Result<std::vector<std::uint8_t>> public_point(gnutls_x509_privkey_t key) {
  gnutls_ecc_curve_t curve{};
  OwnedDatum x;
  OwnedDatum y;
  OwnedDatum k;
  // The OwnedDatum objects exist before this call, so whatever GnuTLS allocates is freed on every
  // return below.
  if (int rc = gnutls_x509_privkey_export_ecc_raw(key, &curve, x.out(), y.out(), k.out()); rc < 0) {
    return base::fail(gnutls_error("reading the public key", rc));
  }
  // Without the fixed width, a coordinate with a leading zero could shorten the point and shift Y,
  // which would change the digest made from it.
  auto x_bytes = fixed_width(x.bytes(), kCoordinateBytes);
  auto y_bytes = fixed_width(y.bytes(), kCoordinateBytes);
  if (!x_bytes || !y_bytes) {
    return base::fail(!x_bytes ? x_bytes.error() : y_bytes.error());
  }
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x_bytes->begin(), x_bytes->end());
  point.insert(point.end(), y_bytes->begin(), y_bytes->end());
  return point;
}

base::Result<std::array<std::uint8_t, 32>> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  if (int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
      rc < 0) {
    return base::fail(gnutls_error("hashing", rc));
  }
  return digest;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: a 32-byte digest gives 34 / 3 * 4 = 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Bytes missing from the last group stay zero bits.
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) {
      group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    }
    if (n > 2) {
      group |= bytes[i + 2];
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n input bytes give n + 1 characters, and the rest is padding. The single byte 0x4D makes
      // the group 0x4D0000, whose first two 6-bit values are 19 and 16, so the output is "TQ==".
      out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

base::Result<void> add_san(gnutls_x509_crt_t crt, const SanEntry& entry) {
  int rc = 0;
  if (const auto* ip = std::get_if<IpEntry>(&entry)) {
    // The append flag keeps the names added before; setting instead would leave only the last one.
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip->bytes.data(),
                                              static_cast<unsigned>(ip->bytes.size()),
                                              GNUTLS_FSAN_APPEND);
  } else {
    const auto& dns = std::get<DnsEntry>(entry);
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns.name.data(),
                                              static_cast<unsigned>(dns.name.size()),
                                              GNUTLS_FSAN_APPEND);
  }
  if (rc < 0) {
    return base::fail(gnutls_error("adding a subject alternative name", rc));
  }
  return {};
}

// Fails with `what` and GnuTLS's text when `rc` is a GnuTLS error.
base::Result<void> check(int rc, const char* what) {
  if (rc < 0) {
    return base::fail(gnutls_error(what, rc));
  }
  return {};
}

// Sets every field of the certificate to be signed.
base::Result<void> fill_certificate(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key,
                                    std::span<const std::uint8_t> serial, std::time_t not_before,
                                    std::time_t not_after, const std::vector<SanEntry>& entries) {
  const std::string_view common_name = kSelfSignedCommonName;
  // X.509 allows extensions, and so alternative names, only from version 3 on.
  if (auto ok = check(gnutls_x509_crt_set_version(crt, 3), "setting the certificate version");
      !ok) {
    return ok;
  }
  if (auto ok = check(gnutls_x509_crt_set_key(crt, key), "setting the public key"); !ok) {
    return ok;
  }
  if (auto ok = check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()),
                      "setting the serial number");
      !ok) {
    return ok;
  }
  // Only the subject is set here; signing copies the issuer name from the issuing certificate,
  // which is this same one.
  if (auto ok = check(
          gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                        static_cast<unsigned>(common_name.size())),
          "setting the subject");
      !ok) {
    return ok;
  }
  if (auto ok = check(gnutls_x509_crt_set_activation_time(crt, not_before),
                      "setting the start of validity");
      !ok) {
    return ok;
  }
  if (auto ok =
          check(gnutls_x509_crt_set_expiration_time(crt, not_after), "setting the end of validity");
      !ok) {
    return ok;
  }
  for (const auto& entry : entries) {
    if (auto ok = add_san(crt, entry); !ok) {
      return ok;
    }
  }
  return {};
}

// Rounds down to whole seconds, the precision of certificate times, so the result does not depend
// on how to_time_t treats fractions.
std::time_t whole_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

base::Result<Identity> self_signed(std::span<const std::string> names,
                                   std::chrono::system_clock::time_point now) {
  // Done first, so that a bad name fails before the cost of generating a key.
  auto entries = san_entries(names);
  if (!entries) {
    return base::fail(entries.error().context("building certificate params"));
  }
  // UTC has no leap seconds in this arithmetic, so one hour back and 13 calendar days ahead
  // (same time of day) are plain offsets from the one clock reading.
  const auto not_before = whole_seconds(now - 1h);
  const auto not_after = whole_seconds(now + std::chrono::days(13));

  gnutls_x509_privkey_t raw_key = nullptr;
  if (auto ok = check(gnutls_x509_privkey_init(&raw_key), "creating the private key"); !ok) {
    return base::fail(ok.error());
  }
  X509KeyPtr key(raw_key);
  // GNUTLS_CURVE_TO_BITS passes the curve itself in the argument for the key size, so exactly
  // P-256 is used.
  if (auto ok =
          check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                "generating the ECDSA P-256 key pair");
      !ok) {
    return base::fail(ok.error());
  }

  auto point = public_point(key.get());
  if (!point) {
    return base::fail(point.error());
  }
  auto point_digest = sha256(*point);
  if (!point_digest) {
    return base::fail(point_digest.error());
  }
  // The serial is the first 20 of the digest's 32 bytes, so a new key brings a new serial without
  // a separate random source.
  std::array<std::uint8_t, kSerialBytes> serial{};
  std::copy_n(point_digest->begin(), kSerialBytes, serial.begin());
  // DER integers are signed: a first byte of 0xE5 would need a zero byte before it, making 21
  // bytes. Clearing the top bit turns it into 0x65 and keeps the serial within 20.
  serial[0] &= 0x7f;  // a positive integer

  gnutls_x509_crt_t raw_crt = nullptr;
  if (auto ok = check(gnutls_x509_crt_init(&raw_crt), "creating the certificate"); !ok) {
    return base::fail(ok.error());
  }
  CrtPtr crt(raw_crt);
  if (auto ok = fill_certificate(crt.get(), key.get(), serial, not_before, not_after, *entries);
      !ok) {
    return base::fail(ok.error());
  }
  // The certificate is passed as both subject and issuer, which makes it self-signed. The
  // signature covers the fields set above, so none may change after this.
  if (auto ok = check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
                      "signing the certificate");
      !ok) {
    return base::fail(ok.error());
  }

  OwnedDatum der;
  if (auto ok = check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, der.out()),
                      "encoding the certificate");
      !ok) {
    return base::fail(ok.error());
  }
  OwnedDatum pkcs8;
  if (auto ok = check(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                        GNUTLS_PKCS_PLAIN, pkcs8.out()),
                      "encoding the private key");
      !ok) {
    return base::fail(ok.error());
  }

  Identity identity;
  // Copies the bytes into vectors, as the GnuTLS buffers are freed on return.
  identity.chain.emplace_back(der.bytes().begin(), der.bytes().end());
  identity.private_key_pkcs8.assign(pkcs8.bytes().begin(), pkcs8.bytes().end());
  // Hashes the very bytes stored in the chain, so certhash matches chain[0] exactly.
  auto digest = sha256(identity.chain.front());
  if (!digest) {
    return base::fail(digest.error());
  }
  identity.certhash = base64_encode(*digest);
  return identity;
}

base::Result<Identity> self_signed(std::span<const std::string> names) {
  return self_signed(names, std::chrono::system_clock::now());
}

// The input is hashed as it is, without being parsed, so the same certificate in PEM form would
// give a different hash.
base::Result<std::string> certificate_hash(std::span<const std::uint8_t> der) {
  auto digest = sha256(der);
  if (!digest) {
    return base::fail(digest.error());
  }
  return base64_encode(*digest);
}

}  // namespace pelmor::transport
