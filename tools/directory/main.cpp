// pelmor-directory: a development directory. Senders register with POST /register; browsers
// list the live sources at / and open one through its direct door or through the relay.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "base/console.hpp"
#include "directory/directory_service.hpp"
#include "directory/registry.hpp"
#include "net/http_server.hpp"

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

// The defaults hold when an option is absent. The two relay values are set together or not at all,
// a rule main() puts on the options and serve() relies on.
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
  // The whole text must be a number: "5000" is taken, while "5000ms" stops short of the end, "-5"
  // and an empty text fail to parse, and "0" is excluded by value. Any of these falls back to the
  // default without a message.
  if (ec != std::errc() || ptr != end || ptr == text || value == 0) {
    return kKeep;
  }
  return std::chrono::milliseconds(value);
}

// Whole seconds are shortened, other values stay exact: 45000 ms gives "45s", 1500 ms gives
// "1500ms".
std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) {
    return fmt::format("{}s", delay.count() / 1000);
  }
  return fmt::format("{}ms", delay.count());
}

// Drops the sources not registered again within the keep time, and says so.
asio::awaitable<void> expire_sources(directory::Registry& registry,
                                     std::chrono::milliseconds keep) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    // Set again after each sweep, so a lapsed source is dropped and reported roughly 200 ms late
    // at worst on an idle thread. The list served to browsers doesn't depend on this tick, since
    // live() filters by time itself.
    tick.expires_after(200ms);
    co_await tick.async_wait(asio::use_awaitable);
    for (const auto& name : registry.expire(directory::Registry::Clock::now())) {
      base::print_out(
          fmt::format("- [source] {} expired: no registration for {}", name, seconds_text(keep)));
    }
  }
}

// Returns the process's exit status: 1 when listening fails or the server stops by itself, 0 when
// a signal ends the run.
int serve(const Options& options) {
  // One thread runs everything: the HTTP server, the expiry tick and the stop signals.
  asio::io_context io(1);
  const auto keep = keep_from_environment();
  directory::Registry registry(keep);
  std::optional<directory::RelayDoor> relay;
  if (options.relay_url) {
    // Reading the hash unchecked relies on the options needing each other; a URL without a hash
    // would make this undefined behaviour.
    relay = directory::RelayDoor{*options.relay_url, *options.relay_certhash};
  }
  // The service keeps a reference to the registry, and the server's handler below keeps one to the
  // service. The declaration order makes them go away in reverse, users first.
  directory::DirectoryService service(registry, relay,
                                      [] { return directory::Registry::Clock::now(); });
  auto server = net::HttpServer::listen(
      io.get_executor(), options.listen, options.port,
      [&service](const net::HttpRequest& request) { return service.handle(request); },
      {.most_post_body_bytes = directory::DirectoryService::kMostBodyBytes});
  if (!server) {
    auto error = server.error();
    // Only a port in use gets the hint about --port; other failures keep their own text. Both then
    // gain the outer context and are reported.
    if (error.any_code().value() == EADDRINUSE) {
      error = error.context(fmt::format(
          "TCP port {} is already in use (is another directory running?); choose another with "
          "--port",
          options.port));
    }
    base::print_err(error.context("starting the HTTP server").report());
    return 1;
  }
  const std::string host =
      options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
  // The port is read from the listening server and not from the options, so the banner shows the
  // one really bound.
  const std::string base_url =
      fmt::format("http://{}:{}", host, (*server)->local_endpoint().port());

  base::print_out(
      "pelmor-directory ready (development directory: for trying the directory road and tests).");
  base::print_out(fmt::format("  page   : {}/", base_url));
  base::print_out(fmt::format("  senders: --directory-url {}", base_url));
  base::print_out(relay ? fmt::format("  relay  : {} (certhash {})", relay->url, relay->certhash)
                        : std::string("  relay  : none (--relay-url and --relay-certhash)"));
  base::print_out(fmt::format("  keep   : {} after the last registration", seconds_text(keep)));
  base::print_out("");
  base::print_out("Listing (Ctrl-C to quit)...");

  int status = 0;
  // Nothing runs until io.run(); this only schedules the accept work and what to do when it ends.
  // The status is set and the loop stopped before a fault is rethrown. The rethrown fault leaves
  // io.run() and, caught nowhere in serve() or main(), terminates the process.
  asio::co_spawn(io, (*server)->serve(), [&](const std::exception_ptr& fault) {
    // serve() ends only when the server cannot go on.
    base::print_err("[directory] the HTTP server stopped");
    status = 1;
    io.stop();
    if (fault) {
      std::rethrow_exception(fault);
    }
  });
  // The sweep loops forever, so it ends early only through an exception. It arrives here as a
  // pointer and would be lost if it were not rethrown.
  asio::co_spawn(io, expire_sources(registry, keep), [](const std::exception_ptr& fault) {
    if (fault) {
      std::rethrow_exception(fault);
    }
  });
  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  // Leaves the status at 0, so Ctrl-C counts as a normal exit.
  stop_signals.async_wait([&io](const std::error_code&, int) { io.stop(); });
  io.run();
  return status;
}

}  // namespace

// What may throw here is option set-up, whose errors are programming faults; std::terminate
// reports them. Run-time failures are values.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Without this, writing to a closed pipe or connection would kill the process instead of
  // returning an error.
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
  // Needed in both directions: with one call alone, the other option could still be given by
  // itself.
  url->needs(hash);
  hash->needs(url);
  // The macro returns from main() on --help or a bad argument, so serve() sees only options that
  // parsed.
  CLI11_PARSE(app, argc, argv);
  return serve(options);
}
