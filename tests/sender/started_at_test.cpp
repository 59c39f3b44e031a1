/*
 * Checks format_rfc3339 against whole expected strings, first for fractions of a second added to
 * one fixed time, then at calendar edges.
 */
#include "sender/started_at.hpp"

#include <gtest/gtest.h>

namespace pelmor::sender {
namespace {

using namespace std::chrono;

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250ms gives .250, but 1001us
// needs .001001.
TEST(StartedAt, WritesTheShortestExactFraction) {
  const auto base = sys_days{year{2025} / May / 1} + 12h;
  struct Case {
    // The 1ns case compiles only where the system clock counts in nanoseconds or finer.
    system_clock::duration offset;
    const char* expected;
  };
  const Case cases[] = {
      {0s, "2025-05-01T12:00:00+00:00"},
      {250ms, "2025-05-01T12:00:00.250+00:00"},
      {250us, "2025-05-01T12:00:00.000250+00:00"},
      {1ns, "2025-05-01T12:00:00.000000001+00:00"},
      {123456789ns, "2025-05-01T12:00:00.123456789+00:00"},
      {1500ms, "2025-05-01T12:00:01.500+00:00"},
      {1001us, "2025-05-01T12:00:00.001001+00:00"},
      {11h + 59min + 59s + 999999999ns, "2025-05-01T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.offset), c.expected);
  }
}

// Covers the epoch itself and the last second of a leap day.
TEST(StartedAt, HandlesDateBoundaries) {
  EXPECT_EQ(format_rfc3339(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(sys_days{year{2024} / February / 29} + 23h + 59min + 59s),
            "2024-02-29T23:59:59+00:00");
}

}  // namespace
}  // namespace pelmor::sender
