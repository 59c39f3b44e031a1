// Rounds of 2000 short-lived connection attempts in 3 s at the in-process direct door, each
// from its own source port and cut off at a random point of its life (mid-handshake, right
// after it, in the middle of opening a session, while streaming), with two viewers streaming
// throughout. The door must live through every round, keep its viewers at pace, end every
// browser task it started, and still take new viewers.
#include "hostile/handshake_flood.hpp"

#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <string>

#include "hostile/door_fixture.hpp"

namespace pelmor::hostile {
namespace {

// The pace viewers keep during a round (the door sends 30 pictures a second). Under a
// sanitizer the door and the flood run several times slower on the same cores: there the
// viewers only have to keep streaming.
// ThreadSanitizer's shadow memory and histories grow with every thread's accesses: there the
// floods are smaller (a race shows without the full rate).
#if defined(__SANITIZE_THREAD__)
constexpr double kMinRate = 2.0;
constexpr int kDefaultRounds = 3;
constexpr std::size_t kAttempts = 300;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kMinRate = 2.0;
constexpr int kDefaultRounds = 3;
constexpr std::size_t kAttempts = 2000;
#else
constexpr double kMinRate = 20.0;
constexpr int kDefaultRounds = 10;
constexpr std::size_t kAttempts = 2000;
#endif
// How long one attempt may wait on each step. Under a sanitizer 2000 attempts at once run
// several times slower: the round's bound (twice this) then leaves them twice as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kPatience = 40s;
#else
constexpr std::chrono::milliseconds kPatience = 20s;
#endif

// PELMOR_FLOOD_ROUNDS overrides the number of rounds (for longer soaks by hand).
int rounds() {
  if (const char* value = std::getenv("PELMOR_FLOOD_ROUNDS")) {
    return std::max(1, std::atoi(value));
  }
  return kDefaultRounds;
}

quic::TransportSettings door_settings() {
  quic::TransportSettings settings;
  settings.idle_timeout = 3s;
  settings.keep_alive = 1s;
  return settings;
}

std::size_t ended_browsers(CaughtLines& lines) {
  return lines.count("- [direct] browser") + lines.count("- [direct] no stream");
}

TEST_F(DoorTest, RoundsOfHandshakeFloodsLeaveTheDoorServingAtPace) {
  start_door(door_settings());
  auto streaming = client();
  std::vector<std::shared_ptr<Watch>> watches{watch_viewer(streaming), watch_viewer(streaming)};
  for (auto& w : watches) {
    ASSERT_TRUE(w->wait_for_pictures(5, 20s));
  }

  asio::thread_pool flood_pool(4);
  FloodTally tally;
  const int total = rounds();
  for (int round = 0; round < total; ++round) {
    const auto round_start = Clock::now();
    const bool ended = run_flood(flood_pool.get_executor(), door_address(),
                                 {.attempts = kAttempts,
                                  .seed = static_cast<std::uint32_t>(round + 1),
                                  .patience = kPatience},
                                 tally);
    const auto round_end = Clock::now();
    ASSERT_TRUE(ended) << "round " << round << ": attempts still running";
    std::printf(
        "round %d: %.1f s (so far: handshakes %zu, sessions %zu, refused %zu); viewers at %.1f and "
        "%.1f pictures/s\n",
        round, std::chrono::duration<double>(round_end - round_start).count(),
        tally.handshakes.load(), tally.sessions.load(), tally.refused.load(),
        picture_rate(*watches[0], round_start, round_end),
        picture_rate(*watches[1], round_start, round_end));
    for (auto& w : watches) {
      EXPECT_GE(picture_rate(*w, round_start, round_end), kMinRate) << "round " << round;
      std::lock_guard lock(w->mutex);
      ASSERT_FALSE(w->ended) << "round " << round << ": " << *w->ended;
      EXPECT_EQ(w->bad_pictures, 0u);
    }
  }
  flood_pool.join();
  EXPECT_GT(tally.sessions.load(), 0u);

  // Every browser task the floods started ends with its line (the two viewers stream on).
  const auto settle_deadline = Clock::now() + 30s;
  while (lines_->count("+ [direct] browser connected") != ended_browsers(*lines_) + 2 &&
         Clock::now() < settle_deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lines_->count("+ [direct] browser connected"), ended_browsers(*lines_) + 2)
      << "browser tasks that never ended";

  auto late = watch_viewer(client());
  EXPECT_TRUE(late->wait_for_pictures(3, 20s));
}

}  // namespace
}  // namespace pelmor::hostile
