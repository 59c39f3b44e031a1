#pragma once

#include <map>
#include <optional>
#include <string>

namespace pelmor::testing {

// One plain-HTTP answer as a client saw it.
struct HttpAnswer {
  long status = 0;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

// A blocking request with libcurl (`method` GET, HEAD or any other), bounded to 20 s;
// nullopt when no answer came.
std::optional<HttpAnswer> http_request(const std::string& url, const std::string& method = "GET");

}  // namespace pelmor::testing
