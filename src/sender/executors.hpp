#pragma once

#include <asio/any_io_executor.hpp>

namespace pelmor::sender {

// Where a sender's work runs.
struct Executors {
  // Every task: viewers' pictures, the page, registration, the uplink's loop.
  asio::any_io_executor tasks;
  // The QUIC endpoints: their sockets, connections and timers.
  asio::any_io_executor network;
};

}  // namespace pelmor::sender
