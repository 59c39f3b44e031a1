// Tasks started and forgotten: what escapes them is reported, never dropped.
#include "sender/spawn_reporting.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::sender {
namespace {

// The fault is taken by value, so the coroutine frame keeps it alive across the suspension.
// Resuming through the executor makes the throw happen inside io.run(), not while the task is
// being started.
asio::awaitable<void> throws_after_a_pause(std::exception_ptr fault) {
  // Ends after it was first suspended, as a real viewer task does.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Needs a non-null pointer; the test sends the null case to ends_quietly instead.
  std::rethrow_exception(fault);
}

// Pauses the same way as the throwing task, so the two differ only in how they end.
asio::awaitable<void> ends_quietly() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The thrown int has no what(), so a fixed text stands in for its message.
TEST(SpawnReporting, WhatEscapesATaskIsReportedOnceAndThenItEnds) {
  struct Case {
    const char* label;
    std::exception_ptr fault;  // null: the task ends normally
    std::optional<std::string> reported;
  };
  const Case cases[] = {
      {"standard_exception", std::make_exception_ptr(std::runtime_error("picture lost")),
       "picture lost"},
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), std::bad_alloc().what()},
      {"not_an_exception_class", std::make_exception_ptr(42), "an exception of unknown type"},
      {"normal_end", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    std::vector<std::string> reports;
    std::vector<std::string> order;
    auto task = c.fault ? throws_after_a_pause(c.fault) : ends_quietly();
    spawn_reporting(
        io.get_executor(), std::move(task),
        [&](std::string_view what) {
          reports.emplace_back(what);
          order.emplace_back("report");
        },
        [&] { order.emplace_back("ended"); });
    // Returns when no work is left, so both callbacks have had their chance to run before the
    // checks.
    io.run();
    if (c.reported) {
      // Comparing the whole vector also catches a second report.
      EXPECT_EQ(reports, std::vector<std::string>{*c.reported});
      EXPECT_EQ(order, (std::vector<std::string>{"report", "ended"}));
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(order, std::vector<std::string>{"ended"});
    }
  }
}

}  // namespace
}  // namespace pelmor::sender
