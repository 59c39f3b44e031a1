// The steady clock's timer: whatever the order of armings (earlier, later, the same, already
// due, from inside its own fire), only the last one fires, once, and not before its deadline; a
// cancelled timer never fires; a timer dropped with waits pending holds its io_context no longer.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/clock.hpp"

namespace pelmor::quic {
namespace {

using namespace std::chrono_literals;

constexpr ngtcp2_tstamp kMs = 1'000'000;

struct ArmingCase {
  const char* label;
  // Deadlines armed one after another, in milliseconds from the start.
  std::vector<std::int64_t> deadlines_ms;
};

void PrintTo(const ArmingCase& c, std::ostream* os) {
  *os << c.label;
}

class SteadyTimerArming : public ::testing::TestWithParam<ArmingCase> {};

TEST_P(SteadyTimerArming, OnlyTheLastArmingFiresOnceAndNotBeforeItsDeadline) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  auto timer = clock.make_timer(strand);
  const ngtcp2_tstamp start = clock.now();
  const auto& deadlines = GetParam().deadlines_ms;
  std::vector<int> fired(deadlines.size(), 0);
  ngtcp2_tstamp fired_at = 0;
  asio::post(strand, [&] {
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
      timer->arm(start + static_cast<ngtcp2_tstamp>(deadlines[i]) * kMs, [&, i] {
        ++fired[i];
        fired_at = clock.now();
        // Dropping the timer cancels what still waits, so run() ends here.
        timer.reset();
      });
    }
  });
  io.run_for(30s);
  ASSERT_TRUE(io.stopped()) << "the io_context was still held after 30 s";
  for (std::size_t i = 0; i + 1 < deadlines.size(); ++i) {
    EXPECT_EQ(fired[i], 0) << "arming " << i << " was replaced and must not fire";
  }
  EXPECT_EQ(fired.back(), 1);
  EXPECT_GE(fired_at, start + static_cast<ngtcp2_tstamp>(deadlines.back()) * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Quic, SteadyTimerArming,
    ::testing::Values(ArmingCase{"once", {20}}, ArmingCase{"already_due", {0}},
                      ArmingCase{"earlier_after_a_far_one", {3'600'000, 20}},
                      ArmingCase{"earlier_after_a_near_one", {60, 20}},
                      ArmingCase{"later_after_a_near_one", {10, 60}},
                      ArmingCase{"the_same_again", {20, 20}},
                      // Both waits busy with later times when the third comes.
                      ArmingCase{"earlier_and_earlier", {3'600'000, 1'800'000, 20}},
                      ArmingCase{"back_and_forth", {50, 3'600'000, 10, 3'600'000, 40}}),
    [](const ::testing::TestParamInfo<ArmingCase>& row) { return std::string(row.param.label); });

// A fire that arms again (as a connection does from its timer) gets that arming served too,
// however often; a cancel then stops the last one.
TEST(SteadyTimer, ArmingFromItsOwnFireIsServedAndCancelStopsIt) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  auto timer = clock.make_timer(strand);
  int fires = 0;
  bool cancelled_fired = false;
  std::function<void()> rearm = [&] {
    ++fires;
    if (fires < 5) {
      timer->arm(clock.now() + 5 * kMs, rearm);
      return;
    }
    timer->arm(clock.now() + 3'600'000 * kMs, [&] { cancelled_fired = true; });
    timer->cancel();
  };
  asio::post(strand, [&] { timer->arm(clock.now() + 5 * kMs, rearm); });
  io.run_for(30s);
  EXPECT_TRUE(io.stopped()) << "a cancelled timer still held the io_context after 30 s";
  EXPECT_EQ(fires, 5);
  EXPECT_FALSE(cancelled_fired);
}

// Dropped with a near and a far wait pending, the timer fires nothing and lets run() end.
TEST(SteadyTimer, DroppedWithWaitsPendingFiresNothing) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  auto timer = clock.make_timer(strand);
  bool fired = false;
  asio::post(strand, [&] {
    timer->arm(clock.now() + 3'600'000 * kMs, [&] { fired = true; });
    timer->arm(clock.now() + 10 * kMs, [&] { fired = true; });
    timer.reset();
  });
  io.run_for(30s);
  EXPECT_TRUE(io.stopped());
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace pelmor::quic
