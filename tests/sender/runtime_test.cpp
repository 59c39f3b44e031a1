// The worker threads are built whole or not at all.
#include "sender/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <system_error>
#include <vector>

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

// The thread a handler posted to `executor` ran on; no thread's id when it did not run in time.
std::thread::id ran_on(const asio::any_io_executor& executor) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  asio::post(executor, [ran] { ran->set_value(std::this_thread::get_id()); });
  auto id = ran->get_future();
  if (id.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the handler did not run within 60 s";
    return {};
  }
  return id.get();
}

const Runtime::ThreadStarter kPlainThreads = [](std::function<void()> body) {
  return std::thread(std::move(body));
};

// Workers asked to park stop taking handlers once they have finished the one they are in or
// waiting for, and workers asked for again take them: four handlers that each wait for all four
// to run at once finish.
TEST(Runtime, ParkedWorkersTakeNoHandlersUntilAskedForAgain) {
  auto runtime = Runtime::create(4, kPlainThreads);
  ASSERT_TRUE(runtime) << runtime.error().message();
  (*runtime)->set_active_workers(1);
  EXPECT_EQ((*runtime)->active_workers(), 1U);
  // Each of the three asked to park takes at most one more handler: soon every handler runs on
  // the one worker left.
  std::thread::id last;
  int same_in_a_row = 0;
  for (int i = 0; i < 100000 && same_in_a_row < 200; ++i) {
    const std::thread::id id = ran_on((*runtime)->executor());
    same_in_a_row = id == last ? same_in_a_row + 1 : 0;
    last = id;
  }
  EXPECT_EQ(same_in_a_row, 200);

  (*runtime)->set_active_workers(4);
  std::latch all_at_once(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::post((*runtime)->executor(), [&all_at_once, finished] {
      all_at_once.arrive_and_wait();
      finished->set_value();
    });
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

TEST(Runtime, AskingForMoreWorkersThanThreadsGivesThemAllAndForNoneGivesOne) {
  auto runtime = Runtime::create(3, kPlainThreads);
  ASSERT_TRUE(runtime) << runtime.error().message();
  (*runtime)->set_active_workers(10);
  EXPECT_EQ((*runtime)->active_workers(), 3U);
  (*runtime)->set_active_workers(0);
  EXPECT_EQ((*runtime)->active_workers(), 1U);
  (void)ran_on((*runtime)->executor());
}

// The production runtime starts with one worker and adds workers while they are kept busy.
TEST(Runtime, AdaptiveScalingAddsWorkersUnderLoad) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ((*runtime)->active_workers(), 1U);
  // Handlers that spin keep every worker that takes one busy, until more are active.
  const asio::any_io_executor executor = (*runtime)->executor();
  std::atomic<bool> enough = false;
  std::function<void()> spin = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (!enough) {
      asio::post(executor, spin);
    }
  };
  for (int i = 0; i < 8; ++i) {
    asio::post(executor, spin);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((*runtime)->active_workers() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE((*runtime)->active_workers(), 2U);
  enough = true;
  // Joins the workers while the handlers' state is still alive.
  (*runtime).reset();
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
