// A relay that stops and resets its viewer streams at random moments against the built sender:
// every relay viewer whose stream is stopped must end (its "-" line), whatever the moment —
// before the sender accepted the stream, before, during or after the stream description.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/test_relay.hpp"

namespace pelmor::hostile {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TestRelay;
using Stream = ChildProcess::Stream;
using Connections = std::vector<TestRelay::Connection>;

std::size_t count_lines(ChildProcess& process, const std::string& needle) {
  const auto lines = process.lines(Stream::out);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(needle) != std::string::npos;
  }));
}

struct StopCase {
  const char* name;
  TestRelay::StopHow how;
  int width;
  int height;
  std::chrono::milliseconds within = 50ms;
};

class RelayStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RelayStop, EveryViewerStoppedOrResetAtARandomMomentEnds) {
  constexpr std::size_t kViewers = 300;
  // Seeded: the same delays in every run, from zero (stopped before the sender accepted the
  // stream or wrote anything) to the case's bound (after the description and some pictures).
  TestRelay::Script script;
  script.viewers = kViewers;
  script.viewer_spacing = 1ms;
  script.stop_at_random = true;
  script.stop_within = GetParam().within;
  script.stop_seed = 15;
  script.stop_how = GetParam().how;
  TestRelay relay({.scripts = {script}});
  ChildProcess sender(PELMOR_EXE, {PELMOR_EXE, "--no-direct", "--relay-host", "127.0.0.1",
                                   "--relay-uplink-port", std::to_string(relay.port()),
                                   "--relay-insecure", "--width", std::to_string(GetParam().width),
                                   "--height", std::to_string(GetParam().height)});
  ASSERT_TRUE(relay.wait_until(
      [](const Connections& all) {
        return !all.empty() && all[0].viewers.size() == kViewers &&
               std::all_of(all[0].viewers.begin(), all[0].viewers.end(),
                           [](const auto& v) { return v.ended.has_value(); });
      },
      60s))
      << "the relay could not open and stop all its viewers: " << [&] {
           const auto all = relay.connections();
           const auto& viewers = all.empty() ? std::vector<TestRelay::Viewer>{} : all[0].viewers;
           return std::to_string(viewers.size()) + " opened, " +
                  std::to_string(std::count_if(viewers.begin(), viewers.end(),
                                               [](const auto& v) { return v.ended.has_value(); })) +
                  " ended; the sender printed " +
                  std::to_string(count_lines(sender, "- [relay ]")) + " \"-\" lines";
         }();
  const auto records = relay.connections();
  std::size_t before_meta = 0;
  std::size_t with_pictures = 0;
  for (const auto& viewer : records[0].viewers) {
    EXPECT_EQ(viewer.ended, "stopped");
    before_meta += viewer.meta_json ? 0 : 1;
    with_pictures += viewer.pictures > 0 ? 1 : 0;
  }

  // Each stopped stream ends its pump within about a second; the bound is generous for a
  // loaded machine.
  const bool all_ended = sender.wait_for_count(Stream::out, "- [relay ]", kViewers, 20s);
  const auto started = count_lines(sender, "+ [relay ] viewer via relay");
  const auto ended = count_lines(sender, "- [relay ]");
  std::printf(
      "%zu viewers (%zu stopped before their description arrived, %zu after pictures): "
      "%zu started, %zu ended\n",
      kViewers, before_meta, with_pictures, started, ended);
  EXPECT_TRUE(all_ended) << ended << " of " << started << " relay viewers ended";
  EXPECT_EQ(started, kViewers);
  EXPECT_FALSE(sender.wait_exit(0ms).has_value()) << "the sender must keep running";
  for (const auto& line : sender.lines(Stream::err)) {
    ADD_FAILURE() << "sender: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RelayStop,
    ::testing::Values(StopCase{"stop_and_reset", TestRelay::StopHow::stop_and_reset, 320, 240},
                      StopCase{"stop_only", TestRelay::StopHow::stop_only, 320, 240},
                      StopCase{"reset_only", TestRelay::StopHow::reset_only, 320, 240},
                      StopCase{"large_pictures", TestRelay::StopHow::stop_and_reset, 1920, 1080},
                      // Most of these land after the description and the first pictures.
                      StopCase{"late", TestRelay::StopHow::stop_and_reset, 320, 240, 400ms}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pelmor::hostile
