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
    // A timer's service opens the event queue (epoll and its wake-up descriptors). Opening it
    // here makes a lack of descriptors a start-up failure rather than one inside a task.
    const asio::steady_timer opens_the_event_queue(runtime->io_);
    runtime->threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      runtime->threads_.push_back(start_thread([io = &runtime->io_] { io->run(); }));
    }
  } catch (const std::system_error& error) {
    // The runtime's destructor stops and joins the threads that did start.
    return base::fail(error.what(), error.code());
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

}  // namespace pelmor::sender
