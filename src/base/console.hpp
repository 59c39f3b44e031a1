#pragma once

#include <string_view>

namespace pelmor::base {

// Operator-facing console lines. Each call writes one whole line (a newline is appended) and
// flushes it, so lines of concurrent tasks interleave only line by line.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace pelmor::base
