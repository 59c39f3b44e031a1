// The uplink's timings: the real constants, the test hook's parsing, and how delays are shown.
#include "sender/uplink_timings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace pelmor::sender {
namespace {

using namespace std::chrono_literals;

// The comparison works in whatever unit the fields use: chrono converts both sides, so 3s equals
// 3000ms.
TEST(UplinkTimings, DefaultsAreTheRealConstants) {
  const UplinkTimings timings;
  EXPECT_EQ(timings.reconnect_delay, 3s);
  EXPECT_EQ(timings.ping_delay, 5s);
  EXPECT_EQ(timings.pong_deadline, 10s);
}

// One input of the parser; an `expected` of nullopt means the text must be refused as a whole,
// without a partly filled result.
struct ParseCase {
  const char* name;
  const char* text;
  std::optional<UplinkTimings> expected;
};

TEST(UplinkTimings, TestHookTakesOnlyThreePositiveNumbers) {
  // "large" spells out the defaults in milliseconds (3000 is 3s), so a value-initialised
  // UplinkTimings is its expected result.
  const ParseCase cases[] = {
      {"three", "300,500,1000", UplinkTimings{300ms, 500ms, 1000ms}},
      {"large", "3000,5000,10000", UplinkTimings{}},
      {"two", "300,500", std::nullopt},
      {"four", "1,2,3,4", std::nullopt},
      {"zero", "300,0,1000", std::nullopt},
      {"negative", "300,-5,1000", std::nullopt},
      {"empty_field", "300,,1000", std::nullopt},
      {"trailing_comma", "300,500,1000,", std::nullopt},
      {"blank", " 300,500,1000", std::nullopt},
      {"unit", "300ms,500,1000", std::nullopt},
      {"overflow", "300,500,99999999999", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_uplink_timings(c.text);
    // ASSERT leaves the test on a mismatch, so below this line a parsed value implies an expected
    // one and `c.expected->` is never read from an empty optional.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->reconnect_delay, c.expected->reconnect_delay);
      EXPECT_EQ(parsed->ping_delay, c.expected->ping_delay);
      EXPECT_EQ(parsed->pong_deadline, c.expected->pong_deadline);
    }
  }
}

TEST(UplinkTimings, DelaysShowWholeSecondsOrMilliseconds) {
  // 1500ms is not a multiple of 1000, so it stays in milliseconds and is not rounded to 1s or 2s.
  EXPECT_EQ(delay_text(3s), "3s");
  EXPECT_EQ(delay_text(10s), "10s");
  EXPECT_EQ(delay_text(250ms), "250ms");
  EXPECT_EQ(delay_text(1500ms), "1500ms");
}

}  // namespace
}  // namespace pelmor::sender
