// Prints what a server holds for connection attempts that never complete their handshake
// (their first Initial arrives, the answers reach nobody, as from a forged source address),
// side by side for the server's admission settings:
//   default        Retry only above the threshold, so these attempts are held;
//   retry always   every attempt must first answer a Retry: nothing is held;
//   cap            at most the cap is held, the rest are dropped.
// Figures are glibc heap bytes in use (mallinfo2), minus what the client side of the same
// attempts holds (measured against a socket that never answers).
// Usage: quic_pending_attempts [attempts, default 500]
#include <gnutls/gnutls.h>
#include <malloc.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/test_certificate.hpp"

namespace {

using namespace pelmor;
using namespace std::chrono_literals;

class AcceptAnything final : public quic::CertificateVerifier {
 public:
  std::string_view name() const override { return "AcceptAnything"; }
  base::Result<void> verify(std::span<const quic::Der>, std::string_view) const override {
    return {};
  }
};

std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Passes what clients send on to `target`, from its own socket; drops every answer.
class OneWayForwarder {
 public:
  explicit OneWayForwarder(asio::ip::udp::endpoint target)
      : front_(io_, {asio::ip::address_v4::loopback(), 0}),
        back_(io_, {asio::ip::address_v4::loopback(), 0}),
        target_(std::move(target)),
        thread_([this] { run(); }) {}
  ~OneWayForwarder() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] asio::ip::udp::endpoint endpoint() const { return front_.local_endpoint(); }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 20) <= 0) {
        continue;
      }
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      if ((fds[0].revents & POLLIN) != 0) {
        const auto n = front_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec) {
          back_.send_to(asio::buffer(buffer.data(), n), target_, 0, ec);
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        (void)back_.receive_from(asio::buffer(buffer), from, 0, ec);
      }
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts `n` attempts through a one-way forwarder to `target`, lets them settle, and returns
// the heap growth while they are held.
std::size_t held_growth(asio::thread_pool& pool, asio::ip::udp::endpoint target, int n) {
  auto tls = quic::ClientTlsContext::with_verifier({"h3"}, std::make_shared<AcceptAnything>());
  quic::TransportSettings settings;
  settings.keep_alive = std::chrono::nanoseconds::zero();
  auto client = quic::Endpoint::client(pool.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                       *tls, settings);
  OneWayForwarder forwarder(std::move(target));
  std::this_thread::sleep_for(200ms);
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  std::vector<quic::Connecting> attempts;
  for (int i = 0; i < n; ++i) {
    auto connecting = (*client)->connect(forwarder.endpoint(), "localhost");
    if (connecting) {
      attempts.push_back(std::move(*connecting));
    }
    if (i % 50 == 49) {
      std::this_thread::sleep_for(10ms);  // no socket buffer overrun
    }
  }
  std::this_thread::sleep_for(1500ms);
  const std::size_t after = heap_in_use();
  attempts.clear();
  (*client)->close();
  return after > before ? after - before : 0;
}

}  // namespace

// A benchmark that meets an exception ends with std::terminate's report of it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  gnutls_global_init();
  asio::thread_pool pool(4);
  auto id = quic::testing::self_signed_identity();
  auto server_tls = quic::ServerTlsContext::create(id.chain, id.key, {"h3"});

  // A socket that takes the datagrams and never answers: the client side's own share.
  asio::io_context io;
  asio::ip::udp::socket sink(io, {asio::ip::address_v4::loopback(), 0});
  const std::size_t client_share = held_growth(pool, sink.local_endpoint(), n);

  struct Config {
    const char* name;
    std::size_t retry_threshold;
    std::size_t max_pending;
  };
  const Config configs[] = {
      {"default", quic::TransportSettings::kRetryThreshold,
       quic::TransportSettings::kMaxPendingHandshakes},
      {"no Retry, no cap", SIZE_MAX, SIZE_MAX},
      {"retry always", 0, SIZE_MAX},
      {"cap 64, no Retry", SIZE_MAX, 64},
  };
  std::printf("%d attempts held half-way (client share %.1f KB each, subtracted)\n", n,
              static_cast<double>(client_share) / n / 1024);
  std::printf("%-18s %12s %22s\n", "server settings", "server MB", "KB per flood attempt");
  double unbounded = 0;
  for (const auto& config : configs) {
    quic::TransportSettings settings;
    settings.idle_timeout = 30s;
    settings.retry_threshold = config.retry_threshold;
    settings.max_pending_handshakes = config.max_pending;
    auto server = quic::Endpoint::server(pool.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                         *server_tls, settings);
    const std::size_t growth = held_growth(pool, (*server)->local_endpoint(), n);
    const double server_bytes =
        growth > client_share ? static_cast<double>(growth - client_share) : 0.0;
    if (config.retry_threshold == SIZE_MAX && config.max_pending == SIZE_MAX) {
      unbounded = server_bytes;
    }
    std::printf("%-18s %12.1f %22.1f\n", config.name, server_bytes / 1e6, server_bytes / n / 1024);
    (*server)->close();
    std::this_thread::sleep_for(300ms);
  }
  std::printf(
      "one held attempt costs the server %.1f KB; the default settings hold at most %zu "
      "(%.1f MB) of attempts that cannot answer a Retry, %zu (%.1f MB) in all\n",
      unbounded / n / 1024, quic::TransportSettings::kRetryThreshold,
      unbounded / n * quic::TransportSettings::kRetryThreshold / 1e6,
      quic::TransportSettings::kMaxPendingHandshakes,
      unbounded / n * quic::TransportSettings::kMaxPendingHandshakes / 1e6);
  pool.join();
  return 0;
}
