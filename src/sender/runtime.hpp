#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "sender/worker_scaling.hpp"

namespace pelmor::sender {

// The worker threads every task runs on and the one event queue they share. Built whole or
// not at all: a thread or the event queue that cannot be made fails the build, and the
// threads already started are stopped and joined before it returns.
//
// Every thread is started, but only the first `active_workers()` take handlers; the others
// wait parked until asked for. A worker asked to park finishes the handler it is in (or the
// next one, when it is waiting for one) and then parks. With adaptive scaling the runtime
// measures its workers' CPU time every kSampleEvery and sets the count by WorkerScaling,
// starting from one.
class Runtime {
 public:
  // Starts a thread running `body`; throws std::system_error when no thread can be made.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  static constexpr std::chrono::milliseconds kSampleEvery{200};

  // Adaptive scaling over `threads` threads.
  static base::Result<std::unique_ptr<Runtime>> create(unsigned threads);
  // Without adaptive scaling, every thread takes handlers until set_active_workers says less.
  static base::Result<std::unique_ptr<Runtime>> create(unsigned threads,
                                                       const ThreadStarter& start_thread,
                                                       bool adaptive = false);

  // Stops the event queue, abandoning whatever is still queued, and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

  // Asks for `workers` threads (1 to the number built) to take handlers.
  void set_active_workers(unsigned workers);
  [[nodiscard]] unsigned active_workers() const { return active_.load(std::memory_order_relaxed); }

 private:
  Runtime() = default;

  // Thread `index`'s life: take handlers while it is among the active ones, else park.
  void work(unsigned index);
  void sample_soon();
  void sample();
  // CPU time every worker thread has used so far.
  [[nodiscard]] std::chrono::nanoseconds workers_cpu();

  asio::io_context io_;
  // Keeps the threads waiting while no task is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::atomic<unsigned> active_ = 0;
  std::mutex park_mutex_;
  std::condition_variable unpark_;
  bool stopping_ = false;  // under park_mutex_
  std::vector<std::thread> threads_;
  // Adaptive scaling: its timer (made with the event queue, which may fail) and the previous
  // sample, touched only by its handler.
  std::optional<asio::steady_timer> sampler_;
  WorkerScaling scaling_;
  std::chrono::steady_clock::time_point sampled_at_;
  std::chrono::nanoseconds sampled_cpu_{0};
};

}  // namespace pelmor::sender
