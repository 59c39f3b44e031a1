#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace pelmor::relay {

struct RelayOptions {
  std::uint16_t uplink_port = 4434;
  std::uint16_t wt_port = 4435;
  // The host in the viewers' URL and in the self-signed certificate.
  std::string public_host = "localhost";
  // A PEM certificate chain and its key, instead of a self-signed certificate.
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
};

// Parsing ended the run (help, or a command-line error): the exit status.
struct ExitNow {
  int status = 0;
};

std::variant<RelayOptions, ExitNow> parse_relay_options(std::span<const char* const> argv);

// Test hook for process-level tests: a positive number of milliseconds in this variable
// replaces the uplink silence limit (20 s). Anything else in it is ignored.
inline constexpr const char* kSilenceEnv = "PELMOR_TEST_RELAY_SILENCE_MS";
std::optional<std::uint64_t> positive_millis(const char* text);

}  // namespace pelmor::relay
