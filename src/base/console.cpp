#include "base/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace pelmor::base {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  // stdio locks the stream for the duration of each call; one fwrite of the whole line keeps
  // lines of different threads apart.
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) {
  write_line(stdout, line);
}
void print_err(std::string_view line) {
  write_line(stderr, line);
}

}  // namespace pelmor::base
