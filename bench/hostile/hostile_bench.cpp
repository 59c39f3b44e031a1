// What hostile and bursty peers cost the built sender in memory, and whether it gives the
// memory back, for each sender build named on the command line (allocator variants), side by
// side in one run:
//
//   flood     N connection attempts in S seconds, each from its own UDP source port: most close
//             right after the handshake, others abandon it midway, open a session and leave, or
//             stream a few pictures; RSS before, at its peak, and after, and how long RSS took
//             to settle after the burst;
//   pending   K handshakes that never complete (their first flight sent, nothing answered):
//             RSS growth per attempt;
//   stuck     M viewers that read the stream description and then grant no credit: RSS growth
//             per viewer, and RSS once they left;
//   streaming M viewers reading at full pace: RSS growth per viewer.
//
// Every phase starts a fresh sender on a free loopback port. A sender that dies is reported as
// such (with its signal) and the run goes on with the next phase.
//
// Usage: hostile_bench [--attempts N] [--seconds S] [--pending K] [--stuck M] [--streaming M]
//                      [--settle S] [--sender NAME=PATH]... [--phases flood,pending,...]
// Without --sender it runs the sender builds this benchmark was built with.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "support/child_process.hpp"
#include "support/wt_test_client.hpp"
#include "transport/crypto_provider.hpp"

#ifndef PELMOR_BENCH_SENDERS
#define PELMOR_BENCH_SENDERS ""
#endif

namespace {

using namespace std::chrono_literals;
using namespace pelmor;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

struct Options {
  int attempts = 2000;
  double seconds = 3;
  int pending = 200;
  int stuck = 20;
  int streaming = 10;
  double settle_s = 20;
  std::vector<std::pair<std::string, std::string>> senders;
  std::vector<std::string> phases{"flood", "pending", "stuck", "streaming"};
};

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

std::pair<std::string, std::string> named_path(const std::string& text) {
  const auto at = text.find('=');
  if (at == std::string::npos) {
    return {text, text};
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

struct Memory {
  long rss_kib = 0;
  long hwm_kib = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> memory.rss_kib;
    } else if (key == "VmHWM:") {
      status >> memory.hwm_kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return memory;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// CPU time (user + system) process `pid` has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14 || index == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One sender on a free port, waited for until it serves.
struct Sender {
  Sender(const std::string& path, std::uint16_t port)
      : process(path, {path, "--wt-port", std::to_string(port)}),
        door(asio::ip::address_v4::loopback(), port) {
    ready = process.wait_for_text(ChildProcess::Stream::out, "Serving", 30s).has_value();
  }
  // The exit status when the sender has ended.
  std::optional<int> ended() { return process.wait_exit(0ms); }
  [[nodiscard]] Memory memory() const { return memory_of(process.pid()); }
  [[nodiscard]] double cpu() const { return cpu_seconds(process.pid()); }

  ChildProcess process;
  asio::ip::udp::endpoint door;
  bool ready = false;
};

std::string death_text(int status) {
  return status > 128 ? fmt::format("CRASHED (signal {})", status - 128)
                      : fmt::format("ENDED (status {})", status);
}

// How one flood attempt behaves.
enum class Attempt { handshake_close, abandon, session_leave, stream_briefly };

Attempt pick(std::mt19937& random) {
  const int roll = static_cast<int>(random() % 100);
  if (roll < 70) {
    return Attempt::handshake_close;
  }
  if (roll < 80) {
    return Attempt::abandon;
  }
  return roll < 90 ? Attempt::session_leave : Attempt::stream_briefly;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// One attempt from its own client endpoint (its own source port), bounded in time.
asio::awaitable<void> attempt(asio::ip::udp::endpoint door, Attempt how,
                              std::shared_ptr<std::atomic<int>> finished) {
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    ~Count() { ++*n; }
  } count{finished};
  quic::TransportSettings settings;
  settings.idle_timeout = 5s;
  auto client = testing::WtTestClient::create(co_await asio::this_coro::executor, settings);
  if (!client) {
    co_return;
  }
  const auto& endpoint = client->endpoint();
  if (how == Attempt::abandon) {
    auto connecting = endpoint->connect(door, "localhost");
    co_await sleep_for(2ms);
    endpoint->close();
    co_return;
  }
  if (how == Attempt::handshake_close) {
    auto connection = co_await client->handshake(door);
    if (connection) {
      connection->close(0, "bye");
    }
    endpoint->close();
    co_return;
  }
  auto session = co_await client->connect(door);
  if (session && how == Attempt::stream_briefly) {
    auto stream = co_await session->open_stream();
    for (int i = 0; stream && i < 4; ++i) {
      auto frame = co_await protocol::read_frame(stream->recv);
      if (!frame || !*frame) {
        break;
      }
    }
  }
  if (session) {
    session->connection.close(0, "bye");
  }
  endpoint->close();
}

// Samples RSS every 100 ms for `window`; returns the last value and when RSS settled: the
// first sample after which every later one stays within 2 MiB of the last.
struct Settled {
  long after_kib = 0;
  double settle_s = 0;
};
Settled settle(Sender& sender, double window_s) {
  std::vector<std::pair<double, long>> samples;
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < window_s) {
    samples.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(),
                         sender.memory().rss_kib);
    std::this_thread::sleep_for(100ms);
  }
  Settled settled;
  if (samples.empty()) {
    return settled;
  }
  settled.after_kib = samples.back().second;
  settled.settle_s = samples.back().first;
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    if (std::abs(it->second - settled.after_kib) > 2048) {
      break;
    }
    settled.settle_s = it->first;
  }
  return settled;
}

std::string flood(const std::string& path, const Options& options) {
  Sender sender(path, testing::free_udp_port());
  if (!sender.ready) {
    return "sender did not start";
  }
  const long before = sender.memory().rss_kib;
  const double cpu_before = sender.cpu();
  asio::thread_pool pool(4);
  auto finished = std::make_shared<std::atomic<int>>(0);
  std::mt19937 random(7);
  const auto spacing = std::chrono::duration<double>(options.seconds / options.attempts);
  const auto start = Clock::now();
  long peak = before;
  for (int i = 0; i < options.attempts; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(spacing * i));
    asio::co_spawn(pool, attempt(sender.door, pick(random), finished), asio::detached);
    if (i % 50 == 0) {
      peak = std::max(peak, sender.memory().rss_kib);
    }
  }
  const auto limit = Clock::now() + 60s;
  while (*finished < options.attempts && Clock::now() < limit && !sender.ended()) {
    peak = std::max(peak, sender.memory().rss_kib);
    std::this_thread::sleep_for(50ms);
  }
  const double burst_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (const auto status = sender.ended()) {
    pool.join();
    return death_text(*status) + fmt::format(" during the flood, {} of {} attempts done",
                                             finished->load(), options.attempts);
  }
  peak = std::max(peak, sender.memory().hwm_kib);
  const double burst_cpu = sender.cpu() - cpu_before;
  const auto settled = settle(sender, options.settle_s);
  pool.join();
  if (const auto status = sender.ended()) {
    return death_text(*status) + " after the flood";
  }
  return fmt::format(
      "before {:6.1f} MiB  peak {:6.1f} MiB  after {:6.1f} MiB  settled {:4.1f} s after the "
      "burst ({} attempts done in {:.1f} s, sender CPU {:.1f} s)",
      mib(before), mib(peak), mib(settled.after_kib), settled.settle_s, finished->load(), burst_s,
      burst_cpu);
}

// The first datagrams of `count` handshakes, grouped by destination connection ID, as our
// client sends them towards a server that never answers.
std::vector<std::vector<std::vector<std::uint8_t>>> first_flights(int count) {
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (sink < 0 || ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("first_flights: loopback sink");
    if (sink >= 0) {
      ::close(sink);
    }
    return {};
  }
  int buffer = 16 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval wait{0, 300'000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::map<std::string, std::vector<std::vector<std::uint8_t>>> flights;
  {
    asio::thread_pool pool(2);
    auto client = testing::WtTestClient::create(pool.get_executor());
    if (client) {
      std::vector<quic::Connecting> attempts;
      const asio::ip::udp::endpoint target(asio::ip::address_v4::loopback(),
                                           ntohs(address.sin_port));
      for (int i = 0; i < count; ++i) {
        if (auto connecting = client->endpoint()->connect(target, "localhost")) {
          attempts.push_back(std::move(*connecting));
        }
      }
      std::vector<std::uint8_t> datagram(65536);
      for (;;) {
        const auto n = ::recv(sink, datagram.data(), datagram.size(), 0);
        if (n <= 0) {
          break;
        }
        if (n < 7 || (datagram[0] & 0x80) == 0 || 6 + datagram[5] > n) {
          continue;
        }
        const std::string dcid(reinterpret_cast<const char*>(datagram.data()) + 6, datagram[5]);
        auto& flight = flights[dcid];
        if (flight.size() < 4) {
          flight.emplace_back(datagram.begin(), datagram.begin() + n);
        }
      }
      client->endpoint()->close();
    }
    pool.join();
  }
  ::close(sink);
  std::vector<std::vector<std::vector<std::uint8_t>>> all;
  all.reserve(flights.size());
  for (auto& [dcid, flight] : flights) {
    all.push_back(std::move(flight));
  }
  return all;
}

std::string pending(const std::string& path, const Options& options) {
  const auto flights = first_flights(options.pending);
  if (flights.empty()) {
    return "no handshake captured";
  }
  Sender sender(path, testing::free_udp_port());
  if (!sender.ready) {
    return "sender did not start";
  }
  std::this_thread::sleep_for(500ms);
  const long before = sender.memory().rss_kib;
  const int source = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in door{};
  door.sin_family = AF_INET;
  door.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  door.sin_port = htons(sender.door.port());
  for (const auto& flight : flights) {
    for (const auto& datagram : flight) {
      ::sendto(source, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&door),
               sizeof door);
    }
  }
  std::this_thread::sleep_for(1500ms);
  const long after = sender.memory().rss_kib;
  ::close(source);
  if (const auto status = sender.ended()) {
    return death_text(*status);
  }
  return fmt::format("{:6.1f} KiB per pending attempt ({} attempts, RSS {:.1f} -> {:.1f} MiB)",
                     static_cast<double>(after - before) / static_cast<double>(flights.size()),
                     flights.size(), mib(before), mib(after));
}

// Viewers that each read the description and then either stop reading (stuck) or read on.
struct ViewerRun {
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
};

asio::awaitable<void> viewer(std::shared_ptr<testing::WtTestClient> client,
                             asio::ip::udp::endpoint door, bool reads_on,
                             std::shared_ptr<ViewerRun> run) {
  auto session = co_await client->connect(door);
  if (!session) {
    co_return;
  }
  auto stream = co_await session->open_stream();
  if (!stream) {
    co_return;
  }
  auto meta = co_await protocol::read_frame(stream->recv);
  if (!meta || !*meta) {
    co_return;
  }
  ++run->ready;
  while (!run->stop) {
    if (reads_on) {
      auto frame = co_await protocol::read_frame(stream->recv);
      if (!frame || !*frame) {
        co_return;
      }
    } else {
      co_await sleep_for(100ms);
    }
  }
  session->connection.close(0, "bye");
}

std::string viewers(const std::string& path, int count, bool reads_on, const Options& options) {
  Sender sender(path, testing::free_udp_port());
  if (!sender.ready) {
    return "sender did not start";
  }
  std::this_thread::sleep_for(500ms);
  const long before = sender.memory().rss_kib;
  asio::thread_pool pool(4);
  // A stuck viewer's own window is small, so that what piles up is the sender's.
  quic::TransportSettings settings;
  if (!reads_on) {
    settings.stream_receive_window = 64u << 10;
  }
  auto run = std::make_shared<ViewerRun>();
  std::vector<std::shared_ptr<testing::WtTestClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = testing::WtTestClient::create(pool.get_executor(), settings);
    if (!client) {
      return "client: " + client.error().message();
    }
    clients.push_back(std::make_shared<testing::WtTestClient>(std::move(*client)));
    asio::co_spawn(pool, viewer(clients.back(), sender.door, reads_on, run), asio::detached);
  }
  const auto limit = Clock::now() + 30s;
  while (run->ready < count && Clock::now() < limit && !sender.ended()) {
    std::this_thread::sleep_for(50ms);
  }
  // Long enough for a stuck viewer's stream to fill whatever the sender lets it hold.
  const double cpu_before = sender.cpu();
  std::this_thread::sleep_for(6s);
  const double cpu_per_viewer = (sender.cpu() - cpu_before) / 6.0 / std::max(1, run->ready.load());
  const long with = sender.memory().rss_kib;
  run->stop = true;
  std::this_thread::sleep_for(300ms);
  for (const auto& client : clients) {
    client->endpoint()->close();
  }
  clients.clear();
  const auto settled = settle(sender, std::min(options.settle_s, 10.0));
  pool.join();
  if (const auto status = sender.ended()) {
    return death_text(*status);
  }
  return fmt::format(
      "{:6.1f} KiB per viewer ({} of {} viewers, RSS {:.1f} -> {:.1f} MiB, {:.1f} MiB after "
      "they left; CPU {:.1f} ms/s per viewer)",
      static_cast<double>(with - before) / std::max(1, run->ready.load()), run->ready.load(), count,
      mib(before), mib(with), mib(settled.after_kib), cpu_per_viewer * 1000);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--attempts") {
      options.attempts = std::stoi(value);
    } else if (key == "--seconds") {
      options.seconds = std::stod(value);
    } else if (key == "--pending") {
      options.pending = std::stoi(value);
    } else if (key == "--stuck") {
      options.stuck = std::stoi(value);
    } else if (key == "--streaming") {
      options.streaming = std::stoi(value);
    } else if (key == "--settle") {
      options.settle_s = std::stod(value);
    } else if (key == "--sender") {
      options.senders.push_back(named_path(value));
    } else if (key == "--phases") {
      options.phases = split(value, ',');
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  if (options.senders.empty()) {
    for (const auto& entry : split(PELMOR_BENCH_SENDERS, '|')) {
      options.senders.push_back(named_path(entry));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!transport::install_crypto_provider()) {
    std::fprintf(stderr, "no crypto provider\n");
    return 1;
  }
  fmt::print(
      "hostile_bench: flood of {} attempts in {} s, {} pending attempts, {} stuck and {} "
      "streaming viewers, settle window {} s\n",
      options.attempts, options.seconds, options.pending, options.stuck, options.streaming,
      options.settle_s);
  for (const auto& phase : options.phases) {
    fmt::print("\n{}\n", phase);
    for (const auto& [name, path] : options.senders) {
      std::string result;
      if (phase == "flood") {
        result = flood(path, options);
      } else if (phase == "pending") {
        result = pending(path, options);
      } else if (phase == "stuck") {
        result = viewers(path, options.stuck, false, options);
      } else if (phase == "streaming") {
        result = viewers(path, options.streaming, true, options);
      } else {
        result = "unknown phase";
      }
      fmt::print("  {:<12} {}\n", name, result);
      std::fflush(stdout);
    }
  }
  return 0;
}
