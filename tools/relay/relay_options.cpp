/*
 * Turns the command line into options or an exit status, and reads a millisecond count from text.
 * CLI11 writes straight into the local RelayOptions through references, so an option that is not
 * given keeps its member default.
 */
#include "relay/relay_options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstring>

namespace pelmor::relay {

namespace {

constexpr const char* kAbout =
    "pelmor-relay: a development relay for trying the relay road and for testing, not a "
    "production relay. Senders dial its uplink port (with --relay-insecure, since its "
    "certificate is self-signed unless --cert/--key are given); browsers watch a source "
    "through its WebTransport door at https://<public-host>:<wt-port>/<source name>, pinning "
    "the certhash it prints.";

}  // namespace

std::variant<RelayOptions, ExitNow> parse_relay_options(std::span<const char* const> argv) {
  RelayOptions options;
  CLI::App app{kAbout, "pelmor-relay"};
  // Must precede the add_option calls, since each option copies these defaults when it is created.
  // It makes the help text show the default values.
  app.option_defaults()->always_capture_default();
  app.add_option("--uplink-port", options.uplink_port, "UDP port senders dial their uplink to")
      ->type_name("PORT");
  app.add_option("--wt-port", options.wt_port, "UDP port of the browsers' WebTransport door")
      ->type_name("PORT");
  app.add_option("--public-host", options.public_host,
                 "Host in the viewers' URL and in the self-signed certificate")
      ->type_name("HOST");
  auto* cert = app.add_option("--cert", options.cert_file,
                              "PEM certificate chain to serve instead of a self-signed one")
                   ->type_name("FILE")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--key", options.key_file, "PEM private key of --cert")
                  ->type_name("FILE")
                  ->check(CLI::ExistingFile);
  // The need goes both ways, so either option alone is a parse error.
  cert->needs(key);
  key->needs(cert);
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& help) {
    // CallForHelp derives from ParseError, so its handler has to come first or help would end with
    // status 2. app.exit prints the text; its own return value is not used.
    app.exit(help);
    return ExitNow{0};
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return ExitNow{2};
  }
  return options;
}

// Accepts the text only if all of it is one decimal number above zero: "1500" gives 1500, while
// "1500ms", "-5", "0", an empty string and a number too large for 64 bits give nullopt.
std::optional<std::uint64_t> positive_millis(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace pelmor::relay
