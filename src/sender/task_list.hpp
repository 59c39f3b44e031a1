#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sender/shutdown.hpp"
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

  // The endpoints the tasks serve, whose connections a stop closes (stop_on_signal).
  [[nodiscard]] const std::shared_ptr<StopList>& stop_list() const { return stop_list_; }

 private:
  std::vector<std::future<void>> tasks_;
  std::shared_ptr<StopList> stop_list_ = std::make_shared<StopList>();
};

}  // namespace pelmor::sender
