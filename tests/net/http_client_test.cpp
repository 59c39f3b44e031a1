/*
 * Checks the HTTP client's JSON POST against a local server whose answers, silences and shutdowns
 * the tests choose. The rule under test is that complete response headers are a result carrying
 * their status, even 404 or 503, while a transfer without them is an error. Most tests run the
 * coroutine on the fixture's pool and block until it is done. Those that must act while a request
 * is pending spawn it themselves, and the ones about threads or shutdown bring their own execution
 * context.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <set>
#include <thread>

#include "net/curl_error.hpp"
#include "support/local_directory.hpp"
#include "support/run_with_deadline.hpp"

namespace pelmor::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;
using testing::LocalDirectory;
using testing::run_with_deadline;

// Throws because ASSERT macros work only in functions returning void, and this one also
// initialises a fixture member; googletest reports the exception as a failed test.
std::shared_ptr<HttpClient> make_client(const asio::any_io_executor& executor) {
  auto client = HttpClient::create(executor);
  if (!client) {
    throw std::runtime_error(client.error().message());
  }
  return *client;
}

base::Result<long> post(asio::thread_pool& pool, const std::shared_ptr<HttpClient>& client,
                        std::string url, std::string body) {
  return run_with_deadline(pool, client->post_json(std::move(url), std::move(body)));
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared before client_, whose initialiser needs its executor. Members are destroyed in
  // reverse, so the fixture drops its hold on the client while the pool still exists.
  asio::thread_pool pool_{2};
  std::shared_ptr<HttpClient> client_ = make_client(pool_.get_executor());
};

TEST_F(HttpClientTest, PostsTheBodyAsJsonAndYieldsTheStatus) {
  LocalDirectory directory;
  const std::string body = R"({"name":"cam","direct":null,"relay_ok":false})";
  const auto status = post(pool_, client_, directory.base_url() + "/register", body);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 204);

  const auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/register");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // No headers of ours beyond the content type.
  EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST_F(HttpClientTest, YieldsEveryStatusAndFollowsNoRedirect) {
  LocalDirectory directory;
  const long statuses[] = {200, 201, 299, 301, 302, 307, 308, 400, 404, 418, 500, 503, 599};
  std::size_t sent = 0;
  for (const long expected : statuses) {
    directory.set_status(static_cast<int>(expected));
    const auto status = post(pool_, client_, directory.base_url() + "/register", "{}");
    // Counts requests across the loop: 301 is the fourth status, so the directory must have seen
    // exactly four by then, and a followed redirect coming back to it would make five.
    ++sent;
    ASSERT_TRUE(status) << expected << ": " << status.error().message();
    EXPECT_EQ(*status, expected);
    // A redirect (each 3xx answer carries a Location) is reported, not followed.
    EXPECT_EQ(directory.requests().size(), sent) << expected;
  }
}

TEST_F(HttpClientTest, ALargeBodyArrivesIntact) {
  LocalDirectory directory;
  std::string body;
  // Running numbers make each piece of the body different, so a lost, repeated or swapped chunk
  // shows in the comparison. The loop stops at 300,002 bytes, after writing 51851 and its comma.
  for (int i = 0; body.size() < 300'000; ++i) {
    body += fmt::format("{},", i);
  }
  const auto status = post(pool_, client_, directory.base_url() + "/register", body);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(directory.requests().size(), 1u);
  EXPECT_EQ(directory.requests()[0].body, body);
}

TEST_F(HttpClientTest, ANameOnlyResolvedByTheSystemWorks) {
  LocalDirectory directory;
  const auto status =
      post(pool_, client_, fmt::format("http://localhost:{}/register", directory.port()), "{}");
  // localhost may resolve to ::1 first; the directory listens on 127.0.0.1 only, and curl
  // falls back to it.
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 204);
}

TEST_F(HttpClientTest, ARefusedConnectionIsAnErrorWithCurlsText) {
  LocalDirectory directory;
  // Stopping the directory leaves a local port where nothing listens, so the connection is refused
  // instead of waiting for an answer.
  directory.stop();
  const auto status = post(pool_, client_, directory.base_url() + "/register", "{}");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("Couldn't connect to server"));
  EXPECT_EQ(status.error().code(), make_curl_error_code(CURLE_COULDNT_CONNECT));
}

TEST_F(HttpClientTest, AUrlThatIsNotHttpFailsBeforeAnythingIsSent) {
  LocalDirectory directory;
  const std::string port = std::to_string(directory.port());
  // Where a form has room for a port, it names the live directory, so a request sent by mistake
  // would reach it and show in the count at the end.
  const std::string urls[] = {
      "127.0.0.1:" + port + "/register",  // no scheme: curl would otherwise guess http
      "localhost:" + port + "/register",
      "not a url/register",
      "/register",
      "",
      "ftp://127.0.0.1:" + port + "/register",
      "file:///etc/hostname",
      "gopher://127.0.0.1:" + port + "/register",
      "http://",
  };
  for (const auto& url : urls) {
    const auto status = post(pool_, client_, url, "{}");
    EXPECT_FALSE(status) << url << " gave " << status.value_or(0);
  }
  // Connections are counted rather than requests, so even a bare TCP connect would fail the test.
  EXPECT_EQ(directory.connections(), 0u);
}

TEST_F(HttpClientTest, ASelfSignedCertificateIsRefused) {
  LocalDirectory directory({.tls = true});
  const auto status = post(pool_, client_, directory.base_url() + "/register", "{}");
  ASSERT_FALSE(status);
  // Only one word is matched, because the rest of the message depends on the TLS library curl
  // uses.
  EXPECT_THAT(status.error().message(), HasSubstr("certificate"));
  // The client did reach the server, and sent it nothing but the handshake.
  EXPECT_GE(directory.connections(), 1u);
  EXPECT_TRUE(directory.requests().empty());
}

TEST_F(HttpClientTest, ADirectoryThatHangsUpMidRequestGivesAnError) {
  LocalDirectory directory({.answering = false});
  // Spawned with a future instead of post(), which would block this thread and leave nobody to
  // stop the directory.
  auto pending = asio::co_spawn(pool_, client_->post_json(directory.base_url() + "/register", "{}"),
                                asio::use_future);
  // The request must have arrived before the stop; otherwise this could turn into the refused
  // connection tested above.
  ASSERT_TRUE(directory.wait_for_requests(1, 30s));
  directory.stop();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  const auto status = pending.get();
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().message().empty());
}

TEST_F(HttpClientTest, TheOutcomeIsKnownOnceTheHeadersAreIn) {
  struct Case {
    const char* name;
    LocalDirectory::Answer answer;
    std::optional<long> status;  // none: an error is expected
  };
  const Case cases[] = {
      // The body never ends: the status is the outcome, the body is not waited for.
      {"trickling_body", LocalDirectory::Answer::trickling_body, 200},
      // A body cut short is not read, so it cannot make the answer a failure.
      {"cut_body", LocalDirectory::Answer::cut_body, 200},
      // Without the end of the headers there is no answer.
      {"close_mid_headers", LocalDirectory::Answer::close_mid_headers, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalDirectory directory({.status = 200, .answer = c.answer});
    const auto status = post(pool_, client_, directory.base_url() + "/register", "{}");
    if (c.status) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(*status, *c.status);
    } else {
      // The dereference is evaluated only when the assertion fails, which is when status does hold
      // a value.
      ASSERT_FALSE(status) << "gave " << *status;
      EXPECT_FALSE(status.error().message().empty());
    }
    // The next request gets its answer as usual.
    directory.set_answer(LocalDirectory::Answer::whole);
    // Same client, same directory: a transfer given up early must not disturb the one after it.
    // The directory was built with status 200, hence not the 204 seen in other tests.
    const auto next = post(pool_, client_, directory.base_url() + "/register", "{}");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, 200);
  }
}

TEST_F(HttpClientTest, CancellingARequestDropsItAndTheClientCarriesOn) {
  LocalDirectory directory({.answering = false});
  const std::string url = directory.base_url() + "/register";
  auto raced = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(50ms);
    // The directory stays silent, so the timer should win and cancel the request. Index 1 is the
    // timer; a request that ended early, even with an error Result, would give 0 and fail the
    // test.
    auto winner = co_await (client_->post_json(url, "{}") || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run_with_deadline(pool_, raced()));
  // Taking the request out of curl closes its connection.
  EXPECT_TRUE(directory.wait_for_closed(1, 30s));

  directory.set_answering(true);
  const auto status = post(pool_, client_, url, "{}");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 204);
}

TEST_F(HttpClientTest, AHangingRequestLeavesItsThreadFree) {
  LocalDirectory directory({.answering = false});
  // One thread only: if the request blocked it, the ticks below could not run.
  asio::io_context io;
  const auto client = make_client(io.get_executor());
  auto request = asio::co_spawn(io, client->post_json(directory.base_url() + "/register", "{}"),
                                asio::use_future);
  auto ticks = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int count = 0;
    for (; count < 5; ++count) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return count;
  };
  auto ticked = asio::co_spawn(io, ticks(), asio::use_future);
  std::thread runner([&] { io.run(); });

  ASSERT_TRUE(directory.wait_for_requests(1, 30s));
  ASSERT_EQ(ticked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ticked.get(), 5);
  // Still pending after all five ticks: the ticks ran beside the request, not after it.
  EXPECT_NE(request.wait_for(0s), std::future_status::ready);

  directory.stop();  // lets the request end, and with it run()
  EXPECT_EQ(request.wait_for(30s), std::future_status::ready);
  runner.join();
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreadsAllComplete) {
  LocalDirectory directory({.status = 200});
  asio::thread_pool pool(4);
  const auto client = make_client(pool.get_executor());
  const std::string url = directory.base_url() + "/register";
  constexpr int kWorkers = 8;
  constexpr int kRounds = 5;
  // The coroutines refer to this lambda's captures, so it and the locals they name must stay alive
  // until the futures below are ready.
  auto worker = [&](int id) -> asio::awaitable<int> {
    int ok = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto status = co_await client->post_json(url, fmt::format("{}-{}", id, round));
      ok += (status && *status == 200) ? 1 : 0;
    }
    co_return ok;
  };
  std::vector<std::future<int>> results;
  results.reserve(kWorkers);
  for (int id = 0; id < kWorkers; ++id) {
    results.push_back(asio::co_spawn(pool, worker(id), asio::use_future));
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), kRounds);
  }
  // Eight workers with five rounds send 40 different bodies, 0-0 to 7-4. In a set, a body
  // delivered in place of another leaves fewer than 40.
  std::set<std::string> bodies;
  for (const auto& request : directory.requests()) {
    bodies.insert(request.body);
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kWorkers * kRounds));
}

TEST(HttpClientShutdown, AnExecutionContextDestroyedMidRequestFreesEverything) {
  // Under the sanitizers this fails on any leak or use after free of the abandoned request.
  LocalDirectory directory({.answering = false});
  {
    asio::io_context io;
    {
      // Only the request's coroutine keeps the client.
      auto request = [client = make_client(io.get_executor()),
                      url = directory.base_url() + "/register"]() -> asio::awaitable<void> {
        co_await client->post_json(url, "{}");
      };
      // co_spawn gets the callable itself, not the awaitable from calling it. It then keeps the
      // callable, with the client and url captured in it, for as long as the coroutine lives;
      // called here, the coroutine would refer to captures that die at the end of this block.
      asio::co_spawn(io, std::move(request), asio::detached);
    }
    std::thread runner([&] { io.run(); });
    EXPECT_TRUE(directory.wait_for_requests(1, 30s));
    // run() returns with the request still waiting, and the thread is joined before io goes out of
    // scope. Destroying io then destroys the suspended coroutine, which lets go of the captured
    // client in the midst of its transfer.
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace pelmor::net
