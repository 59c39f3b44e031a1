#pragma once

#include <chrono>
#include <string>

namespace pelmor::sender {

// RFC 3339 text in UTC with a "+00:00" offset; the fraction is left out when zero, else
// written with 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339(std::chrono::system_clock::time_point when);

}  // namespace pelmor::sender
