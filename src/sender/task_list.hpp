#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <vector>

namespace pelmor::sender {

// The long-running tasks started at start-up, in start order. Start-up waits for each in
// turn; how a task ended is not examined.
class TaskList {
 public:
  // Spawns `task` on `executor` and records its completion.
  void start(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    tasks_.push_back(asio::co_spawn(executor, std::move(task), asio::use_future));
  }

  // Waits for every task, one after the other in start order; their outcome is ignored.
  void wait_all() {
    for (auto& task : tasks_) {
      try {
        task.get();
      } catch (...) {
        // A task that ended abnormally is ignored like any other end.
      }
    }
  }

  [[nodiscard]] bool empty() const { return tasks_.empty(); }

 private:
  std::vector<std::future<void>> tasks_;
};

}  // namespace pelmor::sender
