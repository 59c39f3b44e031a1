/*
 * Turns the environment variable's text into the uplink's three timings, all or nothing: one bad
 * field drops the whole value and the defaults apply.
 */
#include "sender/uplink_timings.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace pelmor::sender {

std::optional<UplinkTimings> parse_uplink_timings(std::string_view text) {
  std::array<std::chrono::milliseconds, 3> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto comma = text.find(',');
    const bool last = i + 1 == values.size();
    // Every field but the last needs a comma after it, and the last must have none: 300,500 fails
    // at its second field, 300,500,1000,5 at its third.
    if (last != (comma == std::string_view::npos)) {
      return std::nullopt;
    }
    const std::string_view field = last ? text : text.substr(0, comma);
    std::uint32_t number = 0;
    const auto* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, number);
    // A number too large for 32 bits sets ec, and ptr short of end means trailing text, as in 5s.
    if (field.empty() || ec != std::errc{} || ptr != end || number == 0) {
      return std::nullopt;
    }
    values[i] = std::chrono::milliseconds(number);
    if (!last) {
      text.remove_prefix(comma + 1);
    }
  }
  return UplinkTimings{
      .reconnect_delay = values[0], .ping_delay = values[1], .pong_deadline = values[2]};
}

UplinkTimings uplink_timings_from_environment() {
  // Read once, at bring-up, before any task runs.
  const char* value = std::getenv(kUplinkTimingsEnv);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return {};
  }
  return parse_uplink_timings(value).value_or(UplinkTimings{});
}

std::string delay_text(std::chrono::milliseconds delay) {
  // 3000 ms gives 3s, while 1500 ms stays 1500ms.
  if (delay.count() % 1000 == 0) {
    return fmt::format("{}s", delay.count() / 1000);
  }
  return fmt::format("{}ms", delay.count());
}

}  // namespace pelmor::sender
