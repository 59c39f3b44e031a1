// Datagrams from the network to the direct door's QUIC server endpoint. One endpoint on
// 127.0.0.1 lives for the whole fuzzer process; each input goes to it as one UDP datagram from
// one of a few sender sockets (picked by the first byte), then the endpoint's handlers run.
// Every few thousand inputs a real client must still complete a handshake with it.
#include <spdlog/spdlog.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "quic/endpoint.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"

namespace {

using namespace pelmor;
using namespace std::chrono_literals;

constexpr std::size_t kHealthCheckEvery = 4096;

quic::TransportSettings short_settings() {
  quic::TransportSettings settings;
  // Attempts made by fuzzed Initials are forgotten quickly, so they do not pile up.
  settings.idle_timeout = 2s;
  settings.handshake_timeout = 2s;
  settings.keep_alive = 0s;
  return settings;
}

[[noreturn]] void die(const char* what, const base::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.report().c_str());
  std::abort();
}

// Completes one attempt's handshake and drops the connection. A coroutine of its own, not a
// capturing coroutine lambda, whose captured attempt the GCC build freed twice as the harness
// wound down at exit.
asio::awaitable<void> complete_handshake(quic::Incoming attempt) {
  (void)co_await attempt.accept();
}

// Completes the handshake of every attempt that gets that far and then drops the connection.
asio::awaitable<void> accept_all(std::shared_ptr<quic::Endpoint> server) {
  for (;;) {
    auto incoming = co_await server->accept();
    if (!incoming) {
      co_return;
    }
    asio::co_spawn(co_await asio::this_coro::executor, complete_handshake(std::move(*incoming)),
                   asio::detached);
  }
}

struct Harness {
  asio::io_context io;
  std::shared_ptr<quic::Endpoint> server;
  std::shared_ptr<quic::Endpoint> client;
  asio::ip::udp::endpoint target;
  std::vector<asio::ip::udp::socket> senders;
  std::size_t inputs = 0;

  Harness() {
    // The connections log as they close, also while ~Harness drains them at exit: making the
    // log's registry first makes it outlive this static harness.
    spdlog::default_logger_raw();
    if (auto ok = transport::install_crypto_provider(); !ok) {
      die("crypto provider", ok.error());
    }
    auto identity = transport::self_signed(std::vector<std::string>{"127.0.0.1"});
    if (!identity) {
      die("identity", identity.error());
    }
    auto made = transport::wt_server_endpoint(
        io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, identity->chain,
        identity->private_key_pkcs8, short_settings());
    if (!made) {
      die("server endpoint", made.error());
    }
    server = *made;
    target = {asio::ip::address_v4::loopback(), server->local_endpoint().port()};
    auto made_client =
        transport::client_endpoint(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, {"h3"},
                                   {.insecure = true}, short_settings());
    if (!made_client) {
      die("client endpoint", made_client.error());
    }
    client = *made_client;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back(io, asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
    }
    asio::co_spawn(io, accept_all(server), asio::detached);
  }

  // Closes both endpoints and lets every connection wind down, so nothing is left at exit.
  // Only a throwing handler makes run_for throw; std::terminate then reports that fault.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~Harness() {
    client->close();
    server->close();
    client.reset();
    server.reset();
    senders.clear();
    io.run_for(5s);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A real client still gets through; aborts the fuzzer when it does not within 10 s.
  void check_health() {
    std::optional<base::Result<quic::Connection>> outcome;
    auto connecting = client->connect(target, "127.0.0.1");
    if (!connecting) {
      die("health check connect", connecting.error());
    }
    asio::co_spawn(
        io,
        [&, attempt = std::move(*connecting)]() mutable -> asio::awaitable<void> {
          outcome = co_await attempt.wait();
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(50ms);
    }
    if (!outcome) {
      die("health check", base::Error("no handshake within 10 s"));
    }
    if (!*outcome) {
      die("health check", outcome->error());
    }
  }

  void feed(std::span<const std::uint8_t> datagram, std::size_t sender) {
    asio::error_code ec;
    senders[sender % senders.size()].send_to(asio::buffer(datagram.data(), datagram.size()), target,
                                             0, ec);
    // The datagram is queued on the loopback socket already; let the endpoint take it and
    // whatever it posts in turn.
    for (int i = 0; i < 3; ++i) {
      io.poll();
    }
    if (++inputs % kHealthCheckEvery == 0) {
      check_health();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) {
    return 0;
  }
  // One byte of sender choice, then up to one UDP payload's worth (bigger is cut by the kernel
  // anyway at 64 KiB; QUIC datagrams are far smaller).
  harness.feed({data + 1, std::min<std::size_t>(size - 1, 65507)}, data[0]);
  return 0;
}
