#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/endpoint.hpp"

namespace pelmor::sender {

// The QUIC endpoints whose connections a stop closes. Bring-ups and loops add theirs from any
// thread; an endpoint that is gone by then is skipped.
class StopList {
 public:
  void add(const std::shared_ptr<quic::Endpoint>& endpoint);
  // The endpoints still alive.
  [[nodiscard]] std::vector<std::shared_ptr<quic::Endpoint>> live() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<quic::Endpoint>> endpoints_;
};

// The reason every connection is closed with when the sender is stopped.
inline constexpr const char* kStopReason = "sender stopped";

// From now on SIGINT and SIGTERM stop the sender: every connection of every endpoint in `list`
// is closed with application code 0 and kStopReason, and once their close packets are out (at
// most 100 ms later) the signal's default action ends the process, so the exit status stays
// what it is without this (130 or 143). Nothing reaches the console from the signal on: its
// lines end where the signal found them. Viewers are not waited for.
void stop_on_signal(const asio::any_io_executor& executor, std::shared_ptr<StopList> list);

}  // namespace pelmor::sender
