/*
 * Checks an in-memory pipe with awaitable reader and writer ends: a full pipe makes writes wait, a
 * chunk limit shortens transfers, an injected failure wakes a writer, and a waiting read can be
 * cancelled. Plain steps go through run_with_deadline one at a time. Where a write must stay
 * pending, it is spawned with use_future, the context runs briefly so that it reaches its wait,
 * and wait_ready collects the result after the pipe has changed.
 */
#include "support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <vector>

#include "support/run_with_deadline.hpp"

namespace pelmor::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
T wait_ready(asio::io_context& io, std::future<T>& future) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "operation did not complete";
      break;
    }
    // A slice of 50 ms returns even when no handler is ready, so the future and the deadline are
    // checked again.
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

TEST(MemoryPipe, FullPipeStallsTheWriterUntilRead) {
  MemoryPipe pipe({.capacity = 4});
  asio::io_context io;
  const Bytes data{1, 2, 3, 4, 5, 6};
  // Capacity 4 takes four of the six bytes; the spawned write offers the other two.
  EXPECT_EQ(run_with_deadline(io, pipe.writer().write_some(data)), 4U);
  auto writing =
      asio::co_spawn(io, pipe.writer().write_some(std::span(data).subspan(4)), asio::use_future);
  io.restart();  // it ran out of work in run_with_deadline
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pipe.writer_waiting());
  EXPECT_EQ(pipe.take(), (Bytes{1, 2, 3, 4}));
  // take() made room, so the pending write stores its two bytes: 4 + 2 = 6 in total.
  EXPECT_EQ(wait_ready(io, writing), 2U);
  EXPECT_EQ(pipe.total_written(), 6U);
}

TEST(MemoryPipe, OneByteAtATime) {
  MemoryPipe pipe({.max_chunk = 1});
  asio::io_context io;
  const Bytes data{7, 8, 9};
  EXPECT_EQ(run_with_deadline(io, pipe.writer().write_some(data)), 1U);
  // feed adds two bytes at once, yet each read still returns one: 7, 8, 9, then 0 for the end.
  pipe.feed(Bytes{8, 9});
  Bytes buffer(3);
  EXPECT_EQ(run_with_deadline(io, pipe.reader().read_some(buffer)), 1U);
  EXPECT_EQ(buffer[0], 7);
  pipe.finish();
  EXPECT_EQ(run_with_deadline(io, pipe.reader().read_some(buffer)), 1U);
  EXPECT_EQ(run_with_deadline(io, pipe.reader().read_some(buffer)), 1U);
  EXPECT_EQ(run_with_deadline(io, pipe.reader().read_some(buffer)), 0U);
}

TEST(MemoryPipe, FailingWritesWakesAWaitingWriter) {
  MemoryPipe pipe({.capacity = 1});
  asio::io_context io;
  const Bytes data{1, 2};
  EXPECT_EQ(run_with_deadline(io, pipe.writer().write_some(data)), 1U);
  auto writing = asio::co_spawn(io, pipe.writer().write_some(data), asio::use_future);
  io.restart();  // it ran out of work in run_with_deadline
  // The writer has to be waiting on the full pipe before the failure is set, or nothing would be
  // woken.
  io.run_for(std::chrono::milliseconds(20));
  pipe.fail_writes(base::Error("stopped by reader"));
  const auto result = wait_ready(io, writing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stopped by reader");
}

TEST(MemoryPipe, WaitingReadHonoursCancellation) {
  using namespace asio::experimental::awaitable_operators;
  MemoryPipe pipe;
  asio::io_context io;
  auto race = [&]() -> asio::awaitable<bool> {
    Bytes buffer(1);
    asio::steady_timer timer(io, std::chrono::milliseconds(10));
    auto winner =
        co_await (pipe.reader().read_some(buffer) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer, so true means the read was still waiting after 10 ms.
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run_with_deadline(io, race()));
  // The cancelled read left the pipe usable.
  pipe.feed(Bytes{5});
  Bytes buffer(1);
  EXPECT_EQ(run_with_deadline(io, pipe.reader().read_some(buffer)), 1U);
}

}  // namespace
}  // namespace pelmor::testing
