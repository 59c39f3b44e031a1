#pragma once

#include <span>

namespace pelmor::sender {

// The whole program: runtime, logging, crypto, command line, banner, bring-ups, then waiting
// for the started tasks. Returns the process exit status.
int run_sender(std::span<const char* const> argv);

}  // namespace pelmor::sender
