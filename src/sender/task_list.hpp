#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sender/spawn_reporting.hpp"

namespace pelmor::sender {

// The long-running tasks started at start-up, in start order. Start-up waits for each in
// turn.
class TaskList {
 public:
  // Spawns `task` on `executor` and records its completion. An exception escaping it is
  // reported on standard error as "<ending>: <what>".
  void start(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string ending);

  // Waits for every task, one after the other in start order.
  void wait_all() {
    for (auto& task : tasks_) {
      // A task dropped unrun (the runtime stopped) counts as ended too.
      task.wait();
    }
  }

  [[nodiscard]] bool empty() const { return tasks_.empty(); }

 private:
  std::vector<std::future<void>> tasks_;
};

}  // namespace pelmor::sender
