// How many WebTransport viewers the built sender serves at 640x480, 30 fps, JPEG q90 over
// loopback, and what each one costs it.
//
// For each viewer count N of a ramp, a fresh sender is started (optionally pinned with
// taskset), N test clients connect through the direct door, each on its own UDP socket and
// pinning the printed certhash, and after a warm-up every viewer counts the pictures it
// receives over a measuring window. A step passes when every viewer keeps at least the
// minimum rate. The sender's CPU time (utime + stime from /proc/<pid>/stat) over the window
// and its resident memory (VmRSS with N viewers minus VmRSS before the first) are divided by N.
//
// The reference is the bare TurboJPEG encode of the same picture, timed here on the first
// sender CPU: one core could encode 1 / (30 x t) streams (the bare-encode bound). The sender's
// CPU per viewer-picture is printed as a ratio to t, and viewers per core as a ratio to the
// bound; the goal is 2 x the bound.
//
// Usage: viewers_bench [--pelmor PATH] [--sender-cpus LIST] [--steps 1,2,4,...]
//                      [--warmup S] [--window S] [--min-fps F] [--retries K] [--no-refine]
// The benchmark itself runs on whatever CPUs it was started on (run.sh pins it with taskset).
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "support/child_process.hpp"
#include "support/wt_test_client.hpp"
#include "transport/crypto_provider.hpp"
#include "video/change_aware_encoder.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

#ifndef PELMOR_EXE
#define PELMOR_EXE "pelmor"
#endif

namespace {

using namespace std::chrono_literals;
using namespace pelmor;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 30;
constexpr int kQuality = 90;

struct Options {
  std::string pelmor = PELMOR_EXE;
  std::string sender_cpus;  // empty: the sender is not pinned
  std::vector<int> steps = {1,  2,  4,   8,   16,  24,  32,  40,  48,  56,  64,
                            80, 96, 112, 128, 160, 192, 256, 320, 384, 448, 512};
  double warmup_s = 2.0;
  double window_s = 5.0;
  double min_fps = 29.0;
  int retries = 1;  // a failing step is run again this many times before it counts as failed
  bool refine = true;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "viewers_bench: %s\n", message.c_str());
  std::exit(2);
}

std::vector<int> parse_int_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int value = std::atoi(item.c_str());
    if (value <= 0) {
      usage_error("bad viewer count in --steps: " + item);
    }
    out.push_back(value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage_error(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--pelmor") {
      options.pelmor = value();
    } else if (arg == "--sender-cpus") {
      options.sender_cpus = value();
    } else if (arg == "--steps") {
      options.steps = parse_int_list(value());
    } else if (arg == "--warmup") {
      options.warmup_s = std::atof(value().c_str());
    } else if (arg == "--window") {
      options.window_s = std::atof(value().c_str());
    } else if (arg == "--min-fps") {
      options.min_fps = std::atof(value().c_str());
    } else if (arg == "--retries") {
      options.retries = std::atoi(value().c_str());
    } else if (arg == "--no-refine") {
      options.refine = false;
    } else {
      usage_error("unknown option " + arg);
    }
  }
  if (options.window_s <= 0 || options.warmup_s < 0 || options.steps.empty()) {
    usage_error("the window must be positive, the warm-up not negative, the steps not empty");
  }
  return options;
}

// CPU lists as taskset takes them ("0-3,8").
std::vector<int> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto dash = item.find('-');
    const int first = std::atoi(item.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
    for (int c = first; c <= last; ++c) {
      cpus.push_back(c);
    }
  }
  return cpus;
}

std::vector<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) {
        cpus.push_back(c);
      }
    }
  }
  return cpus;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
      ++j;
    }
    if (!text.empty()) {
      text.push_back(',');
    }
    text.append(j > i ? fmt::format("{}-{}", cpus[i], cpus[j]) : fmt::format("{}", cpus[i]));
    i = j + 1;
  }
  return text;
}

// utime + stime of process `pid` in seconds, from /proc/<pid>/stat (fields 14 and 15).
std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) {
    return std::nullopt;
  }
  std::stringstream rest(text.substr(paren + 2));  // from field 3 (state) on
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) {
      utime = std::stoull(field);
    } else if (n == 15) {
      stime = std::stoull(field);
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Key:" entry of /proc/<pid>/status as a number (VmRSS in KiB, Threads).
long status_value(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

double self_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Busy time (everything but idle and iowait) of `cpus` in seconds, from /proc/stat. Compared
// with the sender's own CPU time it shows how much of its CPUs other processes took.
double cpus_busy_seconds(const std::vector<int>& cpus) {
  std::ifstream stat("/proc/stat");
  std::string line;
  unsigned long long busy = 0;
  while (std::getline(stat, line)) {
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user,
                    &nice, &system, &idle, &iowait, &irq, &softirq, &steal) == 9 &&
        std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
      busy += user + nice + system + irq + softirq + steal;
    }
  }
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of the calling thread in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Mean CPU time per call of `work`, after a warm-up, over at least `duration` of wall time.
// CPU time, like the sender's figures from /proc: on a shared machine wall time would also
// count the time other processes held the CPU.
template <class Work>
double mean_seconds(Work&& work, std::chrono::milliseconds duration) {
  for (int i = 0; i < 20; ++i) {
    work();
  }
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  long calls = 0;
  while (Clock::now() - start < duration) {
    for (int i = 0; i < 10; ++i) {
      work();
    }
    calls += 10;
  }
  return (thread_cpu_seconds() - cpu_start) / static_cast<double>(calls);
}

struct EncodeTimes {
  double bare_s = 0;        // TurboJPEG alone, kept compressor and output buffer
  double plain_pass_s = 0;  // render + the plain encoder of every picture
  double full_pass_s = 0;   // render + the change-aware encoder, as one pump does per picture
  std::size_t jpeg_bytes = 0;
};

// Timed on `cpu` (when given) so that it stands for one sender core.
EncodeTimes time_encode(std::optional<int> cpu) {
  cpu_set_t before;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  if (cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  auto source = video::TimecodeSource::create(kWidth, kHeight, kFps);
  auto encoder = video::JpegEncoder::create();
  auto change_aware = video::ChangeAwareJpegEncoder::create();
  if (!source || !encoder || !change_aware) {
    usage_error("cannot make the test picture or the encoder");
  }
  const video::Frame frame = source->render(3'723'004);
  EncodeTimes times;

  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling = kQuality < 90 ? TJSAMP_420 : TJSAMP_444;  // as our encoder chooses
  times.bare_s = mean_seconds(
      [&] {
        if (tjCompress2(tj, frame.bytes().data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size,
                        subsampling, kQuality, 0) != 0) {
          usage_error(std::string("TurboJPEG: ") + tjGetErrorStr2(tj));
        }
      },
      1500ms);
  times.jpeg_bytes = size;
  tjFree(out);
  tjDestroy(tj);

  std::uint64_t t = 0;  // picture number; shown at the times a pump at kFps shows
  times.plain_pass_s = mean_seconds(
      [&] {
        const video::Frame picture = source->render(t++ * 1000 / kFps);
        auto jpeg = encoder->encode(picture, kQuality);
        if (!jpeg) {
          usage_error(jpeg.error().message());
        }
      },
      1500ms);
  // As a pump does it: each picture drawn over the previous one in one kept frame, and only
  // what the render changed looked at by the encoder.
  video::Frame canvas(0, 0);
  times.full_pass_s = mean_seconds(
      [&] {
        source->render_into(canvas, t++ * 1000 / kFps);
        auto jpeg = change_aware->encode(std::as_const(canvas), kQuality, source->damage());
        if (!jpeg) {
          usage_error(jpeg.error().message());
        }
      },
      1500ms);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  return times;
}

// What one viewer has seen so far. Written by its coroutine, read by the main thread.
struct ViewerCounters {
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> streaming{false};  // the description and one decodable picture arrived
  std::atomic<bool> failed{false};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::string error;

  void fail(std::string what) {
    std::lock_guard lock(mutex);
    if (!stopping) {
      error = std::move(what);
      failed = true;
    }
  }
};

// A browser-like viewer: session, one stream, then every frame read and counted until the
// connection goes (the main thread closes the client endpoint to stop it).
asio::awaitable<void> run_viewer(std::shared_ptr<testing::WtTestClient> client,
                                 asio::ip::udp::endpoint door, ViewerCounters& counters) {
  auto session = co_await client->connect(door);
  if (!session) {
    counters.fail("session: " + session.error().message());
    co_return;
  }
  auto stream = co_await session->open_stream();
  if (!stream) {
    counters.fail("stream: " + stream.error().message());
    co_return;
  }
  for (std::uint64_t n = 0;; ++n) {
    auto frame = co_await protocol::read_frame(stream->recv);
    if (!frame || !*frame) {
      counters.fail(frame ? "the stream ended" : "reading: " + frame.error().message());
      co_return;
    }
    if (n == 0) {
      continue;  // the stream description
    }
    if (n == 1 && !testing::decodes_as_jpeg(**frame, kWidth, kHeight)) {
      counters.fail("the first picture is not a 640x480 JPEG");
      co_return;
    }
    counters.bytes += (*frame)->size();
    counters.pictures += 1;
    counters.streaming = true;
  }
}

struct StepResult {
  int viewers = 0;
  bool ok = false;
  std::string problem;
  double min_fps = 0;
  double mean_fps = 0;
  double window_s = 0;
  double sender_cpu_s = 0;  // over the window
  long rss_idle_kib = 0;
  long rss_kib = 0;
  long sender_threads = 0;
  double client_cpu_s = 0;
  double others_cpu_s = 0;  // on the sender's CPUs, by other processes, over the window
  double mbit_per_viewer = 0;

  [[nodiscard]] double cpu_share_per_viewer() const {
    return sender_cpu_s / window_s / static_cast<double>(viewers);
  }
  [[nodiscard]] double rss_kib_per_viewer() const {
    return static_cast<double>(rss_kib - rss_idle_kib) / static_cast<double>(viewers);
  }
};

std::chrono::milliseconds seconds(double s) {
  return std::chrono::milliseconds(static_cast<long>(s * 1000));
}

std::optional<std::string> certhash_from_banner(ChildProcess& sender) {
  const std::string key = "[direct] certhash: ";
  auto line = sender.wait_for_text(ChildProcess::Stream::out, key, 30s);
  if (!line) {
    return std::nullopt;
  }
  return line->substr(line->find(key) + key.size());
}

StepResult run_step(const Options& options, const std::vector<int>& sender_cpus,
                    asio::thread_pool& pool, int viewers) {
  StepResult result;
  result.viewers = viewers;
  const auto port = testing::free_udp_port();
  std::vector<std::string> args = {options.pelmor,
                                   "--name",
                                   "bench",
                                   "--wt-port",
                                   std::to_string(port),
                                   "--width",
                                   std::to_string(kWidth),
                                   "--height",
                                   std::to_string(kHeight),
                                   "--fps",
                                   std::to_string(kFps),
                                   "--quality",
                                   std::to_string(kQuality)};
  std::string program = options.pelmor;
  if (!options.sender_cpus.empty()) {
    // taskset execs the sender in place, so the pid stays the sender's.
    args.insert(args.begin(), {"taskset", "-c", options.sender_cpus});
    program = "/usr/bin/taskset";
  }
  ChildProcess sender(program, args);
  const auto certhash = certhash_from_banner(sender);
  if (!certhash) {
    result.problem = "the sender printed no certhash";
    return result;
  }
  std::this_thread::sleep_for(500ms);
  result.rss_idle_kib = status_value(sender.pid(), "VmRSS:");

  const asio::ip::udp::endpoint door{asio::ip::address_v4::loopback(), port};
  std::vector<std::unique_ptr<ViewerCounters>> counters;
  std::vector<std::shared_ptr<testing::WtTestClient>> clients;
  std::vector<std::future<void>> done;
  for (int i = 0; i < viewers; ++i) {
    auto client = testing::WtTestClient::create(pool.get_executor(), {}, *certhash);
    if (!client) {
      result.problem = "client endpoint: " + client.error().message();
      break;
    }
    clients.push_back(std::make_shared<testing::WtTestClient>(std::move(*client)));
    counters.push_back(std::make_unique<ViewerCounters>());
    done.push_back(
        asio::co_spawn(pool, run_viewer(clients.back(), door, *counters.back()), asio::use_future));
  }

  const auto first_failure = [&]() -> std::optional<std::string> {
    for (auto& c : counters) {
      if (c->failed) {
        std::lock_guard lock(c->mutex);
        return c->error;
      }
    }
    return std::nullopt;
  };
  const auto ready_by = Clock::now() + 30s + viewers * 100ms;
  while (result.problem.empty() && Clock::now() < ready_by) {
    if (auto failure = first_failure()) {
      result.problem = *failure;
      break;
    }
    if (std::all_of(counters.begin(), counters.end(),
                    [](auto& c) { return c->streaming.load(); })) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (result.problem.empty() && Clock::now() >= ready_by) {
    result.problem = "not every viewer was streaming in time";
  }

  if (result.problem.empty()) {
    std::this_thread::sleep_for(seconds(options.warmup_s));
    const auto snapshot = [&] {
      std::vector<std::uint64_t> pictures;
      pictures.reserve(counters.size());
      for (auto& c : counters) {
        pictures.push_back(c->pictures);
      }
      return pictures;
    };
    std::uint64_t bytes_before = 0;
    for (auto& c : counters) {
      bytes_before += c->bytes;
    }
    const auto cpu_before = process_cpu_seconds(sender.pid());
    const double client_before = self_cpu_seconds();
    const double busy_before = cpus_busy_seconds(sender_cpus);
    const auto t0 = Clock::now();
    const auto before = snapshot();
    std::this_thread::sleep_for(seconds(options.window_s));
    const auto after = snapshot();
    const auto t1 = Clock::now();
    const auto cpu_after = process_cpu_seconds(sender.pid());
    result.client_cpu_s = self_cpu_seconds() - client_before;
    const double busy = cpus_busy_seconds(sender_cpus) - busy_before;
    result.rss_kib = status_value(sender.pid(), "VmRSS:");
    result.sender_threads = status_value(sender.pid(), "Threads:");
    std::uint64_t bytes_after = 0;
    for (auto& c : counters) {
      bytes_after += c->bytes;
    }

    result.window_s = std::chrono::duration<double>(t1 - t0).count();
    result.sender_cpu_s = cpu_before && cpu_after ? *cpu_after - *cpu_before : 0;
    result.others_cpu_s = sender_cpus.empty() ? 0 : std::max(0.0, busy - result.sender_cpu_s);
    result.min_fps = 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const double fps = static_cast<double>(after[i] - before[i]) / result.window_s;
      result.min_fps = std::min(result.min_fps, fps);
      sum += fps;
    }
    result.mean_fps = sum / static_cast<double>(viewers);
    result.mbit_per_viewer = static_cast<double>(bytes_after - bytes_before) * 8 / 1e6 /
                             result.window_s / static_cast<double>(viewers);
    if (auto failure = first_failure()) {
      result.problem = *failure;
    }
    result.ok = result.problem.empty() && result.min_fps >= options.min_fps;
  }

  for (auto& c : counters) {
    std::lock_guard lock(c->mutex);
    c->stopping = true;
  }
  for (auto& client : clients) {
    client->endpoint()->close();
  }
  for (auto& d : done) {
    if (d.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "viewers_bench: a viewer did not stop within 10 s\n");
      std::_Exit(1);  // its coroutine still refers to this step's counters
    }
  }
  sender.kill();
  sender.wait_exit(10s);
  return result;
}

void print_step(const StepResult& r) {
  if (r.window_s <= 0) {
    std::printf("%7d  failed: %s\n", r.viewers, r.problem.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf(
      "%7d  %7.2f  %8.2f  %9.1f %%  %8.2f ms/s  %8.0f KiB  %5.1f Mbit/s  %6.2f / %5.2f / %5.2f  "
      "%s\n",
      r.viewers, r.min_fps, r.mean_fps, 100.0 * r.cpu_share_per_viewer(),
      1000.0 * r.cpu_share_per_viewer(), r.rss_kib_per_viewer(), r.mbit_per_viewer,
      r.sender_cpu_s / r.window_s, r.others_cpu_s / r.window_s, r.client_cpu_s / r.window_s,
      r.ok ? "ok" : ("below rate " + r.problem).c_str());
  std::fflush(stdout);
}

}  // namespace

// A benchmark that meets an exception ends with std::terminate's report of it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // The child-process helper only notes a failed start; say it plainly here instead.
  if (::access(options.pelmor.c_str(), X_OK) != 0) {
    usage_error("cannot run the sender at " + options.pelmor + " (build it, or give --pelmor)");
  }
  if (!options.sender_cpus.empty() && ::access("/usr/bin/taskset", X_OK) != 0) {
    usage_error("--sender-cpus needs /usr/bin/taskset (util-linux)");
  }
  if (auto crypto = transport::install_crypto_provider(); !crypto) {
    std::fprintf(stderr, "%s\n", crypto.error().report().c_str());
    return 1;
  }
  const auto sender_cpus = parse_cpu_list(options.sender_cpus);
  const auto client_cpus = own_cpus();
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  std::printf("nproc (online CPUs): %ld; load average %.2f %.2f %.2f\n", online, load[0], load[1],
              load[2]);
  std::printf("sender CPUs: %s (%zu); client CPUs: %s (%zu)\n",
              sender_cpus.empty() ? "not pinned" : options.sender_cpus.c_str(), sender_cpus.size(),
              cpu_list_text(client_cpus).c_str(), client_cpus.size());
  for (const int c : sender_cpus) {
    if (std::find(client_cpus.begin(), client_cpus.end(), c) != client_cpus.end()) {
      std::printf("warning: CPU %d is shared by the sender and the client\n", c);
    }
  }

  // Timed on the first sender CPU, standing for one sender core.
  const auto time_on_sender_cpu = [&sender_cpus] {
    return time_encode(sender_cpus.empty() ? std::nullopt
                                           : std::optional<int>(sender_cpus.front()));
  };
  auto encode = time_on_sender_cpu();
  const double bare_per_core = 1.0 / (kFps * encode.bare_s);
  constexpr double goal_ratio = 2.0;
  const double goal_per_core = goal_ratio * bare_per_core;
  std::printf(
      "bare TurboJPEG encode %dx%d q%d: %.3f ms (%zu bytes) -> bound %.1f streams per core; "
      "goal %.1f viewers per sender core (%.1f x the bound)\n",
      kWidth, kHeight, kQuality, encode.bare_s * 1e3, encode.jpeg_bytes, bare_per_core,
      goal_per_core, goal_ratio);
  std::printf("render + plain encode: %.3f ms (%.2f x the bare encode)\n",
              encode.plain_pass_s * 1e3, encode.plain_pass_s / encode.bare_s);
  std::printf(
      "render + change-aware encode (one pump's picture): %.3f ms (%.2f x the bare encode) -> "
      "%.1f streams per core\n",
      encode.full_pass_s * 1e3, encode.full_pass_s / encode.bare_s,
      1.0 / (kFps * encode.full_pass_s));
  std::printf(
      "window %.1f s after %.1f s warm-up; a step passes when every viewer keeps >= %.1f "
      "fps\n\n",
      options.window_s, options.warmup_s, options.min_fps);
  std::printf(
      "viewers  min fps  mean fps  sender CPU/viewer         RSS/viewer  rate/viewer"
      "  cores: sender / others on its CPUs / client\n");
  std::fflush(stdout);

  asio::thread_pool pool(std::max<std::size_t>(1, client_cpus.size()));
  const auto measure = [&](int n) {
    StepResult result = run_step(options, sender_cpus, pool, n);
    print_step(result);
    for (int attempt = 0; !result.ok && attempt < options.retries; ++attempt) {
      result = run_step(options, sender_cpus, pool, n);
      print_step(result);
    }
    return result;
  };

  std::optional<StepResult> best;
  std::optional<int> failed_at;
  for (const int n : options.steps) {
    StepResult result = measure(n);
    if (!result.ok) {
      failed_at = n;
      break;
    }
    best = result;
  }
  // Narrow the gap between the last passing and the first failing count by halving it.
  if (options.refine && failed_at) {
    int low = best ? best->viewers : 0;
    int high = *failed_at;
    while (high - low > std::max(1, low / 16)) {
      const int mid = low + (high - low) / 2;
      StepResult result = measure(mid);
      if (result.ok) {
        best = result;
        low = mid;
      } else {
        high = mid;
      }
    }
  }
  pool.join();

  // The bare encode again, now that the ramp is over: on a shared machine its time drifts with
  // the load, and the ratios below use the mean of both timings.
  const double bare_before_s = encode.bare_s;
  const double bare_after_s = time_on_sender_cpu().bare_s;
  encode.bare_s = (bare_before_s + bare_after_s) / 2;
  const double bound_per_core = 1.0 / (kFps * encode.bare_s);
  std::printf(
      "\nbare TurboJPEG encode after the ramp: %.3f ms; the ratios below use the mean, "
      "%.3f ms (bound %.1f streams per core)\n",
      bare_after_s * 1e3, encode.bare_s * 1e3, bound_per_core);
  if (!best) {
    std::printf("no viewer count kept %.1f fps\n", options.min_fps);
    return 1;
  }
  const double cores =
      sender_cpus.empty() ? static_cast<double>(online) : static_cast<double>(sender_cpus.size());
  const double per_core = best->viewers / cores;
  const double by_cpu = 1.0 / best->cpu_share_per_viewer();
  std::printf("largest N with every viewer >= %.1f fps: %d%s\n", options.min_fps, best->viewers,
              failed_at ? "" : " (the ramp ended before the rate dropped)");
  const double per_picture_s = best->cpu_share_per_viewer() / kFps;
  std::printf(
      "sender CPU per viewer at N=%d: %.2f %% of a core (%.2f ms per second), %.2f ms "
      "per picture = %.2f x the bare encode (goal 0.50)\n",
      best->viewers, 100.0 * best->cpu_share_per_viewer(), 1000.0 * best->cpu_share_per_viewer(),
      1000.0 * per_picture_s, per_picture_s / encode.bare_s);
  std::printf(
      "sender resident memory per viewer at N=%d: %.0f KiB (VmRSS %ld KiB idle, %ld KiB "
      "with %d viewers; %ld threads)\n",
      best->viewers, best->rss_kib_per_viewer(), best->rss_idle_kib, best->rss_kib, best->viewers,
      best->sender_threads);
  std::printf(
      "viewers per sender core: %.1f measured (%d / %.0f cores) = %.2f x the bound, %.1f from "
      "CPU per viewer = %.2f x the bound; goal %.1f (%.1f x %.1f)\n",
      per_core, best->viewers, cores, per_core / bound_per_core, by_cpu, by_cpu / bound_per_core,
      goal_ratio * bound_per_core, goal_ratio, bound_per_core);
  if (!sender_cpus.empty()) {
    // On a shared machine other processes run on the sender's CPUs too; what was left for it
    // is the fairer divisor.
    const double others = best->others_cpu_s / best->window_s;
    const double left = std::max(0.1, cores - others);
    std::printf(
        "other processes took %.2f of the %.0f sender CPUs at N=%d: %.1f viewers per "
        "core left to the sender (%.2f of the bound)\n",
        others, cores, best->viewers, best->viewers / left, best->viewers / left / bound_per_core);
  }
  std::printf("goal %s: %.2f x the bare-encode bound per core (goal %.2f)\n",
              per_core >= goal_ratio * bound_per_core ? "met" : "not met",
              per_core / bound_per_core, goal_ratio);
  const double pump_per_core = 1.0 / (kFps * encode.full_pass_s);
  std::printf(
      "render + encode alone would allow %.1f viewers per core (%.2f of the bound); the "
      "rest of the %.2f ms per picture is transport and scheduling\n",
      pump_per_core, pump_per_core / bound_per_core, 1000.0 * best->cpu_share_per_viewer() / kFps);
  return 0;
}
