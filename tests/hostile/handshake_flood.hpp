#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelmor::hostile {

// A flood of short-lived connection attempts at a direct door, each from its own client
// endpoint (its own source port), started at an even pace. Each attempt lives one of these
// lives, and is cut off at a random moment of it (every handle dropped, its endpoint closed):
// most complete the handshake and close at once; others abandon the handshake half-way, open
// a WebTransport session and leave at any step of it, or read pictures for a moment.
struct FloodPlan {
  std::size_t attempts = 2000;
  std::chrono::milliseconds spread{3000};
  std::uint32_t seed = 1;
  // The longest any attempt waits for the door before it gives up.
  std::chrono::milliseconds patience{20000};
};

// What the attempts of a flood got to, counted as they go.
struct FloodTally {
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> handshakes{0};  // QUIC handshakes completed
  std::atomic<std::size_t> sessions{0};    // WebTransport sessions opened
  std::atomic<std::size_t> pictures{0};    // pictures read by the streaming attempts
  std::atomic<std::size_t> refused{0};     // attempts the door refused or that failed early
};

// Runs one flood on `executor` (each attempt on a strand of its own) and returns when every
// attempt has ended, or after `plan.spread + 2 * plan.patience`: false then.
bool run_flood(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& door,
               const FloodPlan& plan, FloodTally& tally);

}  // namespace pelmor::hostile
