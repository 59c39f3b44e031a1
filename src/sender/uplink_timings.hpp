#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::sender {

// The uplink's three timers. The defaults are what the sender runs with; in-process tests pass
// shorter ones.
struct UplinkTimings {
  // Pause after every ended attempt before the next one; it never grows.
  static constexpr std::chrono::milliseconds kReconnectDelay = std::chrono::seconds(3);
  // Wait before each ping: from the session's start, then from the arrival of each reply.
  static constexpr std::chrono::milliseconds kPingDelay = std::chrono::seconds(5);
  // Longest wait for the reply, from the moment the ping is completely written.
  static constexpr std::chrono::milliseconds kPongDeadline = std::chrono::seconds(10);

  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::chrono::milliseconds ping_delay = kPingDelay;
  std::chrono::milliseconds pong_deadline = kPongDeadline;
};

// Test hook for process-level tests: the environment variable of this name, when it holds
// three positive whole numbers of milliseconds "reconnect,ping,pong" (for example
// "300,500,1000"), replaces the real timings. Anything else in it is ignored.
inline constexpr const char* kUplinkTimingsEnv = "PELMOR_TEST_UPLINK_TIMINGS_MS";

// Parses the test hook's value; nullopt unless it is exactly three positive numbers.
std::optional<UplinkTimings> parse_uplink_timings(std::string_view text);

// The timings in effect: the test hook's when the variable is set and valid, else the real ones.
UplinkTimings uplink_timings_from_environment();

// A delay as console lines show it: whole seconds as "3s", anything else in milliseconds
// ("250ms"), so a shortened timing is never shown rounded.
std::string delay_text(std::chrono::milliseconds delay);

}  // namespace pelmor::sender
