// pelmor-relay: a development relay. Senders keep an uplink to it; browsers watch a source by
// name through its WebTransport door, each session carried on a stream of that uplink.
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "relay/relay_options.hpp"
#include "relay/rethrow.hpp"
#include "relay/uplink_side.hpp"
#include "relay/viewer_side.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"
#include "transport/pem_identity.hpp"

namespace {

using namespace pelmor;

// The check is on `file`, not on `text`: inserting an empty buffer sets the fail bit of `text`
// only. An empty file therefore gives an empty string, while a file that did not open gives the
// error.
base::Result<std::string> read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) {
    return base::fail("cannot read " + path);
  }
  return text.str();
}

base::Result<transport::Identity> make_identity(const relay::RelayOptions& options) {
  // The option parser lets --cert and --key through only as a pair, so the self-signed branch
  // means that neither was given.
  if (options.cert_file && options.key_file) {
    auto chain = read_text(*options.cert_file);
    auto key = read_text(*options.key_file);
    if (!chain || !key) {
      // When both files fail, only the chain's error is reported.
      return base::fail(!chain ? chain.error() : key.error());
    }
    return base::context(transport::identity_from_pem(*chain, *key), "loading --cert and --key");
  }
  const std::vector<std::string> names{options.public_host};
  return base::context(transport::self_signed(names), "generating self-signed identity");
}

// Starts everything in order and returns 1 at the first step that fails, before any accept loop is
// running. Otherwise it blocks until the pool has no work left.
int run(asio::thread_pool& pool, const relay::RelayOptions& options) {
  if (auto crypto = transport::install_crypto_provider(); !crypto) {
    base::print_err(crypto.error().report());
    return 1;
  }
  auto identity = make_identity(options);
  if (!identity) {
    base::print_err(identity.error().report());
    return 1;
  }
  const auto executor = pool.get_executor();
  // Listens on every IPv4 interface. Both endpoints get the same chain and key, so the one
  // certhash printed below holds for either.
  auto uplinks = transport::server_endpoint(
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.uplink_port),
      identity->chain, identity->private_key_pkcs8, {std::string(transport::kUplinkAlpn)});
  if (!uplinks) {
    base::print_err(uplinks.error().context("starting the uplink endpoint").report());
    return 1;
  }
  auto door = transport::wt_server_endpoint(
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.wt_port),
      identity->chain, identity->private_key_pkcs8);
  if (!door) {
    base::print_err(door.error().context("starting the WebTransport endpoint").report());
    return 1;
  }

  relay::UplinkLimits uplink_limits;
  // getenv gives null for an unset variable, which positive_millis accepts; the default limit then
  // stands.
  if (const auto silence = relay::positive_millis(std::getenv(relay::kSilenceEnv))) {
    uplink_limits.silence_limit = std::chrono::milliseconds(*silence);
  }
  // The ports come from the endpoints, not from the options, because port 0 asks the system to
  // choose one.
  const auto uplink_port = (*uplinks)->local_endpoint().port();
  const auto wt_port = (*door)->local_endpoint().port();

  base::print_out("pelmor-relay ready (development relay: for trying the relay road and tests).");
  base::print_out(
      fmt::format("  uplink : udp/{} (ALPN {}; senders add --relay-insecure for a "
                  "self-signed certificate)",
                  uplink_port, transport::kUplinkAlpn));
  base::print_out(
      fmt::format("  viewers: udp/{} (HTTP/3 WebTransport, path /<source name>)", wt_port));
  base::print_out(fmt::format("  url    : https://{}:{}", options.public_host, wt_port));
  base::print_out(fmt::format("  certhash: {}", identity->certhash));
  base::print_out("");
  base::print_out("Relaying (Ctrl-C to quit)...");

  // Both accept loops share this one table: a name listed by an uplink task is what a viewer task
  // looks up.
  auto sources = std::make_shared<relay::SourceTable>();
  asio::co_spawn(executor, relay::accept_uplinks(*uplinks, sources, uplink_limits), relay::rethrow);
  asio::co_spawn(executor, relay::accept_viewers(*door, sources, relay::ViewerLimits{}),
                 relay::rethrow);
  // Waits for the accept loops and for the tasks they spawn on the same executor. The endpoints
  // and the identity are locals of this function, so they stay alive until then.
  pool.join();
  return 0;
}

}  // namespace

// What may throw here is option set-up, whose errors are programming faults; std::terminate
// reports them. Run-time failures are values.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Writing to a closed pipe, such as standard output after its reader has gone, then fails with
  // an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto parsed = pelmor::relay::parse_relay_options(
      std::span<const char* const>(const_cast<const char* const*>(argv), argc));
  if (const auto* exit = std::get_if<pelmor::relay::ExitNow>(&parsed)) {
    return exit->status;
  }
  // hardware_concurrency may return 0 when the count is unknown, so the lower bound guarantees a
  // thread: 0 gives 1, 2 gives 2 and 16 gives 4.
  asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
  return run(pool, std::get<pelmor::relay::RelayOptions>(parsed));
}
