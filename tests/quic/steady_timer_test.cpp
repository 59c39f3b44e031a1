// The steady clock's timers, on a descriptor and on asio's queue: whatever the order of armings
// (earlier, later, the same, already due, from inside its own fire), only the last one fires,
// once, and not before its deadline; a cancelled timer never fires; a timer dropped with waits
// pending holds its io_context no longer. On a descriptor, a deadline moved later wakes nothing
// at the earlier one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quic/clock.hpp"
#include "quic/steady_timers.hpp"

namespace pelmor::quic {
namespace {

using namespace std::chrono_literals;

constexpr ngtcp2_tstamp kMs = 1'000'000;

using Strand = asio::strand<asio::any_io_executor>;

struct TimerKind {
  const char* label;
  std::unique_ptr<Timer> (*make)(const Strand&);
};

const TimerKind kDescriptor{"descriptor", &detail::make_descriptor_timer};
const TimerKind kQueue{"queue", &detail::make_queue_timer};

struct ArmingCase {
  const char* label;
  // Deadlines armed one after another, in milliseconds from the start.
  std::vector<std::int64_t> deadlines_ms;
};

void PrintTo(const ArmingCase& c, std::ostream* os) {
  *os << c.label;
}

class SteadyTimerArming
    : public ::testing::TestWithParam<std::tuple<const TimerKind*, ArmingCase>> {};

TEST_P(SteadyTimerArming, OnlyTheLastArmingFiresOnceAndNotBeforeItsDeadline) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  const TimerKind& kind = *std::get<0>(GetParam());
  auto timer = kind.make(strand);
  ASSERT_NE(timer, nullptr) << kind.label << " timer not made";
  const ngtcp2_tstamp start = clock.now();
  const auto& deadlines = std::get<1>(GetParam()).deadlines_ms;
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
    ::testing::Combine(
        ::testing::Values(&kDescriptor, &kQueue),
        ::testing::Values(ArmingCase{"once", {20}}, ArmingCase{"already_due", {0}},
                          ArmingCase{"earlier_after_a_far_one", {3'600'000, 20}},
                          ArmingCase{"earlier_after_a_near_one", {60, 20}},
                          ArmingCase{"later_after_a_near_one", {10, 60}},
                          ArmingCase{"the_same_again", {20, 20}},
                          // Both waits busy with later times when the third comes.
                          ArmingCase{"earlier_and_earlier", {3'600'000, 1'800'000, 20}},
                          ArmingCase{"back_and_forth", {50, 3'600'000, 10, 3'600'000, 40}})),
    [](const auto& row) {
      return std::string(std::get<0>(row.param)->label) + "_" + std::get<1>(row.param).label;
    });

class SteadyTimerKinds : public ::testing::TestWithParam<const TimerKind*> {};

// A fire that arms again (as a connection does from its timer) gets that arming served too,
// however often; a cancel then stops the last one.
TEST_P(SteadyTimerKinds, ArmingFromItsOwnFireIsServedAndCancelStopsIt) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  auto timer = GetParam()->make(strand);
  ASSERT_NE(timer, nullptr) << GetParam()->label << " timer not made";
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
TEST_P(SteadyTimerKinds, DroppedWithWaitsPendingFiresNothing) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  auto timer = GetParam()->make(strand);
  ASSERT_NE(timer, nullptr) << GetParam()->label << " timer not made";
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

INSTANTIATE_TEST_SUITE_P(Quic, SteadyTimerKinds, ::testing::Values(&kDescriptor, &kQueue),
                         [](const auto& row) { return std::string(row.param->label); });

// A probe time-out made moot by an acknowledgement: armed for soon, then moved far later. On a
// descriptor nothing runs at the earlier time; the later arming still fires.
TEST(DescriptorTimer, DeadlineMovedLaterWakesNothingAtTheEarlierOne) {
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  SteadyClock clock;
  auto timer = kDescriptor.make(strand);
  ASSERT_NE(timer, nullptr) << "descriptor timer not made";
  const ngtcp2_tstamp start = clock.now();
  int early = 0;
  int fired = 0;
  asio::post(strand, [&] {
    timer->arm(start + 20 * kMs, [&] { ++early; });
    timer->arm(start + 700 * kMs, [&] {
      ++fired;
      timer.reset();
    });
  });
  // The post, and nothing more, before the later deadline.
  EXPECT_EQ(io.run_for(300ms), 1U);
  EXPECT_EQ(fired, 0);
  io.run_for(30s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(early, 0);
  EXPECT_EQ(fired, 1);
  EXPECT_GE(clock.now(), start + 700 * kMs);
}

// With no descriptor left in the process, or only the top quarter of its limit, the clock still
// makes a timer that fires, and it holds no descriptor: asio's queue serves it.
class SteadyClockLimit : public ::testing::TestWithParam<int> {};

TEST_P(SteadyClockLimit, MakesAWorkingTimerThatHoldsNoDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own (their memory checks open a pipe)";
#endif
  asio::io_context io;
  const auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  // The reactor, with its own descriptors, is made on first use: as in the sender, where the
  // endpoint's socket made it, it is there before the descriptors run low.
  const asio::steady_timer reactor_made(io);
  SteadyClock clock;
  struct LimitKept {
    rlimit saved{};
    ~LimitKept() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } kept;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept.saved), 0);
  // A few more in use, so that the quarter of a limit just above them holds the two left.
  std::vector<int> held(16);
  for (int& fd : held) {
    fd = ::dup(0);
  }
  struct Held {
    std::vector<int>& fds;
    ~Held() {
      for (const int fd : fds) {
        ::close(fd);
      }
    }
  } closed_at_end{held};
  // Every descriptor below the lowest free one is in use.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = kept.saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + static_cast<rlim_t>(GetParam());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto timer = clock.make_timer(strand);
  const int next_free = ::dup(0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept.saved), 0);
  if (next_free >= 0) {
    ::close(next_free);
  }
  ASSERT_NE(timer, nullptr);
  if (GetParam() > 0) {
    EXPECT_EQ(next_free, lowest_free) << "the timer took a descriptor";
  }
  bool fired = false;
  asio::post(strand, [&] {
    timer->arm(clock.now() + 10 * kMs, [&] {
      fired = true;
      timer.reset();
    });
  });
  io.run_for(30s);
  EXPECT_TRUE(fired);
}

// Descriptors left under the limit: none, and two (both in its top quarter).
INSTANTIATE_TEST_SUITE_P(Quic, SteadyClockLimit, ::testing::Values(0, 2),
                         [](const auto& row) { return "left_" + std::to_string(row.param); });

}  // namespace
}  // namespace pelmor::quic
