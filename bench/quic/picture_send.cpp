// What sending pictures costs the QUIC layer alone: a server endpoint in this process writes a
// pre-encoded picture (length-prefixed, as the video pump frames it) on each of its streams at
// a steady rate, to viewers in a child process (this program, --receive), so that the figures
// are the sending side's only. Per picture it prints the sender's CPU (user + system), the
// sendmmsg calls and packets it handed to the kernel, and the flushes, stream writes into
// ngtcp2, datagrams read (mostly acknowledgements), timer expiries, reactor wake-ups, timerfd
// updates and pool threads woken, and the mean congestion window and send quantum at a flush.
// The counts come from wrappers of those calls that exist only in this program.
//
// Usage: quic_picture_send [--connections C,...] [--streams S] [--sizes BYTES,...]
//                          [--fps F] [--seconds W] [--threads T]
//   default: 8 and 32 connections of one stream each, 40000- and 100000-byte pictures, 30 fps,
//   5 s measured after 1 s of warm-up, 4 sender threads.
//   --sender-cpus / --receiver-cpus LIST (e.g. 0-3 or 4,5): pins this process / the child, so
//   that the receivers do not share the sender's CPUs.
//   --framing split: the length field and the picture as two writes (the pump's older way;
//   default whole: one write of the whole frame, as the pump writes now).
//   --writers connection: each stream's writer runs on its connection's strand (as a direct
//   viewer's pump does; default); own: on a strand of its own (as a relay viewer's pump does,
//   and every pump did before).
//   --trace 1: also prints the first few thousand send-path events of each run, in order.
#include <dlfcn.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "quic/endpoint.hpp"
#include "quic/test_certificate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls counted in this process (the sender's; the child counts its own and ignores them).
struct Counts {
  std::atomic<std::uint64_t> sendmmsg_calls{0};
  std::atomic<std::uint64_t> datagrams{0};  // UDP packets, a GSO train counted per segment
  std::atomic<std::uint64_t> flushes{0};    // one send-quantum query per flush
  std::atomic<std::uint64_t> stream_writes{0};
  std::atomic<std::uint64_t> packets_read{0};
  std::atomic<std::uint64_t> expiries{0};
  std::atomic<std::uint64_t> wakeups{0};
  std::atomic<std::uint64_t> timer_sets{0};  // the reactor's timerfd set to a new earliest time
  std::atomic<std::uint64_t> signals{0};     // a pool thread woken for posted work
  // Summed at each flush, for the means: the congestion window and the send quantum.
  std::atomic<std::uint64_t> cwnd_sum{0};
  std::atomic<std::uint64_t> quantum_sum{0};
};

Counts& counts() {
  static Counts c;
  return c;
}

// With --trace, the first events of the measured window, in order, for reading one picture's
// way out: what each call was and its main figure.
struct TraceEvent {
  std::int64_t ns = 0;
  char what = 0;
  long long value = 0;
};
struct Trace {
  static constexpr std::size_t kEvents = 4096;
  std::atomic<bool> on{false};
  std::atomic<std::size_t> next{0};
  TraceEvent events[kEvents];
};

Trace& trace() {
  static Trace t;
  return t;
}

void note(char what, long long value) {
  Trace& t = trace();
  if (!t.on.load(std::memory_order_relaxed)) {
    return;
  }
  const std::size_t i = t.next.fetch_add(1, std::memory_order_relaxed);
  if (i < Trace::kEvents) {
    t.events[i] = {std::chrono::steady_clock::now().time_since_epoch().count(), what, value};
  }
}

void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

template <typename F>
F next_symbol(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::uint64_t segments_of(const msghdr& hdr) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < hdr.msg_iovlen; ++i) {
    bytes += hdr.msg_iov[i].iov_len;
  }
  if (hdr.msg_control == nullptr) {
    return 1;
  }
  for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) {
      std::uint16_t seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      return seg == 0 ? 1 : (bytes + seg - 1) / seg;
    }
  }
  return 1;
}

}  // namespace

// The counting wrappers: this program's definitions take the place of the library ones for
// every call made from it (the QUIC layer is linked in statically).
extern "C" {

int sendmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags) {
  const long sent = ::syscall(SYS_sendmmsg, fd, msgs, n, flags);
  bump(counts().sendmmsg_calls);
  std::uint64_t segments = 0;
  for (long i = 0; i < sent; ++i) {
    segments += segments_of(msgs[i].msg_hdr);
  }
  bump(counts().datagrams, segments);
  note('S', static_cast<long long>(segments));
  return static_cast<int>(sent);
}

int epoll_wait(int fd, epoll_event* events, int max, int timeout) {
  static const auto real = next_symbol<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  bump(counts().wakeups);
  const int n = real(fd, events, max, timeout);
  note('E', n);
  return n;
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  static const auto real =
      next_symbol<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
  bump(counts().timer_sets);
  return real(fd, flags, value, old);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  static const auto real = next_symbol<int (*)(pthread_cond_t*)>("pthread_cond_signal");
  bump(counts().signals);
  note('K', 0);
  return real(cond);
}

size_t ngtcp2_conn_get_send_quantum(ngtcp2_conn* conn) {
  static const auto real = next_symbol<size_t (*)(ngtcp2_conn*)>("ngtcp2_conn_get_send_quantum");
  bump(counts().flushes);
  ngtcp2_conn_info info{};
  ngtcp2_conn_get_conn_info(conn, &info);
  bump(counts().cwnd_sum, info.cwnd);
  const size_t quantum = real(conn);
  bump(counts().quantum_sum, quantum);
  note('F', static_cast<long long>(info.bytes_in_flight));
  return quantum;
}

ngtcp2_ssize ngtcp2_conn_writev_stream_versioned(ngtcp2_conn* conn, ngtcp2_path* path,
                                                 int pkt_info_version, ngtcp2_pkt_info* pi,
                                                 uint8_t* dest, size_t destlen,
                                                 ngtcp2_ssize* pdatalen, uint32_t flags,
                                                 int64_t stream_id, const ngtcp2_vec* datav,
                                                 size_t datavcnt, ngtcp2_tstamp ts) {
  using Fn =
      ngtcp2_ssize (*)(ngtcp2_conn*, ngtcp2_path*, int, ngtcp2_pkt_info*, uint8_t*, size_t,
                       ngtcp2_ssize*, uint32_t, int64_t, const ngtcp2_vec*, size_t, ngtcp2_tstamp);
  static const auto real = next_symbol<Fn>("ngtcp2_conn_writev_stream_versioned");
  bump(counts().stream_writes);
  const ngtcp2_ssize n = real(conn, path, pkt_info_version, pi, dest, destlen, pdatalen, flags,
                              stream_id, datav, datavcnt, ts);
  note('W', n);
  return n;
}

int ngtcp2_conn_read_pkt_versioned(ngtcp2_conn* conn, const ngtcp2_path* path, int pkt_info_version,
                                   const ngtcp2_pkt_info* pi, const uint8_t* pkt, size_t pktlen,
                                   ngtcp2_tstamp ts) {
  using Fn = int (*)(ngtcp2_conn*, const ngtcp2_path*, int, const ngtcp2_pkt_info*, const uint8_t*,
                     size_t, ngtcp2_tstamp);
  static const auto real = next_symbol<Fn>("ngtcp2_conn_read_pkt_versioned");
  bump(counts().packets_read);
  note('R', static_cast<long long>(pktlen));
  return real(conn, path, pkt_info_version, pi, pkt, pktlen, ts);
}

ngtcp2_tstamp ngtcp2_conn_get_expiry(ngtcp2_conn* conn) {
  static const auto real = next_symbol<ngtcp2_tstamp (*)(ngtcp2_conn*)>("ngtcp2_conn_get_expiry");
  const ngtcp2_tstamp expiry = real(conn);
  const auto now =
      static_cast<ngtcp2_tstamp>(std::chrono::steady_clock::now().time_since_epoch().count());
  note('X', expiry == UINT64_MAX ? -1 : static_cast<long long>(expiry - now) / 1000);
  return expiry;
}

int ngtcp2_conn_handle_expiry(ngtcp2_conn* conn, ngtcp2_tstamp ts) {
  static const auto real =
      next_symbol<int (*)(ngtcp2_conn*, ngtcp2_tstamp)>("ngtcp2_conn_handle_expiry");
  bump(counts().expiries);
  note('T', 0);
  return real(conn, ts);
}

}  // extern "C"

namespace {

using namespace pelmor;

class AcceptAnything final : public quic::CertificateVerifier {
 public:
  std::string_view name() const override { return "AcceptAnything"; }
  base::Result<void> verify(std::span<const quic::Der>, std::string_view) const override {
    return {};
  }
};

struct Snapshot {
  double user = 0;
  double system = 0;
  std::uint64_t pictures = 0;
  std::uint64_t values[11] = {};
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Snapshot snapshot(const std::atomic<std::uint64_t>& pictures) {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  const Counts& c = counts();
  return {seconds(r.ru_utime),
          seconds(r.ru_stime),
          pictures.load(),
          {c.sendmmsg_calls.load(), c.datagrams.load(), c.flushes.load(), c.stream_writes.load(),
           c.packets_read.load(), c.expiries.load(), c.wakeups.load(), c.cwnd_sum.load(),
           c.quantum_sum.load(), c.timer_sets.load(), c.signals.load()}};
}

// One run's shared state: the writers' stop flag and picture count, and the ended connections.
struct Run {
  std::vector<std::uint8_t> picture;
  Clock::duration interval{};
  int streams_per_connection = 1;
  int total_streams = 1;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<int> connections_ended{0};
  int connections = 0;
  std::promise<void> all_ended;
  std::atomic<int> writers_started{0};
  bool whole_frames = true;  // one write per picture, as the video pump writes
  bool writers_on_connection = true;
};

// Writes the picture every interval, from `phase` on, until told to stop; then finishes.
asio::awaitable<void> write_pictures(Run& run, quic::SendStream stream, Clock::duration phase) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> scratch;
  auto next = Clock::now() + phase;
  run.writers_started.fetch_add(1);
  while (!run.stop.load(std::memory_order_relaxed)) {
    timer.expires_at(next);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    note('P', static_cast<long long>(run.picture.size()));
    const bool written = run.whole_frames
                             ? bool(co_await protocol::write_frame(stream, run.picture, scratch))
                             : bool(co_await protocol::write_frame(stream, run.picture));
    if (!written) {
      break;
    }
    run.pictures.fetch_add(1, std::memory_order_relaxed);
    next += run.interval;
    // Behind schedule (the receiver or the machine is slow): skip rather than burst.
    if (const auto now = Clock::now(); next < now) {
      next = now;
    }
  }
  (void)co_await stream.finish();
}

asio::awaitable<void> serve_connection(Run& run, quic::Incoming incoming, int first_stream) {
  auto conn = co_await incoming.accept();
  if (conn) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (run.writers_on_connection) {
      ex = conn->executor();
    }
    for (int i = 0; i < run.streams_per_connection; ++i) {
      auto stream = co_await conn->open_uni();
      if (!stream) {
        std::fprintf(stderr, "open_uni: %s\n", stream.error().message().c_str());
        break;
      }
      const auto phase = run.interval * (first_stream + i) / run.total_streams;
      asio::co_spawn(ex, write_pictures(run, std::move(*stream), phase), asio::detached);
    }
    // The receiver closes once it has read every stream to its end.
    (void)co_await conn->closed();
  } else {
    std::fprintf(stderr, "accept: %s\n", conn.error().message().c_str());
  }
  if (run.connections_ended.fetch_add(1) + 1 == run.connections) {
    run.all_ended.set_value();
  }
}

asio::awaitable<void> accept_all(Run& run, std::shared_ptr<quic::Endpoint> server) {
  auto ex = co_await asio::this_coro::executor;
  for (int c = 0; c < run.connections; ++c) {
    auto incoming = co_await server->accept();
    if (!incoming) {
      co_return;
    }
    asio::co_spawn(asio::make_strand(ex),
                   serve_connection(run, std::move(*incoming), c * run.streams_per_connection),
                   asio::detached);
  }
}

// Pins this process to a CPU list such as "0-3" or "4,6-7"; an empty list leaves it alone.
void pin(const std::string& list) {
  if (list.empty()) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) {
      end = list.size();
    }
    const std::string part = list.substr(pos, end - pos);
    const std::size_t dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int cpu = lo; cpu <= hi; ++cpu) {
      CPU_SET(cpu, &set);
    }
    pos = end + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
  }
}

pid_t spawn_receiver(std::uint16_t port, int connections, int streams,
                     const std::string& receiver_cpus) {
  const std::string args[] = {"/proc/self/exe",        "--receive",
                              std::to_string(port),    std::to_string(connections),
                              std::to_string(streams), receiver_cpus.empty() ? "-" : receiver_cpus};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Prints the traced events, one line each, runs of stream writes folded into one line.
void print_trace() {
  const Trace& t = trace();
  const std::size_t n = std::min(t.next.load(), Trace::kEvents);
  if (n == 0) {
    return;
  }
  std::printf(
      "trace (us from the first event; P picture write, F flush [bytes in flight], "
      "W packet writes [count], S sendmmsg [packets], R datagram read [bytes], "
      "T timer expiry, X expiry asked for [us from now], E reactor wake-up [events], K thread "
      "woken):\n");
  const std::int64_t t0 = t.events[0].ns;
  for (std::size_t i = 0; i < n;) {
    const TraceEvent& e = t.events[i];
    std::size_t run = 1;
    if (e.what == 'W') {
      while (i + run < n && t.events[i + run].what == 'W') {
        ++run;
      }
    }
    std::printf("%10.1f %c %lld\n", static_cast<double>(e.ns - t0) / 1e3, e.what,
                e.what == 'W' ? static_cast<long long>(run) : e.value);
    i += run;
  }
}

void print_header() {
  std::printf(
      "%-6s %-8s %7s %7s %7s | per picture: %7s %7s %7s %7s %7s %7s %7s %7s %7s | "
      "mean at flush: %7s %7s\n",
      "conns", "picture", "pict/s", "CPU us", "sys us", "sendmmsg", "packets", "flushes", "writev",
      "dgr in", "expiry", "epoll", "timerfd", "signals", "cwnd KB", "quantum");
}

void run_one(int connections, int streams, std::size_t size, double fps, double window,
             unsigned threads, const std::string& receiver_cpus, bool traced, bool whole_frames,
             bool writers_on_connection) {
  Run run;
  run.picture.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    run.picture[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  }
  run.interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
  run.streams_per_connection = streams;
  run.connections = connections;
  run.whole_frames = whole_frames;
  run.writers_on_connection = writers_on_connection;
  run.total_streams = connections * streams;

  asio::thread_pool pool(threads);
  auto id = quic::testing::self_signed_identity();
  auto tls = quic::ServerTlsContext::create(id.chain, id.key, {"bench"});
  // With the settings the sender's endpoints run with.
  auto server = quic::Endpoint::server(pool.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                       *tls, quic::TransportSettings::for_sending());
  if (!tls || !server) {
    std::fprintf(stderr, "server endpoint failed\n");
    std::exit(1);
  }
  const pid_t child =
      spawn_receiver((*server)->local_endpoint().port(), connections, streams, receiver_cpus);
  asio::co_spawn(pool, accept_all(run, *server), asio::detached);

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (run.writers_started.load() < run.total_streams && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Snapshot a = snapshot(run.pictures);
  trace().on = traced;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const Snapshot b = snapshot(run.pictures);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.stop = true;

  if (run.all_ended.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "receiver did not close every connection\n");
  }
  int status = 0;
  waitpid(child, &status, 0);
  (*server)->close();
  pool.join();

  const double pictures = static_cast<double>(b.pictures - a.pictures);
  const double per = pictures > 0 ? 1 / pictures : 0;
  const auto flushes = static_cast<double>(b.values[2] - a.values[2]);
  char label[32];
  std::snprintf(label, sizeof label, "%zu B", size);
  char conns[32];
  std::snprintf(conns, sizeof conns, streams == 1 ? "%d" : "%dx%d", connections, streams);
  const auto count = [&](std::size_t k) {
    return static_cast<double>(b.values[k] - a.values[k]) * per;
  };
  const auto mean = [&](std::size_t k) {
    return flushes > 0 ? static_cast<double>(b.values[k] - a.values[k]) / flushes / 1e3 : 0.0;
  };
  std::printf(
      "%-6s %-8s %7.1f %7.1f %7.1f | %21.2f %7.1f %7.2f %7.1f %7.2f %7.2f %7.2f %7.2f "
      "%7.2f | %22.1f %7.1f%s\n",
      conns, label, pictures / wall, (b.user + b.system - a.user - a.system) * 1e6 * per,
      (b.system - a.system) * 1e6 * per, count(0), count(1), count(2), count(3), count(4), count(5),
      count(6), count(9), count(10), mean(7), mean(8),
      WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (receiver failed)");
  if (traced) {
    trace().on = false;
    print_trace();
    trace().next = 0;
  }
  std::fflush(stdout);
}

// ------------------------------------------------------------------------------------------
// The receiving side (child process): reads every stream to its end, then closes.

asio::awaitable<void> drain(quic::RecvStream stream, int& left, asio::steady_timer& done) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) {
      break;
    }
  }
  if (--left == 0) {
    done.cancel();
  }
}

asio::awaitable<bool> view(std::shared_ptr<quic::Endpoint> client, asio::ip::udp::endpoint server,
                           int streams) {
  auto connecting = client->connect(server, "localhost");
  if (!connecting) {
    co_return false;
  }
  auto conn = co_await connecting->wait();
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;  // a strand: drains and this share it
  asio::steady_timer done(ex, Clock::time_point::max());
  int left = streams;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await conn->accept_uni();
    if (!s) {
      co_return false;
    }
    asio::co_spawn(ex, drain(std::move(*s), left, done), asio::detached);
  }
  asio::error_code ec;
  co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  conn->close(0, "");
  co_return true;
}

int receive(std::uint16_t port, int connections, int streams) {
  asio::thread_pool pool(4);
  auto tls = quic::ClientTlsContext::with_verifier({"bench"}, std::make_shared<AcceptAnything>());
  auto client =
      quic::Endpoint::client(pool.get_executor(), {asio::ip::address_v4::loopback(), 0}, *tls);
  if (!client) {
    return 1;
  }
  const asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), port);
  std::vector<std::future<bool>> views;
  views.reserve(static_cast<std::size_t>(connections));
  for (int c = 0; c < connections; ++c) {
    views.push_back(
        asio::co_spawn(asio::make_strand(pool), view(*client, server, streams), asio::use_future));
  }
  bool ok = true;
  for (auto& v : views) {
    ok = v.get() && ok;
  }
  // Let the close packets leave before the endpoint goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*client)->close();
  pool.join();
  return ok ? 0 : 1;
}

std::vector<long> numbers(const std::string& list) {
  std::vector<long> out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) {
      end = list.size();
    }
    out.push_back(std::stol(list.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

}  // namespace

// A benchmark that meets an exception ends with std::terminate's report of it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--receive") {
    pin(args[4] == "-" ? "" : args[4]);
    return receive(static_cast<std::uint16_t>(std::stoul(args[1])), std::stoi(args[2]),
                   std::stoi(args[3]));
  }
  std::vector<long> connections = {8, 32};
  std::vector<long> sizes = {40000, 100000};
  int streams = 1;
  double fps = 30;
  double window = 5;
  unsigned threads = 4;
  std::string receiver_cpus;
  bool traced = false;
  bool whole_frames = true;
  bool writers_on_connection = true;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--connections") {
      connections = numbers(value);
    } else if (key == "--sizes") {
      sizes = numbers(value);
    } else if (key == "--streams") {
      streams = std::stoi(value);
    } else if (key == "--fps") {
      fps = std::stod(value);
    } else if (key == "--seconds") {
      window = std::stod(value);
    } else if (key == "--sender-cpus") {
      pin(value);
    } else if (key == "--receiver-cpus") {
      receiver_cpus = value;
    } else if (key == "--framing") {
      whole_frames = value != "split";
    } else if (key == "--writers") {
      writers_on_connection = value != "own";
    } else if (key == "--trace") {
      traced = value == "1";
    } else if (key == "--threads") {
      threads = static_cast<unsigned>(std::stoul(value));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  std::printf(
      "pictures at %.0f fps per stream, %d stream(s) per connection, %u sender threads, "
      "%.1f s measured, %s frames, writers on %s; CPU of the sending process only\n",
      fps, streams, threads, window, whole_frames ? "whole" : "split",
      writers_on_connection ? "the connection's strand" : "strands of their own");
  print_header();
  for (const long size : sizes) {
    for (const long c : connections) {
      run_one(static_cast<int>(c), streams, static_cast<std::size_t>(size), fps, window, threads,
              receiver_cpus, traced, whole_frames, writers_on_connection);
    }
  }
  return 0;
}
