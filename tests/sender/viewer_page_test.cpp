/*
 * Checks what the sender's viewer page hands out: the status JSON, the answer for each path, the
 * embedded page and script, and the link to open. The functions under test are called directly
 * with made-up facts and counts, so no server or socket takes part. `facts` builds the shared
 * input, with or without direct connection details, and the table-driven tests name the failing
 * row in their messages.
 */
#include "sender/viewer_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/assets.hpp"

namespace pelmor::sender {
namespace {

// The stream name holds quotation marks on purpose, so a status that did not escape them would
// fail the exact comparison below.
PageFacts facts(std::optional<DirectInfo> direct) {
  return {std::make_shared<const protocol::StreamMeta>(
              protocol::StreamMeta{.name = "cam \"1\"",
                                   .started_at = "2026-12-20T10:00:00.250+00:00",
                                   .kind = "video only",
                                   .width = 320,
                                   .height = 240,
                                   .fps = 25}),
          {320, 240, 25, 80},
          std::move(direct)};
}

// The whole text is compared, which fixes key order, escaping and number format as well as the
// values. The byte count 5678901234 is above 4294967295, so a counter cut to 32 bits would show.
TEST(ViewerPage, StatusShowsTheFactsAndTheLiveCounts) {
  SenderStats stats;
  stats.direct_viewers = 2;
  stats.relay_viewers = 1;
  stats.pumped.pictures = 1234;
  stats.pumped.bytes = 5678901234ULL;
  EXPECT_EQ(status_json(facts(DirectInfo{"https://localhost:4433", "abc="}), stats),
            R"({"name":"cam \"1\"","started_at":"2026-12-20T10:00:00.250+00:00",)"
            R"("settings":{"width":320,"height":240,"fps":25,"quality":80},)"
            R"("direct_url":"https://localhost:4433","certhash":"abc=",)"
            R"("viewers":{"direct":2,"relay":1},"pictures_sent":1234,"bytes_sent":5678901234})");
}

// Parsed instead of compared as text, so this test depends only on the keys it names.
TEST(ViewerPage, StatusWithoutDirectDoorHasNulls) {
  const auto status = nlohmann::json::parse(status_json(facts(std::nullopt), SenderStats{}));
  EXPECT_TRUE(status["direct_url"].is_null());
  EXPECT_TRUE(status["certhash"].is_null());
  EXPECT_EQ(status["viewers"]["direct"], 0);
}

// A request path with the status and content type it must get; the 204 answer has no body and so
// expects an empty type.
struct RouteCase {
  const char* path;
  unsigned status;
  const char* content_type;
};

TEST(ViewerPage, RoutesServeThePageItsScriptAndTheStatus) {
  SenderStats stats;
  const auto page_facts = facts(DirectInfo{"https://localhost:4433", "abc="});
  // Paths must match exactly: "/viewer.js" is served while "/viewer.js/" gets 404, and a path with
  // ".." is refused like any unknown one.
  for (const RouteCase& c : std::vector<RouteCase>{
           {"/", 200, "text/html; charset=utf-8"},
           {"/viewer.html", 200, "text/html; charset=utf-8"},
           {"/viewer.js", 200, "text/javascript; charset=utf-8"},
           {"/status.json", 200, "application/json"},
           {"/favicon.ico", 204, ""},
           {"/../etc/passwd", 404, "text/plain; charset=utf-8"},
           {"/viewer.js/", 404, "text/plain; charset=utf-8"},
       }) {
    const auto response = page_response({"GET", c.path}, page_facts, stats);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.content_type, c.content_type) << c.path;
    // A page or status from an earlier start would carry an old certhash.
    EXPECT_THAT(response.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                      "Cache-Control", "no-store")))
        << c.path;
  }
  // The table looks only at status and headers; these two lines tie the bodies to the embedded
  // assets.
  EXPECT_EQ(page_response({"GET", "/"}, page_facts, stats).body, web::viewer_html());
  EXPECT_EQ(page_response({"GET", "/viewer.js"}, page_facts, stats).body, web::viewer_js());
}

TEST(ViewerPage, EmbeddedPageIsTheWholeFile) {
  // The page refers to its script and ends as an HTML document does.
  EXPECT_THAT(std::string(web::viewer_html()), ::testing::HasSubstr("<script src=\"viewer.js\">"));
  // An asset cut short while being embedded could still contain the script tag, but not this
  // ending.
  EXPECT_THAT(std::string(web::viewer_html()), ::testing::EndsWith("</html>\n"));
  EXPECT_THAT(std::string(web::viewer_js()), ::testing::HasSubstr("window.viewerState"));
}

// `page_host` is the configured host, `bound` the address listened on, and `link` the URL expected
// from both.
struct LinkCase {
  const char* page_host;
  std::optional<std::string> public_host;
  const char* bound;
  const char* link;
};

// A configured name is kept although the bound address is numeric, and an IPv6 host needs brackets
// so that its colons are not taken for the port separator.
TEST(ViewerPage, LinkNamesTheListeningHostOrTheAdvertisedOne) {
  for (const LinkCase& c : std::vector<LinkCase>{
           {"127.0.0.1", std::nullopt, "127.0.0.1", "http://127.0.0.1:8080/"},
           {"localhost", std::nullopt, "127.0.0.1", "http://localhost:8080/"},
           {"::1", std::nullopt, "::1", "http://[::1]:8080/"},
           // A wildcard address is no place to open: the host the sender advertises is.
           {"0.0.0.0", std::nullopt, "0.0.0.0", "http://localhost:8080/"},
           {"0.0.0.0", "192.0.2.7", "0.0.0.0", "http://192.0.2.7:8080/"},
           {"::", std::nullopt, "::", "http://localhost:8080/"},
       }) {
    Args args;
    args.page_host = c.page_host;
    args.public_host = c.public_host;
    // Only an endpoint value: nothing is bound, so port 8080 may be in use on the machine.
    const asio::ip::tcp::endpoint bound(asio::ip::make_address(c.bound), 8080);
    EXPECT_EQ(page_link(args, bound), c.link) << c.page_host;
  }
}

}  // namespace
}  // namespace pelmor::sender
