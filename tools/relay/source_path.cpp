/*
 * Extracts and decodes the source name from a request path in one pass, giving up at the first
 * malformed part.
 */
#include "relay/source_path.hpp"

namespace pelmor::relay {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> source_name_of_path(std::string_view path) {
  // The cut comes before decoding, so an escaped question mark (%3F) stays part of the name.
  if (const auto query = path.find_first_of("?#"); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  path.remove_prefix(1);
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      return std::nullopt;
    }
    if (c != '%') {
      name.push_back(c);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
    // passes.
    if (i + 2 >= path.size()) {
      return std::nullopt;
    }
    const auto high = hex_digit(path[i + 1]);
    const auto low = hex_digit(path[i + 2]);
    if (!high || !low) {
      return std::nullopt;
    }
    // For %C3 this is 12 * 16 + 3 = 195, one byte of a UTF-8 letter.
    name.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

}  // namespace pelmor::relay
