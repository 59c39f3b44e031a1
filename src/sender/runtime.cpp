#include "sender/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <system_error>

namespace pelmor::sender {

base::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
  return create(threads, [](std::function<void()> body) { return std::thread(std::move(body)); });
}

base::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads,
                                                       const ThreadStarter& start_thread) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    // A timer's service opens an event queue (epoll and its wake-up descriptors). Opening them
    // here makes a lack of descriptors a start-up failure rather than one inside a task.
    const asio::steady_timer opens_the_task_queue(runtime->tasks_);
    const asio::steady_timer opens_the_network_queue(runtime->network_);
    runtime->threads_.reserve(threads + 1);
    for (unsigned i = 0; i < threads; ++i) {
      runtime->threads_.push_back(start_thread([io = &runtime->tasks_] { io->run(); }));
    }
    runtime->threads_.push_back(start_thread([io = &runtime->network_] { io->run(); }));
  } catch (const std::system_error& error) {
    // The runtime's destructor stops and joins the threads that did start.
    return base::fail(error.what(), error.code());
  }
  return runtime;
}

Runtime::~Runtime() {
  tasks_work_.reset();
  network_work_.reset();
  tasks_.stop();
  network_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

}  // namespace pelmor::sender
