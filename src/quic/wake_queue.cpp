/*
 * Keeps connection deadlines in a mutex-guarded heap and mirrors the earliest in an atomic, so
 * that frequent polling with nothing due skips the lock.
 */
#include "quic/wake_queue.hpp"

#include <algorithm>
#include <utility>

namespace pelmor::quic::detail {

namespace {

// The standard heap functions put the largest element first; this reversed order makes that the
// earliest deadline.
bool later(const WakeQueue::Entry& a, const WakeQueue::Entry& b) {
  return a.deadline > b.deadline;
}

}  // namespace

void WakeQueue::add(ngtcp2_tstamp deadline, std::weak_ptr<ConnectionCore> conn) {
  std::lock_guard lock(mutex_);
  heap_.push_back({deadline, std::move(conn)});
  std::push_heap(heap_.begin(), heap_.end(), later);
  earliest_.store(heap_.front().deadline, std::memory_order_relaxed);
}

void WakeQueue::take_due(ngtcp2_tstamp now, std::vector<Entry>& due) {
  // May miss an entry being added concurrently; a later call takes it.
  if (earliest_.load(std::memory_order_relaxed) > now) {
    return;
  }
  std::lock_guard lock(mutex_);
  while (!heap_.empty() && heap_.front().deadline <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    due.push_back(std::move(heap_.back()));
    heap_.pop_back();
  }
  earliest_.store(heap_.empty() ? UINT64_MAX : heap_.front().deadline, std::memory_order_relaxed);
}

}  // namespace pelmor::quic::detail
