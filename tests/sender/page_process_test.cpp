// The viewer page as an operator sees it: the built executable with --page-port, its banner
// line, its status against real viewers on both roads, and the errors of a port in use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/held_viewer.hpp"
#include "support/http_get.hpp"
#include "support/test_relay.hpp"
#include "support/wt_test_client.hpp"
#include "transport/crypto_provider.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Stream = ChildProcess::Stream;
using Json = nlohmann::json;

// The value after "label: " on a banner line.
std::string value_of(const std::string& line) {
  return line.substr(line.find(": ") + 2);
}

std::optional<Json> status_of(const std::string& link) {
  const auto answer = http_request(link + "status.json");
  if (!answer || answer->status != 200) {
    return std::nullopt;
  }
  return Json::parse(answer->body);
}

// Polls the status until `done` holds for it; the last status seen, or nullopt.
std::optional<Json> wait_for_status(const std::string& link,
                                    const std::function<bool(const Json&)>& done) {
  std::optional<Json> last;
  for (auto until = std::chrono::steady_clock::now() + 40s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    // On timeout the last status is returned although done rejected it, so callers check the
    // values again. It is nullopt if the latest request failed, even when earlier ones had an
    // answer.
    last = status_of(link);
    if (last && done(*last)) {
      return last;
    }
  }
  return last;
}

TEST(PageProcess, BannerGainsOneLinkLineBeforeTheServingLine) {
  const auto wt_port = std::to_string(free_udp_port());
  const auto page_port = std::to_string(free_tcp_port());
  ChildProcess sender(PELMOR_EXE, {PELMOR_EXE, "--wt-port", wt_port, "--page-port", page_port});
  ASSERT_TRUE(sender.wait_for_text(Stream::out, "Serving (Ctrl-C to quit)...", 20s));
  const auto out = sender.lines(Stream::out);
  // Exactly ten lines put the serving line at index 9, behind the blank line at 8. The fixed
  // indexes used below, 4 for the URL, 5 for the hash and 7 for the link, rest on this count.
  ASSERT_EQ(out.size(), 10U);
  EXPECT_EQ(out[6], "  [direct] NOTE   : this UDP port must be reachable by the browser.");
  EXPECT_EQ(out[7], "  [page  ] link   : http://127.0.0.1:" + page_port + "/");
  EXPECT_EQ(out[8], "");

  // The page, its script and the status, as a browser would fetch them.
  const std::string link = value_of(out[7]);
  const auto page = http_request(link);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<script src=\"viewer.js\">"));
  auto script = http_request(link + "viewer.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->headers["content-type"], "text/javascript; charset=utf-8");
  const auto status = status_of(link);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["name"], "pelmor");
  // URL and hash are compared with what this same run printed, so the status and the banner cannot
  // drift apart unnoticed.
  EXPECT_EQ((*status)["direct_url"], value_of(out[4]));
  EXPECT_EQ((*status)["certhash"], value_of(out[5]));
  // No size options were given, so these are the defaults.
  EXPECT_EQ((*status)["settings"],
            Json::parse(R"({"width":640,"height":480,"fps":30,"quality":90})"));
  EXPECT_THAT((*status)["started_at"].get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-.*[+]00:00)"));
  EXPECT_EQ((*status)["viewers"], Json::parse(R"({"direct":0,"relay":0})"));
  EXPECT_EQ((*status)["pictures_sent"], 0);
}

TEST(PageProcess, StatusCountsDirectViewersAndWhatTheyWereSent) {
  // The viewer runs in the test process, not in the child, so the provider has to be installed
  // here before the client is created.
  ASSERT_TRUE(transport::install_crypto_provider());
  const auto wt_port = free_udp_port();
  ChildProcess sender(PELMOR_EXE, {PELMOR_EXE, "--wt-port", std::to_string(wt_port), "--page-port",
                                   "0", "--width", "160", "--height", "120"});
  // Page port 0 lets the system choose, so the real address is known only from this line.
  const auto link_line = sender.wait_for_text(Stream::out, "[page  ] link", 20s);
  const auto hash_line = sender.wait_for_text(Stream::out, "[direct] certhash:", 5s);
  ASSERT_TRUE(link_line && hash_line);
  const std::string link = value_of(*link_line);

  asio::thread_pool pool(2);
  auto client = WtTestClient::create(pool.get_executor(), {}, value_of(*hash_line));
  ASSERT_TRUE(client) << client.error().report();
  // A viewer that reads ten pictures and stays, holding its session and stream.
  auto held = hold_viewer(pool, *client, wt_port, 10);
  ASSERT_TRUE(held) << held.error().report();
  std::uint64_t read_bytes = 0;
  for (const auto& picture : held->capture.pictures) {
    // The sum adds 4 bytes to each picture to match bytes_sent, so ten pictures of 1000 bytes must
    // show there as at least 10040.
    read_bytes += picture.size() + 4;
  }

  const auto during =
      wait_for_status(link, [](const Json& s) { return s["viewers"]["direct"] == 1; });
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["viewers"]["relay"], 0);
  // The door goes on sending while the viewer is held, so the counters may be ahead of what was
  // read, and only a lower bound can be tested.
  EXPECT_GE((*during)["pictures_sent"].get<std::uint64_t>(), 10U);
  EXPECT_GE((*during)["bytes_sent"].get<std::uint64_t>(), read_bytes);

  // The viewer leaves: the count goes back to zero, what was sent stays counted.
  held = base::fail(base::Error("gone"));
  // Assigning the error destroyed the held viewer with its session and stream; the sender needs a
  // moment to notice, hence the polling.
  const auto after =
      wait_for_status(link, [](const Json& s) { return s["viewers"]["direct"] == 0; });
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["viewers"]["direct"], 0);
  EXPECT_GE((*after)["pictures_sent"], (*during)["pictures_sent"]);
  // join returns only when the pool has no work left, so the client, which was created on the
  // pool's executor, is destroyed first.
  client = base::fail(base::Error("done"));
  pool.join();
}

TEST(PageProcess, StatusCountsRelayViewers) {
  TestRelay::Script script;
  script.viewers = 2;
  TestRelay relay(TestRelay::Options{.scripts = {script}});
  ChildProcess sender(
      PELMOR_EXE, {PELMOR_EXE, "--no-direct", "--relay-host", "127.0.0.1", "--relay-uplink-port",
                   std::to_string(relay.port()), "--relay-insecure", "--page-port", "0", "--width",
                   "96", "--height", "64"});
  const auto link_line = sender.wait_for_text(Stream::out, "[page  ] link", 20s);
  ASSERT_TRUE(link_line);
  const std::string link = value_of(*link_line);
  const auto seen = wait_for_status(link, [](const Json& s) {
    return s["viewers"]["relay"] == 2 && s["pictures_sent"].get<std::uint64_t>() >= 4;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["viewers"], Json::parse(R"({"direct":0,"relay":2})"));
  // Without a direct door there is nothing to advertise, and the status says null instead of
  // leaving the keys out.
  EXPECT_TRUE((*seen)["direct_url"].is_null());
  EXPECT_TRUE((*seen)["certhash"].is_null());
}

TEST(PageProcess, PagePortInUseEndsStartUpAndNamesTheOption) {
  asio::io_context io;
  // This constructor opens, binds and listens, and the port stays taken until the test returns. It
  // is the loopback address, where the page listens by default.
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = std::to_string(holder.local_endpoint().port());
  // A directory URL is given so that a registration would be due if start-up went on; without it
  // the missing [reg] line would prove nothing.
  const auto done = run_to_end(PELMOR_EXE,
                               {PELMOR_EXE, "--wt-port", std::to_string(free_udp_port()),
                                "--page-port", port, "--directory-url", "https://127.0.0.1:9"},
                               30s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(*done.status, 1);
  ASSERT_GE(done.err.size(), 4U);
  EXPECT_EQ(done.err[0], "Error: starting viewer page");
  EXPECT_EQ(done.err[2], "Caused by:");
  EXPECT_THAT(done.err, Contains(HasSubstr("TCP port " + port +
                                           " is already in use (is another sender running?); "
                                           "choose another with --page-port")));
  EXPECT_THAT(done.err, Contains(HasSubstr("binding TCP 127.0.0.1:" + port)));
  EXPECT_THAT(done.err, Contains(HasSubstr("Address already in use")));
  // Nothing after the direct door started: no registration line, no link, no serving line.
  EXPECT_THAT(done.out, Not(Contains(HasSubstr("[reg]"))));
  EXPECT_THAT(done.out, Not(Contains(HasSubstr("[page"))));
  EXPECT_THAT(done.out, Not(Contains(HasSubstr("Serving"))));
}

TEST(PageProcess, WithoutThePagePortNothingListensOnTcp) {
  // With neither door, relay nor page the sender has nothing to serve and ends by itself with
  // status 0.
  const auto done = run_to_end(PELMOR_EXE, {PELMOR_EXE, "--no-direct"}, 30s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(*done.status, 0);
  EXPECT_THAT(done.out, Not(Contains(HasSubstr("[page"))));
}

TEST(PageProcess, HelpTellsWhereThePageListensAndWhy) {
  const auto done = run_to_end(PELMOR_EXE, {PELMOR_EXE, "--help"}, 30s);
  ASSERT_TRUE(done.status);
  std::string help;
  for (const auto& line : done.out) {
    // A space after each line lets a phrase match even where the help text wraps, as long as the
    // next line is not indented.
    help += line + " ";
  }
  EXPECT_THAT(help, HasSubstr("--page-port PAGE_PORT"));
  EXPECT_THAT(help, HasSubstr("--page-host PAGE_HOST=127.0.0.1"));
  EXPECT_THAT(help, HasSubstr("only when opened from localhost"));
}

}  // namespace
}  // namespace pelmor::testing
