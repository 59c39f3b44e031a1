#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::transport::testing {

using Der = std::vector<std::uint8_t>;

// A server certificate and its key, as the endpoint builders take them.
struct IssuedCertificate {
  std::vector<Der> chain;  // leaf only
  Der pkcs8_key;
};

// A private certificate authority for tests: an ECDSA P-256 root that issues server
// certificates (with a DNS name, server-auth purpose) valid for a day. Failures abort the
// test through gtest assertions.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The root certificate as PEM, for a client's trust list.
  [[nodiscard]] const std::string& root_pem() const { return root_pem_; }
  // A certificate for `dns_name` signed by the root.
  [[nodiscard]] IssuedCertificate issue(const std::string& dns_name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string root_pem_;
};

// `der` as PEM text under `label` ("CERTIFICATE", "PRIVATE KEY").
std::string to_pem(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace pelmor::transport::testing
