#pragma once

#include <span>
#include <string>
#include <variant>

#include "sender/args.hpp"

namespace pelmor::sender {

// What parsing the command line decided: run with these Args, or end at once with an exit
// status after the parser's text went to the given stream.
struct ExitNow {
  int status = 0;
};

// Parses argv (argv[0] is the program's name, used in the usage line). Help and parse errors
// are printed here, by the parser; the caller only exits with the status.
std::variant<Args, ExitNow> parse_command_line(std::span<const char* const> argv);

}  // namespace pelmor::sender
