#include <csignal>

#include "sender/startup.hpp"

int main(int argc, char** argv) {
  // A write to a connection the peer has closed must be an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  return pelmor::sender::run_sender(
      std::span<const char* const>(const_cast<const char* const*>(argv), argc));
}
