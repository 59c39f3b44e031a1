#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace pelmor::sender {

// The worker threads every task runs on and the one event queue they share. Built whole or
// not at all: a thread or the event queue that cannot be made fails the build, and the
// threads already started are stopped and joined before it returns.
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

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  Runtime() = default;

  asio::io_context io_;
  // Keeps the threads waiting while no task is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace pelmor::sender
