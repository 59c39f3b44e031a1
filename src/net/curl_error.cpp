#include "net/curl_error.hpp"

#include <fmt/format.h>

#include <string>

namespace pelmor::net {
namespace {

class CurlCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "curl"; }
  [[nodiscard]] std::string message(int code) const override {
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

// Drops the line break libcurl leaves at the end of some error-buffer texts.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

const std::error_category& curl_category() {
  static const CurlCategory category;
  return category;
}

std::error_code make_curl_error_code(CURLcode code) {
  return {static_cast<int>(code), curl_category()};
}

base::Error curl_error(CURLcode code, std::string_view detail) {
  const std::string text = curl_easy_strerror(code);
  detail = trimmed(detail);
  if (detail.empty()) {
    return base::Error(text, make_curl_error_code(code));
  }
  // The detail often ends with the generic text already ("... after 0 ms: Couldn't connect
  // to server"); it is then shown alone.
  if (detail.find(text) != std::string_view::npos) {
    return base::Error(std::string(detail), make_curl_error_code(code));
  }
  return base::Error(fmt::format("{}: {}", text, detail), make_curl_error_code(code));
}

}  // namespace pelmor::net
