/*
 * Checks the sender's command-line parser through two tables of word lists, one it must accept and
 * one it must refuse, and a separate test of the help option. A helper puts the program name in
 * front and calls the parser, which returns either filled arguments or a request to exit with a
 * status. Accepted cases are compared with default arguments plus the change the case describes;
 * refused ones must ask for status 2, while help asks for 0.
 */
#include "sender/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pelmor::sender {
namespace {

// The pointers handed to the parser point into the given words, which stay alive for the whole
// call.
std::variant<Args, ExitNow> parse(const std::vector<std::string>& words) {
  std::vector<const char*> argv{"pelmor"};
  for (const auto& w : words) {
    argv.push_back(w.c_str());
  }
  return parse_command_line(argv);
}

// Words to parse and how the result must differ from the defaults.
struct AcceptedCase {
  const char* label;
  std::vector<std::string> words;
  // Stating only the difference keeps default values out of the table and makes each case also
  // check that no other compared field moved.
  std::function<void(Args&)> expect_change;  // applied to the defaults
  // Found by the test library through the argument's type, so a report shows the label instead of
  // raw bytes.
  friend void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.label; }
};

class CommandLineAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(CommandLineAccepts, FillsArgs) {
  const auto result = parse(GetParam().words);
  // Stops the test here on a refusal; std::get below would throw on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<Args>(result)) << "refused";
  const Args& got = std::get<Args>(result);
  Args expected;
  GetParam().expect_change(expected);
  // Fields are compared one by one, so a field added to Args goes unchecked until it has a line
  // here.
  EXPECT_EQ(got.name, expected.name);
  EXPECT_EQ(got.no_direct, expected.no_direct);
  EXPECT_EQ(got.wt_port, expected.wt_port);
  EXPECT_EQ(got.public_host, expected.public_host);
  EXPECT_EQ(got.directory_url, expected.directory_url);
  EXPECT_EQ(got.relay_host, expected.relay_host);
  EXPECT_EQ(got.relay_uplink_port, expected.relay_uplink_port);
  EXPECT_EQ(got.relay_insecure, expected.relay_insecure);
  EXPECT_EQ(got.fps, expected.fps);
  EXPECT_EQ(got.quality, expected.quality);
  EXPECT_EQ(got.width, expected.width);
  EXPECT_EQ(got.height, expected.height);
}

// Covers both ways to give a value, empty texts and the ends of the number ranges. A value is
// taken as it stands, even if it starts with a dash or ends in an equals sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineAccepts,
    ::testing::Values(
        AcceptedCase{"defaults", {}, [](Args&) {}},
        AcceptedCase{"name_separate", {"--name", "cam1"}, [](Args& a) { a.name = "cam1"; }},
        AcceptedCase{"name_joined", {"--name=cam1"}, [](Args& a) { a.name = "cam1"; }},
        AcceptedCase{"empty_name", {"--name", ""}, [](Args& a) { a.name = ""; }},
        AcceptedCase{"empty_texts_joined",
                     {"--name=", "--public-host=", "--directory-url=", "--relay-host="},
                     [](Args& a) {
                       // An empty text counts as a given value and must replace the default,
                       // whatever that is.
                       a.name = "";
                       a.public_host = a.directory_url = a.relay_host = "";
                     }},
        AcceptedCase{"empty_joined_before_a_flag",
                     {"--relay-host=", "--no-direct"},
                     [](Args& a) {
                       // The empty value ends at the equals sign: the parser must not take the
                       // next word as the host, and that word must still work as a flag.
                       a.relay_host = "";
                       a.no_direct = true;
                     }},
        AcceptedCase{"value_ending_in_equals", {"--name=a="}, [](Args& a) { a.name = "a="; }},
        AcceptedCase{"two_flags",
                     {"--no-direct", "--relay-insecure"},
                     [](Args& a) { a.no_direct = a.relay_insecure = true; }},
        AcceptedCase{"port_zero_quality_zero",
                     {"--wt-port", "0", "--quality", "0"},
                     [](Args& a) { a.wt_port = 0, a.quality = 0; }},
        AcceptedCase{"quality_is_a_number", {"--quality", "7"}, [](Args& a) { a.quality = 7; }},
        AcceptedCase{"quality_above_100", {"--quality=255"}, [](Args& a) { a.quality = 255; }},
        AcceptedCase{"upper_bounds",
                     {"--wt-port", "65535", "--relay-uplink-port", "65535", "--fps", "4294967295",
                      "--width", "18446744073709551615", "--height", "0"},
                     [](Args& a) {
                       // The largest 16-bit value; 65536 is in the refused table.
                       a.wt_port = a.relay_uplink_port = 65535;
                       // The largest 32-bit value, one below the refused 4294967296.
                       a.fps = 4294967295U;
                       // The largest 64-bit value, which a parser going through a signed or
                       // floating type would not keep exactly.
                       a.width = UINT64_MAX;
                       a.height = 0;
                     }},
        AcceptedCase{"texts",
                     {"--public-host", "192.0.2.7", "--directory-url", "not a url", "--relay-host",
                      "relay.test", "--name", "Zoë \"cam\""},
                     [](Args& a) {
                       a.public_host = "192.0.2.7";
                       // The parser does not check the form of a URL, so any such text passes
                       // through.
                       a.directory_url = "not a url";
                       a.relay_host = "relay.test";
                       // Quotes and UTF-8 letters beyond ASCII must arrive unchanged, while bytes
                       // that are not valid UTF-8 are refused below.
                       a.name = "Zoë \"cam\"";
                     }},
        AcceptedCase{
            "value_that_looks_like_an_option", {"--name", "-x"}, [](Args& a) { a.name = "-x"; }}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

// Needs no expected result, since all refusals must end the same way.
struct RefusedCase {
  const char* label;
  std::vector<std::string> words;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }
};

class CommandLineRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Checks only the kind of result and its status; the wording of a message is free to change.
TEST_P(CommandLineRefuses, WithStatusTwo) {
  const auto result = parse(GetParam().words);
  ASSERT_TRUE(std::holds_alternative<ExitNow>(result)) << "accepted";
  EXPECT_EQ(std::get<ExitNow>(result).status, 2);
}

// Several numbers lie one past an accepted bound: 65536, 256, 4294967296 and 18446744073709551616
// would each wrap to 0 if cut to their field's width. Numbers must be plain decimal digits,
// without a sign, fraction, exponent or hex prefix. Repeating an option is refused even when both
// values are empty, so a parser cannot tell from an empty text that the option was not given yet.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefuses,
    ::testing::Values(RefusedCase{"unknown_option", {"--bogus"}},
                      RefusedCase{"short_option", {"-n", "x"}},
                      RefusedCase{"missing_value", {"--name"}},
                      RefusedCase{"port_too_large", {"--wt-port", "65536"}},
                      RefusedCase{"uplink_port_too_large", {"--relay-uplink-port", "70000"}},
                      RefusedCase{"quality_too_large", {"--quality", "256"}},
                      RefusedCase{"quality_negative", {"--quality", "-1"}},
                      RefusedCase{"quality_not_a_number", {"--quality", "a"}},
                      RefusedCase{"width_negative", {"--width", "-5"}},
                      RefusedCase{"width_overflow", {"--width", "18446744073709551616"}},
                      RefusedCase{"fps_overflow", {"--fps", "4294967296"}},
                      RefusedCase{"fps_fraction", {"--fps", "29.97"}},
                      RefusedCase{"width_hex", {"--width", "0x10"}},
                      RefusedCase{"width_exponent", {"--width", "1e3"}},
                      RefusedCase{"empty_number", {"--height", ""}},
                      RefusedCase{"empty_number_joined", {"--height="}},
                      RefusedCase{"empty_joined_twice", {"--name=", "--name="}},
                      RefusedCase{"invalid_utf8", {"--name", "\xff\xfe"}},
                      RefusedCase{"option_twice", {"--name", "a", "--name", "b"}},
                      RefusedCase{"flag_twice", {"--no-direct", "--no-direct"}},
                      RefusedCase{"word_after_flag", {"--no-direct", "yes"}},
                      RefusedCase{"value_on_flag", {"--relay-insecure=yes"}},
                      RefusedCase{"positional", {"extra"}}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(CommandLine, HelpEndsWithStatusZero) {
  ::testing::internal::CaptureStdout();
  const auto result = parse({"--help"});
  // Ends the capture before the first assertion, so a failing one cannot leave standard output
  // redirected for later tests.
  const std::string help = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<ExitNow>(result));
  EXPECT_EQ(std::get<ExitNow>(result).status, 0);
  // Looks for the description anywhere in the output, so the list of options around it can change
  // freely.
  EXPECT_NE(help.find("pelmor sender: direct WebTransport + relay uplink, encode on demand"),
            std::string::npos);
}

}  // namespace
}  // namespace pelmor::sender
