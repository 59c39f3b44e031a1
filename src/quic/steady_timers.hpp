#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <memory>

#include "quic/clock.hpp"

namespace pelmor::quic::detail {

// The two timers SteadyClock can make; both wait on std::chrono::steady_clock.

// A timer on a descriptor of its own (timerfd): a deadline moved later is moved in the kernel,
// so nothing wakes for the earlier one. None when the process has no descriptor to spare: none
// left, or only those in the top quarter of its limit.
std::unique_ptr<Timer> make_descriptor_timer(const asio::strand<asio::any_io_executor>& strand);

// A timer on asio's timer queue, which needs no descriptor. asio cannot move a wait later
// without waking for the earlier one, so a deadline moved later fires early and waits on.
std::unique_ptr<Timer> make_queue_timer(const asio::strand<asio::any_io_executor>& strand);

}  // namespace pelmor::quic::detail
