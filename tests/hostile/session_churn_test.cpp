// Hundreds of WebTransport sessions opened and closed one after another against the built
// sender: its resident memory must not grow with the number of sessions served.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "hostile/wt_viewer.hpp"
#include "support/child_process.hpp"
#include "support/run_with_deadline.hpp"
#include "transport/crypto_provider.hpp"

namespace pelmor::hostile {
namespace {

using pelmor::testing::run_with_deadline;

using namespace std::chrono_literals;
using testing::ChildProcess;

// VmRSS of process `pid` in KiB, or 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// A sanitizer build keeps freed memory in quarantine (256 MiB by default), which would show as
// growth; a small quarantine keeps the figure about live memory. Ignored by other builds.
std::string child_asan_options() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited ? std::string(inherited) + ":" : std::string();
  return "ASAN_OPTIONS=" + options + "quarantine_size_mb=1";
}

// Opens one session, reads the stream description and one picture, then closes the
// connection.
asio::awaitable<base::Result<void>> one_session(std::shared_ptr<quic::Endpoint> client,
                                                asio::ip::udp::endpoint door) {
  auto viewer = co_await connect_viewer(client, door, 15s);
  if (!viewer) {
    co_return base::fail(viewer.error());
  }
  for (int i = 0; i < 2; ++i) {
    auto frame = co_await within(next_frame(*viewer), 15s, "reading a frame");
    if (!frame) {
      co_return base::fail(frame.error());
    }
  }
  viewer->connection.close(0, "done");
  co_return base::Result<void>{};
}

TEST(SessionChurn, FiveHundredSessionsOneAfterAnotherLeaveMemoryFlat) {
  ASSERT_TRUE(transport::install_crypto_provider().has_value());
  const auto port = testing::free_udp_port();
  ChildProcess pelmor(
      PELMOR_EXE,
      {PELMOR_EXE, "--wt-port", std::to_string(port), "--width", "160", "--height", "120"},
      {.env = {child_asan_options()}});
  ASSERT_TRUE(pelmor.wait_for_text(ChildProcess::Stream::out, "[direct] certhash", 30s));

  asio::thread_pool pool(2);
  auto client = viewer_client_endpoint(pool.get_executor());
  ASSERT_TRUE(client.has_value()) << client.error().report();
  const asio::ip::udp::endpoint door{asio::ip::address_v4::loopback(), port};

  const auto run_sessions = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto done = run_with_deadline(asio::make_strand(pool), one_session(*client, door), 60s);
      ASSERT_TRUE(done.has_value()) << "session " << i << ": " << done.error().report();
    }
  };
  // Every closed session shows as a disconnect once its pump meets the closed stream.
  const auto settled_after = [&](std::size_t sessions) {
    EXPECT_TRUE(pelmor.wait_for_count(ChildProcess::Stream::out, "- [direct] browser disconnected",
                                      sessions, 30s));
    std::this_thread::sleep_for(1s);  // closed connections drain, then are forgotten
    return resident_kib(pelmor.pid());
  };

  run_sessions(50);
  const long after_50 = settled_after(50);
  run_sessions(450);
  long after_500 = settled_after(500);
  ASSERT_GT(after_50, 0);
  const long allowance = std::max(after_50 / 10, 4L * 1024);
  // The allocator gives freed pages back in the background, about a second after they were
  // freed; on a loaded machine that takes longer, so a reading over the bound is taken again
  // for a while. Memory that keeps growing with the sessions stays over it.
  for (int i = 0; i < 20 && after_500 > after_50 + allowance; ++i) {
    std::this_thread::sleep_for(500ms);
    after_500 = resident_kib(pelmor.pid());
  }
  EXPECT_LE(after_500, after_50 + allowance)
      << "VmRSS after 50 sessions: " << after_50 << " KiB, after 500: " << after_500 << " KiB";
  std::printf("VmRSS after 50 sessions: %ld KiB, after 500: %ld KiB\n", after_50, after_500);

  for (const auto& line : pelmor.lines(ChildProcess::Stream::err)) {
    EXPECT_FALSE(line.starts_with("- [direct]")) << line;
  }
  (*client)->close();
  client->reset();
  pool.join();
  pelmor.kill();
  pelmor.wait_exit(10s);
}

}  // namespace
}  // namespace pelmor::hostile
