// register_loop inside this process, next to other work on the same runtime.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "sender/registration.hpp"
#include "support/local_directory.hpp"

namespace pelmor::sender {
namespace {

using namespace std::chrono_literals;
using testing::LocalDirectory;

TEST(RegisterLoop, AnAttemptThatNeverEndsHoldsUpNothingElseAndIsNotRepeated) {
  LocalDirectory directory({.answering = false});
  // One worker thread: a blocking attempt would stop the ticks below.
  asio::thread_pool pool(1);
  asio::co_spawn(pool,
                 register_loop(directory.base_url(), "cam", std::nullopt, false, {.pause = 1ms}),
                 asio::detached);
  ASSERT_TRUE(directory.wait_for_requests(1, 30s));

  auto ticks = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int count = 0;
    for (; count < 20; ++count) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return count;
  };
  auto ticked = asio::co_spawn(pool, ticks(), asio::use_future);
  ASSERT_EQ(ticked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ticked.get(), 20);
  // Many pauses' worth of time later, the first attempt is still the only one: attempts never
  // overlap.
  EXPECT_EQ(directory.requests().size(), 1u);
}

TEST(RegisterLoop, PausesAfterEachAttemptAndThenTriesAgain) {
  LocalDirectory directory;
  asio::thread_pool pool(2);
  asio::co_spawn(
      pool, register_loop(directory.base_url() + "/", "cam", std::nullopt, true, {.pause = 5ms}),
      asio::detached);
  ASSERT_TRUE(directory.wait_for_requests(4, 30s));
  for (const auto& request : directory.requests()) {
    EXPECT_EQ(request.target, "/register");
    EXPECT_EQ(request.body, R"({"name":"cam","direct":null,"relay_ok":true})");
  }
}

TEST(RegisterLoop, AnEndlessAnswerBodyDoesNotStopTheAttempts) {
  // The directory answers 200 and then sends one body byte a second for ever.
  LocalDirectory directory({.status = 200, .answer = LocalDirectory::Answer::trickling_body});
  asio::thread_pool pool(2);
  asio::co_spawn(pool,
                 register_loop(directory.base_url(), "cam", std::nullopt, false, {.pause = 5ms}),
                 asio::detached);
  EXPECT_TRUE(directory.wait_for_requests(3, 30s));
}

}  // namespace
}  // namespace pelmor::sender
