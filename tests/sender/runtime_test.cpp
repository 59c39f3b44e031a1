// The worker threads are built whole or not at all.
#include "sender/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <future>
#include <set>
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

// The QUIC endpoints' work runs on one thread of its own, apart from the workers, so that their
// handlers never hand off to each other.
TEST(Runtime, RunsNetworkWorkOnOneThreadApartFromTheWorkers) {
  auto runtime = Runtime::create(3);
  ASSERT_TRUE(runtime) << runtime.error().message();
  const auto where = [](const asio::any_io_executor& executor) {
    std::promise<std::thread::id> ran;
    asio::post(executor, [&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    EXPECT_EQ(id.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return id.get();
  };
  const auto network = (*runtime)->executors().network;
  const std::thread::id first = where(network);
  std::set<std::thread::id> workers;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(where(network), first);
    workers.insert(where((*runtime)->executors().tasks));
  }
  EXPECT_FALSE(workers.contains(first));
  EXPECT_FALSE(workers.contains(std::this_thread::get_id()));
}

TEST(Runtime, AThreadThatCannotStartFailsTheBuildAndStopsTheOthers) {
  // 8 workers, then the network thread (the ninth start).
  for (const unsigned failing : {0U, 1U, 3U, 8U}) {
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
