/*
 * Pins the exact text an error chain reports and what adding context keeps, for a bare Error and
 * for a Result. The table cases build each chain from the innermost error outwards, and one
 * parameterised test compares the whole report, so a changed space or newline fails it. Two
 * further tests walk a chain link by link through its messages, causes and codes.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace pelmor::base {
namespace {

struct ReportCase {
  // Also the suffix of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* label;
  Error error;
  const char* expected;
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.label; }
};

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, RendersTheChain) {
  EXPECT_EQ(GetParam().error.report(), GetParam().expected);
}

// Causes run from the outermost inwards. A single cause is indented four spaces without a number;
// two or more are numbered from 0, and a continuation line gets seven spaces to start under the
// text after "0: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    ::testing::Values(
        ReportCase{"no_cause", Error("starting WebTransport endpoint"),
                   "Error: starting WebTransport endpoint"},
        ReportCase{
            "one_cause", Error("Address already in use").context("starting WebTransport endpoint"),
            "Error: starting WebTransport endpoint\n\nCaused by:\n    Address already in use"},
        ReportCase{"three_causes",
                   Error("Address already in use (os error 98)")
                       .context("binding server endpoint")
                       .context("server socket")
                       .context("starting WebTransport endpoint"),
                   "Error: starting WebTransport endpoint\n\nCaused by:\n"
                   "    0: server socket\n"
                   "    1: binding server endpoint\n"
                   "    2: Address already in use (os error 98)"},
        ReportCase{"multi_line_single_cause", Error("first line\nsecond line").context("outer"),
                   "Error: outer\n\nCaused by:\n    first line\n    second line"},
        ReportCase{
            "multi_line_numbered_cause",
            Error("root").context("first line\nsecond line").context("outer"),
            "Error: outer\n\nCaused by:\n    0: first line\n       second line\n    1: root"},
        ReportCase{"ten_causes_keep_alignment",
                   [] {
                     Error e("c9");
                     // Counts down because each call wraps the last: c9 ends up deepest and c0
                     // just under "top", so number and name agree in the report.
                     for (int i = 8; i >= 0; --i) {
                       e = e.context("c" + std::to_string(i));
                     }
                     return e.context("top");
                   }(),
                   "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n"
                   "    4: c4\n    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9"}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(Error, ContextKeepsTheCauseAndItsCode) {
  const auto inner = Error::from_code(std::make_error_code(std::errc::connection_refused));
  const auto outer = inner.context("uplink handshake");
  EXPECT_EQ(outer.message(), "uplink handshake");
  // The wrapper has no code of its own; any_code finds the one held by its cause.
  EXPECT_FALSE(outer.code());
  EXPECT_EQ(outer.any_code(), std::errc::connection_refused);
  // Asserted, since the next lines dereference the cause.
  ASSERT_TRUE(outer.cause());
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_FALSE(outer.cause()->cause());
}

TEST(Result, ContextWrapsOnlyFailures) {
  Result<int> ok = 7;
  EXPECT_EQ(*context(ok, "never shown"), 7);
  Result<int> bad = fail("inner");
  const auto wrapped = context(bad, "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "outer");
  EXPECT_EQ(wrapped.error().cause()->message(), "inner");
}

}  // namespace
}  // namespace pelmor::base
