// The worker threads are built whole or not at all.
#include "sender/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>

namespace pelmor::sender {
namespace {

TEST(Runtime, RunsTasksOnItsThreads) {
  auto runtime = Runtime::create(3);
  ASSERT_TRUE(runtime) << runtime.error().message();
  std::promise<std::thread::id> ran;
  asio::post((*runtime)->executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

TEST(Runtime, AThreadThatCannotStartFailsTheBuildAndStopsTheOthers) {
  for (const unsigned failing : {0U, 1U, 3U}) {
    SCOPED_TRACE(failing);
    unsigned starts = 0;
    std::atomic<unsigned> finished = 0;
    const Runtime::ThreadStarter start = [&](std::function<void()> body) {
      if (starts++ == failing) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      return std::thread([body = std::move(body), &finished] {
        body();
        ++finished;
      });
    };
    // Returns at all: the threads that did start were stopped and joined.
    const auto runtime = Runtime::create(8, start);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(),
              std::system_error(EAGAIN, std::generic_category(), "thread").what());
    EXPECT_EQ(finished.load(), failing);
  }
}

}  // namespace
}  // namespace pelmor::sender
