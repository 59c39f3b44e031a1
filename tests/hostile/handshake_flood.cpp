/*
 * Starts many short connection attempts at a door and blocks the calling thread until they have
 * all finished or a deadline passes. `run_flood` settles each attempt's life and cut from its
 * index and the seed, then spawns `one_attempt`, which makes an endpoint, lets `live` play the
 * life out, closes the endpoint and counts itself finished. The tasks are detached, so that
 * counter is how `run_flood` learns they are done. They hold a reference to the caller's tally,
 * which must outlive them even after a false return, when some may still be running.
 */
#include "hostile/handshake_flood.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <random>
#include <thread>

#include "hostile/wt_viewer.hpp"

namespace pelmor::hostile {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Life { close_after_handshake, abandon_handshake, session_and_leave, stream_a_moment };

// Goes by index alone, so the mix is the same for every seed: of each ten attempts, six close
// after the handshake (0 to 5), one abandons it, two open a session and leave, and one streams.
Life life_of(std::size_t index) {
  switch (index % 10) {
    case 6:
      return Life::abandon_handshake;
    case 7:
    case 8:
      return Life::session_and_leave;
    case 9:
      return Life::stream_a_moment;
    default:
      return Life::close_after_handshake;
  }
}

struct Attempt {
  Life life;
  milliseconds cut;  // when the attempt is cut off (its meaning depends on the life)
  bool close_explicitly;
};

asio::awaitable<void> pause(milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> live(std::shared_ptr<quic::Endpoint> client, asio::ip::udp::endpoint door,
                           Attempt attempt, milliseconds patience, FloodTally& tally) {
  switch (attempt.life) {
    case Life::close_after_handshake: {
      auto connection = co_await quic_connect(client, door, patience);
      if (!connection) {
        ++tally.refused;
        co_return;
      }
      ++tally.handshakes;
      if (attempt.close_explicitly) {
        connection->close(0, "");
      }
      co_return;
    }
    case Life::abandon_handshake: {
      // Cut off after a few milliseconds, before or just after the handshake completes.
      auto connection = co_await quic_connect(client, door, attempt.cut);
      // Running out of time is an expected end here, so a failure is not counted as refused; the
      // other tallies need not add up to `finished`.
      if (connection) {
        ++tally.handshakes;
      }
      co_return;
    }
    case Life::session_and_leave: {
      // Cut off at any step of the session's opening, or just after it.
      auto viewer = co_await connect_viewer(client, door, attempt.cut);
      if (viewer) {
        ++tally.sessions;
        if (attempt.close_explicitly) {
          viewer->connection.close(0, "");
        }
      }
      co_return;
    }
    case Life::stream_a_moment: {
      auto viewer = co_await connect_viewer(client, door, patience);
      if (!viewer) {
        ++tally.refused;
        co_return;
      }
      ++tally.sessions;
      const auto until = Clock::now() + attempt.cut;
      while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        // The clock may pass `until` after the loop's check, leaving zero or less; the wait is
        // therefore at least 1 ms.
        auto frame =
            co_await within(next_frame(*viewer), std::max(left, milliseconds(1)), "a picture");
        if (!frame) {
          break;
        }
        ++tally.pictures;
      }
      co_return;
    }
  }
}

asio::awaitable<void> one_attempt(asio::any_io_executor pool, asio::ip::udp::endpoint door,
                                  Attempt attempt, milliseconds patience, FloodTally& tally) {
  auto client = viewer_client_endpoint(pool);
  if (client) {
    co_await live(*client, door, attempt, patience, tally);
    // Whatever the attempt still holds goes with its endpoint.
    (*client)->close();
  } else {
    ++tally.refused;
  }
  // Lets the endpoint's close go out before the next attempts pile up behind it.
  co_await pause(milliseconds(1));
  // Comes last, and on the failure path too, since an attempt that skipped it would keep
  // `run_flood` waiting until its deadline.
  ++tally.finished;
}

}  // namespace

bool run_flood(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& door,
               const FloodPlan& plan, FloodTally& tally) {
  std::mt19937 random(plan.seed);
  const auto start = Clock::now();
  // A tally may be carried over from earlier floods: if it starts at 2000, a flood of 2000 is done
  // at 4000.
  const std::size_t before = tally.finished.load();
  for (std::size_t i = 0; i < plan.attempts; ++i) {
    Attempt attempt{life_of(i), milliseconds(0), (random() & 1) != 0};
    switch (attempt.life) {
      case Life::abandon_handshake:
        attempt.cut = milliseconds(1 + random() % 12);
        break;
      case Life::session_and_leave:
        attempt.cut = milliseconds(1 + random() % 60);
        break;
      case Life::stream_a_moment:
        attempt.cut = milliseconds(random() % 400);
        break;
      case Life::close_after_handshake:
        break;
    }
    // Start times are measured from `start`, so a late wake-up does not delay later attempts: with
    // 2000 attempts over 3000 ms, number 500 is due at 750 ms.
    std::this_thread::sleep_until(start + plan.spread * i / plan.attempts);
    asio::co_spawn(asio::make_strand(executor),
                   one_attempt(executor, door, attempt, plan.patience, tally), asio::detached);
  }
  const auto deadline = Clock::now() + 2 * plan.patience;
  while (tally.finished.load() - before < plan.attempts) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace pelmor::hostile
