#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::sender {

// The standard reason phrase of an HTTP status code (IANA's HTTP Status Code Registry, with
// the names of RFC 9110, and 418 I'm a teapot); none for a code without one.
std::optional<std::string_view> reason_phrase(long code);

// The code and its reason phrase, "404 Not Found", or "599 <unknown status code>".
std::string status_text(long code);

}  // namespace pelmor::sender
