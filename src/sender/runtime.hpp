#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "sender/executors.hpp"

namespace pelmor::sender {

// The threads a sender runs on: worker threads sharing one event queue for the tasks, and one
// network thread with an event queue of its own for the QUIC endpoints. A connection's
// packets, acknowledgements and timers are then handled where they arrive, without handing
// each wake-up from one worker to the next; the workers render and encode beside it.
//
// Built whole or not at all: a thread or an event queue that cannot be made fails the build,
// and the threads already started are stopped and joined before it returns.
class Runtime {
 public:
  // Starts a thread running `body`; throws std::system_error when no thread can be made.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  static base::Result<std::unique_ptr<Runtime>> create(unsigned threads);
  static base::Result<std::unique_ptr<Runtime>> create(unsigned threads,
                                                       const ThreadStarter& start_thread);

  // Stops the event queue, abandoning whatever is still queued, and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return tasks_.get_executor(); }
  [[nodiscard]] asio::any_io_executor network_executor() { return network_.get_executor(); }
  [[nodiscard]] Executors executors() { return {executor(), network_executor()}; }

 private:
  Runtime() = default;

  // Declared first, so it is destroyed last: a task's state dropped with the task queue may
  // still hand a release to a connection.
  asio::io_context network_{1};
  asio::io_context tasks_;
  // Keep the threads waiting while nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> network_work_ =
      asio::make_work_guard(network_);
  asio::executor_work_guard<asio::io_context::executor_type> tasks_work_ =
      asio::make_work_guard(tasks_);
  std::vector<std::thread> threads_;
};

}  // namespace pelmor::sender
