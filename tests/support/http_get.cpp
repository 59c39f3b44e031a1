/*
 * Makes one blocking HTTP request with libcurl, whose two callbacks fill the HttpAnswer that is
 * returned.
 */
#include "support/http_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace pelmor::testing {
namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// the one received would abort the transfer.
size_t keep_body(char* data, size_t size, size_t count, void* answer) {
  static_cast<HttpAnswer*>(answer)->body.append(data, size * count);
  return size * count;
}

// Called once per header line. "Content-Type: text/html\r\n" is stored as "content-type" with
// "text/html"; the status line "HTTP/1.1 200 OK" and the closing blank line have no colon and are
// skipped. A repeated header keeps its last value.
size_t keep_header(char* data, size_t size, size_t count, void* answer) {
  std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
      value.remove_suffix(1);
    }
    static_cast<HttpAnswer*>(answer)->headers[name] = std::string(value);
  }
  return size * count;
}

}  // namespace

std::optional<HttpAnswer> http_request(const std::string& url, const std::string& method) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return std::nullopt;
  }
  HttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &keep_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  if (method == "HEAD") {
    // NOBODY also tells libcurl not to wait for a body, which a custom "HEAD" request would do.
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "x=1");
  } else if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // An HTTP error status such as 404 still counts as a successful transfer and is returned as an
  // answer.
  if (curl_easy_perform(curl.get()) != CURLE_OK) {
    return std::nullopt;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace pelmor::testing
