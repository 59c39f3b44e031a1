#include "sender/runtime.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <system_error>

namespace pelmor::sender {

base::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
  return create(
      threads, [](std::function<void()> body) { return std::thread(std::move(body)); }, true);
}

base::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads,
                                                       const ThreadStarter& start_thread,
                                                       bool adaptive) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  threads = std::max(threads, 1U);
  runtime->active_.store(adaptive ? 1 : threads, std::memory_order_relaxed);
  try {
    // Making the sampler's timer opens the event queue (epoll and its wake-up descriptors), so
    // a lack of descriptors is a start-up failure rather than one inside a task.
    runtime->sampler_.emplace(runtime->io_);
    runtime->threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      runtime->threads_.push_back(start_thread([rt = runtime.get(), i] { rt->work(i); }));
    }
  } catch (const std::system_error& error) {
    // The runtime's destructor stops and joins the threads that did start.
    return base::fail(error.what(), error.code());
  }
  if (adaptive) {
    runtime->sampled_at_ = std::chrono::steady_clock::now();
    runtime->sampled_cpu_ = runtime->workers_cpu();
    runtime->sample_soon();
  }
  return runtime;
}

Runtime::~Runtime() {
  {
    const std::lock_guard lock(park_mutex_);
    stopping_ = true;
  }
  unpark_.notify_all();
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void Runtime::set_active_workers(unsigned workers) {
  const auto count = static_cast<unsigned>(threads_.size());
  workers = std::clamp(workers, 1U, std::max(count, 1U));
  {
    // Under the lock, so that a worker about to park sees the new count or is woken by it.
    const std::lock_guard lock(park_mutex_);
    active_.store(workers, std::memory_order_relaxed);
  }
  unpark_.notify_all();
}

void Runtime::work(unsigned index) {
  for (;;) {
    {
      std::unique_lock lock(park_mutex_);
      unpark_.wait(lock,
                   [&] { return stopping_ || index < active_.load(std::memory_order_relaxed); });
      if (stopping_) {
        return;
      }
    }
    while (index < active_.load(std::memory_order_relaxed)) {
      if (io_.run_one() == 0) {
        return;  // the event queue was stopped
      }
    }
  }
}

void Runtime::sample_soon() {
  sampler_->expires_after(kSampleEvery);
  sampler_->async_wait([this](const std::error_code& ec) {
    if (!ec) {
      sample();
      sample_soon();
    }
  });
}

void Runtime::sample() {
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = workers_cpu();
  const std::chrono::duration<double> wall = now - sampled_at_;
  const std::chrono::duration<double> used = cpu - sampled_cpu_;
  sampled_at_ = now;
  sampled_cpu_ = cpu;
  // The timer waits kSampleEvery between samples, so `wall` is never zero.
  const unsigned next = scaling_.next(active_workers(), static_cast<unsigned>(threads_.size()),
                                      used.count() / wall.count());
  if (next != active_workers()) {
    set_active_workers(next);
  }
}

std::chrono::nanoseconds Runtime::workers_cpu() {
  std::chrono::nanoseconds total{0};
  for (auto& thread : threads_) {
    clockid_t clock{};
    // A thread's CPU clock; a thread that has ended has none and counts nothing.
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
      continue;
    }
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) {
      total += std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return total;
}

}  // namespace pelmor::sender
