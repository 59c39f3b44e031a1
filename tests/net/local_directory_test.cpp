#include "support/local_directory.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace pelmor::testing {
namespace {

// A blocking POST with plain libcurl, trusting only `trusted_pem`; yields the status or -1.
long blocking_post(const std::string& url, const std::string& trusted_pem) {
  CURL* easy = curl_easy_init();
  curl_blob blob{const_cast<char*>(trusted_pem.data()), trusted_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  long status = -1;
  if (curl_easy_perform(easy) == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_easy_cleanup(easy);
  return status;
}

// The HTTPS mode is a working server: a client that trusts its certificate gets answers, so a
// client that refuses it does so because of the certificate.
TEST(LocalDirectory, AnswersOverTlsAClientThatTrustsItsCertificate) {
  LocalDirectory directory({.tls = true, .status = 202});
  ASSERT_FALSE(directory.certificate_pem().empty());
  EXPECT_EQ(blocking_post(directory.base_url() + "/register", directory.certificate_pem()), 202);
  ASSERT_EQ(directory.requests().size(), 1u);
  EXPECT_EQ(directory.requests()[0].body, "{}");
}

TEST(LocalDirectory, ComesBackOnTheSamePortAfterAStop) {
  LocalDirectory directory;
  const auto port = directory.port();
  EXPECT_EQ(blocking_post(directory.base_url(), ""), 204);
  directory.stop();
  EXPECT_EQ(blocking_post(directory.base_url(), ""), -1);
  directory.start();
  EXPECT_EQ(directory.port(), port);
  EXPECT_EQ(blocking_post(directory.base_url(), ""), 204);
}

}  // namespace
}  // namespace pelmor::testing
