// Prints throughput and CPU figures for bulk transfers over loopback:
//   1. one stream of 256 MiB between our client and server endpoints (one process);
//   2. the same transfer between gtlsclient and gtlsserver (the ngtcp2 example pair);
//   3. 100 connections sending 4 MiB each at once.
// Usage: quic_throughput [MiB for the single stream, default 256] [pool threads, default: cores]
//                        [parts to run: any of 1 2 3, default 123]
#include <gnutls/gnutls.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/test_certificate.hpp"

namespace {

using namespace pelmor;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Reports success without looking at the chain or the host name, so the client takes the
// self-signed certificate that run_ours makes anew for each run.
class AcceptAnything final : public quic::CertificateVerifier {
 public:
  std::string_view name() const override { return "AcceptAnything"; }
  base::Result<void> verify(std::span<const quic::Der>, std::string_view) const override {
    return {};
  }
};

// User plus system time. Whole seconds and microseconds are added up apart: 1.5 s user and 0.25 s
// system give 1 + 750000 / 1e6 = 1.75.
double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers the threads of this process, so client and server work are both in it, but
// not spawned children. It is a running total: callers take the difference of two readings.
double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// Speed is in decimal megabytes, CPU cost per binary GiB. For 256 MiB in 0.5 s wall and 0.5 s CPU:
// 268435456 / 0.5 / 1e6 = 536.9 MB/s, and 0.5 / 0.25 = 2.00 CPU s/GiB.
void report(const char* what, std::uint64_t bytes, double wall, double cpu) {
  const double gib = static_cast<double>(bytes) / double(1u << 30);
  std::printf("%-44s %8.1f MB/s  %6.2f CPU s/GiB  (%.2f s wall, %.2f s CPU)\n", what,
              static_cast<double>(bytes) / wall / 1e6, cpu / gib, wall, cpu);
}

// Counts the bytes and overwrites the same buffer on each read. A read error drops the count so
// far and is passed on instead.
asio::awaitable<base::Result<std::uint64_t>> drain(quic::RecvStream& s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      co_return base::fail(n.error());
    }
    // A read of zero bytes marks the end of the stream, which the sender brings about with
    // finish().
    if (*n == 0) {
      co_return total;
    }
    total += *n;
  }
}

asio::awaitable<base::Result<void>> send(quic::SendStream& s, std::uint64_t bytes) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  while (bytes > 0) {
    // The last write is cut to what is left: 300 KiB goes out as 256 KiB and then 44 KiB. The
    // minimum is taken in 64 bits, before the cast to size_t.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, chunk.size()));
    auto ok = co_await s.write(std::span(chunk).first(n));
    if (!ok) {
      co_return ok;
    }
    // Subtracts all of n, so the loop relies on write() succeeding only once it has taken the
    // whole span.
    bytes -= n;
  }
  co_return co_await s.finish();
}

// `connections` clients each send `bytes` on one stream to one server; returns bytes received.
asio::awaitable<std::uint64_t> transfer(std::shared_ptr<quic::Endpoint> srv,
                                        std::shared_ptr<quic::Endpoint> cli, int connections,
                                        std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  // The coroutine reads srv from this closure, which must therefore outlive it. It does, because
  // transfer blocks on srv_future before its locals go away.
  auto server_side = [srv](int n) -> asio::awaitable<std::uint64_t> {
    std::vector<std::future<std::uint64_t>> done;
    auto ex2 = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      auto in = co_await srv->accept();
      // A failed accept ends the loop early; connections taken before it are still drained and
      // counted.
      if (!in) {
        break;
      }
      // Each connection gets its own coroutine, so the loop can accept the next one while earlier
      // ones are still receiving.
      done.push_back(asio::co_spawn(
          ex2,
          [in = std::move(*in)]() mutable -> asio::awaitable<std::uint64_t> {
            auto conn = co_await in.accept();
            // A connection that fails at any step counts as 0 bytes, which run_ours then sees as a
            // shortfall.
            if (!conn) {
              co_return 0;
            }
            auto s = co_await conn->accept_uni();
            if (!s) {
              co_return 0;
            }
            auto got = co_await drain(*s);
            co_return got ? *got : 0;
          },
          asio::use_future));
    }
    std::uint64_t total = 0;
    for (auto& f : done) {
      // get() blocks the pool thread this coroutine runs on, while transfer blocks another on
      // srv_future. The draining coroutines need at least one more thread to make progress.
      total += f.get();
    }
    co_return total;
  };
  auto srv_future = asio::co_spawn(ex, server_side(connections), asio::use_future);
  std::vector<std::future<void>> clients;
  clients.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    // The shared pointers are captured by value, so both endpoints live at least as long as each
    // client coroutine.
    clients.push_back(asio::co_spawn(
        ex,
        [cli, srv, bytes]() -> asio::awaitable<void> {
          auto c = cli->connect(srv->local_endpoint(), "localhost");
          if (!c) {
            co_return;
          }
          auto conn = co_await c->wait();
          if (!conn) {
            std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
            co_return;
          }
          auto s = co_await conn->open_uni();
          if (!s) {
            co_return;
          }
          // A bulk transfer keeps the whole stream send buffer filled.
          (void)co_await s->set_send_kind(quic::SendKind::bulk);
          (void)co_await send(*s, bytes);
          // Keep the connection until the server has everything.
          (void)co_await conn->closed();
        },
        asio::use_future));
  }
  // The future waits block a pool thread: fine for a benchmark with spare threads.
  const std::uint64_t total = srv_future.get();
  // The clients are parked in conn->closed(), so the close has to come before their futures are
  // waited for, and after the server's total is in, or it could cut transfers short.
  cli->close();
  for (auto& f : clients) {
    f.get();
  }
  co_return total;
}

void run_ours(asio::thread_pool& pool, const char* label, int connections, std::uint64_t bytes) {
  auto id = quic::testing::self_signed_identity();
  auto stls = quic::ServerTlsContext::create(id.chain, id.key, {"bench"});
  auto ctls = quic::ClientTlsContext::with_verifier({"bench"}, std::make_shared<AcceptAnything>());
  // Port 0 lets the system pick a free port; clients learn the server's real one from
  // local_endpoint().
  const asio::ip::udp::endpoint any(asio::ip::address_v4::loopback(), 0);
  auto srv = quic::Endpoint::server(pool.get_executor(), any, *stls);
  auto cli = quic::Endpoint::client(pool.get_executor(), any, *ctls);
  if (!srv || !cli) {
    std::fprintf(stderr, "endpoint failed\n");
    return;
  }
  // Measuring starts after the certificate, TLS contexts and endpoints are made, so the figures
  // include the handshakes but not that setup.
  const double cpu0 = self_cpu();
  const auto t0 = Clock::now();
  auto f = asio::co_spawn(pool, transfer(*srv, *cli, connections, bytes), asio::use_future);
  const std::uint64_t got = f.get();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = self_cpu() - cpu0;
  const std::uint64_t expected = bytes * static_cast<std::uint64_t>(connections);
  // A shortfall is printed but does not stop the report, which uses the bytes that really arrived.
  if (got != expected) {
    std::printf("%s: received %llu of %llu bytes\n", label, static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(expected));
  }
  report(label, got, wall, cpu);
}

std::string pem(const quic::Der& der, const char* type) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  gnutls_pem_base64_encode2(type, &in, &out);
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  // GnuTLS allocated the output, so it is released with gnutls_free once the string holds a copy.
  gnutls_free(out.data);
  return s;
}

// Looks the program up in PATH and returns its pid, or -1 if it could not be started. The caller
// has to reap the child.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) {
    // These pointers borrow from args, which outlives the posix_spawnp call.
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A UDP port free on loopback right now, so that runs beside each other do not collide.
unsigned short free_udp_port() {
  asio::io_context io;
  // Binding and reading the port are synchronous, so io never has to run. The socket closes on
  // return, which releases the port for the server.
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

void run_reference(std::uint64_t bytes) {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs beside each other out of one another's files.
  const fs::path dir = fs::temp_directory_path() / ("quic_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto id = quic::testing::self_signed_identity();
  std::ofstream(dir / "cert.pem") << pem(id.chain[0], "CERTIFICATE");
  std::ofstream(dir / "key.pem") << pem(id.key, "PRIVATE KEY");
  const std::string port = std::to_string(free_udp_port());
  const std::string size = std::to_string(bytes);
  // The fixed 1200-byte payload without path MTU discovery matches the datagram size main prints.
  pid_t server = spawn({"gtlsserver", "-q", "--no-pmtud", "--max-udp-payload-size=1200",
                        "--max-dyn-length=" + size, "-d", dir.string(), "127.0.0.1", port,
                        (dir / "key.pem").string(), (dir / "cert.pem").string()});
  if (server < 0) {
    std::printf("gtlsserver not available: reference skipped\n");
    return;
  }
  // The server's output is discarded, so nothing tells when it is listening. The pause gives it
  // 300 ms to start, outside the measured time.
  usleep(300000);
  const auto t0 = Clock::now();
  pid_t client = spawn({"gtlsclient", "-q", "--no-pmtud", "--max-udp-payload-size=1200",
                        "--exit-on-all-streams-close", "127.0.0.1", port,
                        "https://127.0.0.1:" + port + "/" + size});
  int client_status = -1;
  rusage client_usage{};
  if (client > 0) {
    // wait4 returns the usage of this one child, over its whole life including startup.
    wait4(client, &client_status, 0, &client_usage);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The server is stopped after the wall time is taken. Its CPU usage is available only once it
  // has ended and been reaped.
  kill(server, SIGTERM);
  int status = 0;
  rusage server_usage{};
  wait4(server, &status, 0, &server_usage);
  fs::remove_all(dir);
  // A client that could not fetch the body (no handshake, refused request) exits non-zero, and
  // its time would say nothing.
  if (client < 0 || !WIFEXITED(client_status) || WEXITSTATUS(client_status) != 0) {
    std::printf("gtlsclient failed (wait status %d): reference skipped\n", client_status);
    return;
  }
  report("gtlsclient <- gtlsserver, 1 stream", bytes, wall,
         cpu_seconds(client_usage) + cpu_seconds(server_usage));
}

}  // namespace

// A benchmark that meets an exception ends with std::terminate's report of it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  // hardware_concurrency() may return 0. The floor of four leaves threads free while two are
  // blocked in the future waits of transfer; a count given by hand is used as it is.
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2]))
                                    : std::max(4u, std::thread::hardware_concurrency());
  asio::thread_pool pool(threads);
  std::printf("1200-byte datagrams, loopback; CPU is client + server together\n");
  const std::string parts = argc > 3 ? argv[3] : "123";
  if (parts.find('1') != std::string::npos) {
    run_ours(pool, "pelmor quic, 1 stream", 1, mib << 20);
  }
  if (parts.find('2') != std::string::npos) {
    run_reference(mib << 20);
  }
  if (parts.find('3') != std::string::npos) {
    // The size argument does not apply here: the total is always 100 * 4194304 = 419430400 bytes.
    run_ours(pool, "pelmor quic, 100 connections x 4 MiB", 100, 4u << 20);
  }
  pool.join();
  return 0;
}
