/*
 * Compares whole strings for everything registration with a directory puts into text: the URL, the
 * JSON body, the status phrase and the line printed for an attempt. Most tests walk a table of
 * inputs and exact expected outputs, and they share no state. The same reason phrases appear in
 * the tables for status_text and attempt_line, so rewording one changes what both tests expect.
 */
#include "sender/registration.hpp"

#include <gtest/gtest.h>

#include "sender/http_status.hpp"
#include "sender/register_req.hpp"

namespace pelmor::sender {
namespace {

// The base is handled as plain text and never parsed. A query string or a string that is no URL
// gets the suffix too, a base already ending in /register gets a second one, and "///" shrinks to
// nothing before "/register" is added.
TEST(RegistrationUrl, RemovesEveryTrailingSlashThenAppendsRegister) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://dir.example.net", "https://dir.example.net/register"},
      {"https://dir.example.net/", "https://dir.example.net/register"},
      {"https://dir.example.net///", "https://dir.example.net/register"},
      {"https://dir.example.net/api/v1/", "https://dir.example.net/api/v1/register"},
      {"https://dir.example.net/register", "https://dir.example.net/register/register"},
      {"https://dir.example.net/?q=1", "https://dir.example.net/?q=1/register"},
      {"not a url", "not a url/register"},
      {"///", "/register"},
      {"", "/register"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registration_url(c.base), c.expected) << c.base;
  }
}

// Key order and the lack of spaces count, because whole strings are compared. An empty optional
// keeps its key and is written as null, both for the whole direct object and for the hash inside
// it.
TEST(RegisterReqJson, IsCompactOrderedAndWritesAbsentValuesAsNull) {
  struct Case {
    RegisterReq request;
    std::string expected;
  };
  // Serves as input and is spliced into the expected text, so the two cannot drift apart.
  const std::string hash = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";
  const Case cases[] = {
      {{"pelmor", std::nullopt, false}, R"({"name":"pelmor","direct":null,"relay_ok":false})"},
      {{"cam", std::nullopt, true}, R"({"name":"cam","direct":null,"relay_ok":true})"},
      {{"cam", DirectInfo{"https://localhost:4433", hash}, false},
       R"({"name":"cam","direct":{"url":"https://localhost:4433","hash":")" + hash +
           R"("},"relay_ok":false})"},
      {{"cam", DirectInfo{"https://203.0.113.7:5000", std::nullopt}, true},
       R"({"name":"cam","direct":{"url":"https://203.0.113.7:5000","hash":null},"relay_ok":true})"},
      {{"", std::nullopt, false}, R"({"name":"","direct":null,"relay_ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.request), c.expected);
  }
}

TEST(RegisterReqJson, EscapesOnlyWhatJsonRequiresAndKeepsUtf8AsIs) {
  struct Case {
    const char* name;
    const char* expected_name;
  };
  // Raw literals show backslashes just as the output holds them, but they do not interpret \x, so
  // the non-ASCII bytes and 0x7F sit in ordinary literals joined to them.
  const Case cases[] = {
      {"Caf\xC3\xA9 \"TV\"", R"("Caf)"
                             "\xC3\xA9"
                             R"( \"TV\"")"},
      {"back\\slash/slash", R"("back\\slash/slash")"},
      {"\x01\x08\t\n\x0C\r\x1F\x7F", R"("\u0001\b\t\n\f\r\u001f)"
                                     "\x7F\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7",
       "\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7\""},
  };
  for (const auto& c : cases) {
    // expected_name brings its own quotes, so the text around it has none.
    EXPECT_EQ(to_json(RegisterReq{c.name, std::nullopt, false}),
              std::string(R"({"name":)") + c.expected_name + R"(,"direct":null,"relay_ok":false})")
        << c.name;
  }
}

TEST(DirectInfoJson, HasUrlThenHash) {
  EXPECT_EQ(to_json(DirectInfo{"https://localhost:4433", "abc="}),
            R"({"url":"https://localhost:4433","hash":"abc="})");
  EXPECT_EQ(to_json(DirectInfo{"https://localhost:4433", std::nullopt}),
            R"({"url":"https://localhost:4433","hash":null})");
}

// Codes without a standard phrase, such as 306 or 499, keep their number and get one fixed
// placeholder. For 413 and 422 the newer names are expected, not "Payload Too Large" and
// "Unprocessable Entity".
TEST(StatusText, GivesTheStandardReasonPhraseOrSaysItIsUnknown) {
  struct Case {
    long code;
    const char* expected;
  };
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {226, "226 IM Used"},
      {301, "301 Moved Permanently"},
      {306, "306 <unknown status code>"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {451, "451 Unavailable For Legal Reasons"},
      {499, "499 <unknown status code>"},
      {500, "500 Internal Server Error"},
      {509, "509 <unknown status code>"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.code), c.expected);
  }
}

// The range decides, not whether the code is known: 299 has no phrase yet gives no line, while its
// neighbour 300 and also 199 do.
TEST(AttemptLine, IsSilentOnlyFor2xx) {
  struct Case {
    long status;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {101, "[reg] directory returned 101 Switching Protocols"},
      {199, "[reg] directory returned 199 <unknown status code>"},
      {300, "[reg] directory returned 300 Multiple Choices"},
      {404, "[reg] directory returned 404 Not Found"},
      {599, "[reg] directory returned 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attempt_line(c.status), c.expected) << c.status;
  }
}

TEST(AttemptLine, ShowsTheOutermostErrorMessageWhenNoResponseCame) {
  // context() wraps the earlier error, so "Couldn't connect" is outermost and "connection refused"
  // stays out of the line.
  const base::Error error = base::Error("connection refused").context("Couldn't connect");
  EXPECT_EQ(attempt_line(std::unexpected(error)), "[reg] Couldn't connect");
}

}  // namespace
}  // namespace pelmor::sender
