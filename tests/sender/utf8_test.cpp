#include "sender/utf8.hpp"

#include <gtest/gtest.h>

namespace pelmor::sender {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"pelmor", true},
      {"Zoë — 東京 🎥", true},
      {"\xff", false},
      {"\xc3", false},              // truncated two-byte form
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong three-byte form
      {"\xed\xa0\x80", false},      // UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80z", false},            // stray continuation byte
      {"\xf0\x9f\x8e", false},      // truncated four-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace pelmor::sender
