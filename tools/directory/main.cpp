// pelmor-directory: a development directory. Senders register with POST /register; browsers
// list the live sources at / and open one through its direct door or through the relay.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/console.hpp"
#include "directory/directory_service.hpp"
#include "directory/http_server.hpp"
#include "directory/registry.hpp"

namespace {

using namespace pelmor;
using namespace std::chrono_literals;

constexpr const char* kAbout =
    "pelmor-directory: a development directory for trying the directory road and for testing, "
    "not a production service. Senders register with --directory-url http://<listen>:<port>; "
    "the page at / lists the live sources and opens each through its direct door or through "
    "the relay given by --relay-url and --relay-certhash. Plain HTTP, on loopback unless "
    "--listen says otherwise: browsers treat a page from http://localhost or 127.0.0.1 as a "
    "secure context, which WebTransport needs.";

// Test hook for process-level tests: a positive number of milliseconds here replaces the 45 s
// a source is kept after its last registration.
constexpr const char* kKeepEnv = "PELMOR_TEST_DIRECTORY_KEEP_MS";
constexpr std::chrono::milliseconds kKeep = 45s;

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8090;
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_certhash;
};

std::chrono::milliseconds keep_from_environment() {
  const char* text = std::getenv(kKeepEnv);
  if (text == nullptr) {
    return kKeep;
  }
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text || value == 0) {
    return kKeep;
  }
  return std::chrono::milliseconds(value);
}

std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) {
    return fmt::format("{}s", delay.count() / 1000);
  }
  return fmt::format("{}ms", delay.count());
}

int serve(const Options& options) {
  // The signals are taken by sigtimedwait below; blocked before the server's thread starts,
  // which inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto keep = keep_from_environment();
  directory::Registry registry(keep);
  std::optional<directory::RelayDoor> relay;
  if (options.relay_url) {
    relay = directory::RelayDoor{*options.relay_url, *options.relay_certhash};
  }
  directory::DirectoryService service(registry, relay,
                                      [] { return directory::Registry::Clock::now(); });
  auto server = directory::HttpServer::start(
      options.listen, options.port,
      [&service](const directory::HttpRequest& request) { return service.handle(request); });
  if (!server) {
    base::print_err(server.error().context("starting the HTTP server").report());
    return 1;
  }
  const std::string host =
      options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
  const std::string base_url = fmt::format("http://{}:{}", host, (*server)->port());

  base::print_out(
      "pelmor-directory ready (development directory: for trying the directory road and tests).");
  base::print_out(fmt::format("  page   : {}/", base_url));
  base::print_out(fmt::format("  senders: --directory-url {}", base_url));
  base::print_out(relay ? fmt::format("  relay  : {} (certhash {})", relay->url, relay->certhash)
                        : std::string("  relay  : none (--relay-url and --relay-certhash)"));
  base::print_out(fmt::format("  keep   : {} after the last registration", seconds_text(keep)));
  base::print_out("");
  base::print_out("Listing (Ctrl-C to quit)...");

  const timespec tick{0, 200'000'000};
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
      return 0;
    }
    for (const auto& name : registry.expire(directory::Registry::Clock::now())) {
      base::print_out(
          fmt::format("- [source] {} expired: no registration for {}", name, seconds_text(keep)));
    }
  }
}

}  // namespace

// What may throw here is option set-up, whose errors are programming faults; std::terminate
// reports them. Run-time failures are values.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  CLI::App app{kAbout, "pelmor-directory"};
  app.option_defaults()->always_capture_default();
  app.add_option("--listen", options.listen, "Address to listen on (IPv4 or IPv6 literal)")
      ->type_name("ADDRESS");
  app.add_option("--port", options.port, "TCP port of the HTTP server")->type_name("PORT");
  auto* url = app.add_option("--relay-url", options.relay_url,
                             "WebTransport URL of the relay, e.g. https://localhost:4435 (the "
                             "relay's banner shows it); sources are at /<name> under it")
                  ->type_name("URL");
  auto* hash = app.add_option("--relay-certhash", options.relay_certhash,
                              "Certificate hash the relay's banner shows")
                   ->type_name("CERTHASH");
  url->needs(hash);
  hash->needs(url);
  CLI11_PARSE(app, argc, argv);
  return serve(options);
}
