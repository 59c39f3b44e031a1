#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <vector>

#include "sender/shutdown.hpp"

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

  // The endpoints the tasks serve, whose connections a stop closes (stop_on_signal).
  [[nodiscard]] const std::shared_ptr<StopList>& stop_list() const { return stop_list_; }

 private:
  std::vector<std::future<void>> tasks_;
  std::shared_ptr<StopList> stop_list_ = std::make_shared<StopList>();
};

}  // namespace pelmor::sender
