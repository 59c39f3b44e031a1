#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostile/wt_viewer.hpp"
#include "quic/transport_settings.hpp"
#include "support/run_with_deadline.hpp"

namespace pelmor::hostile {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The door's console lines, caught.
struct CaughtLines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> out;
  std::vector<std::string> err;

  // How many lines of `out` and `err` start with `prefix`.
  std::size_t count(const std::string& prefix);
  // Waits until `count(prefix)` reaches `n`; false after `limit`.
  bool wait_for(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit);
};

// What a watching viewer saw: arrival times of its pictures, and how its stream ended.
struct Watch {
  std::mutex mutex;
  std::vector<Clock::time_point> pictures;
  std::size_t bad_pictures = 0;
  std::optional<std::string> ended;
  std::condition_variable changed;

  std::size_t pictures_between(Clock::time_point from, Clock::time_point to);
  std::size_t picture_count();
  bool wait_for_pictures(std::size_t n, std::chrono::milliseconds limit);
};

// The direct door's accept loop, in process, on an endpoint at 127.0.0.1 with the transport
// settings a test gives; the endpoint is closed at the end of the test, which ends every task.
class DoorTest : public ::testing::Test {
 protected:
  ~DoorTest() override;

  void start_door(const quic::TransportSettings& settings);
  [[nodiscard]] asio::ip::udp::endpoint door_address() const;

  // A client endpoint for viewers, closed at the end of the test.
  std::shared_ptr<quic::Endpoint> client(std::uint64_t stream_receive_window = 4u << 20);

  // Opens a viewer and watches its stream until it ends, recording in the returned Watch.
  std::shared_ptr<Watch> watch_viewer(std::shared_ptr<quic::Endpoint> endpoint);

  // Runs `task` on the client pool to its end, waiting at most `limit`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    // On a strand: tasks that race operations (`within`) need one handler at a time.
    return pelmor::testing::run_with_deadline(asio::make_strand(client_pool_), std::move(task),
                                              limit);
  }

  std::shared_ptr<CaughtLines> lines_ = std::make_shared<CaughtLines>();
  // As many threads as the sender itself runs with.
  asio::thread_pool door_pool_{std::max(4u, std::thread::hardware_concurrency())};
  asio::thread_pool client_pool_{4};

 private:
  std::shared_ptr<quic::Endpoint> door_;
  std::vector<std::shared_ptr<quic::Endpoint>> clients_;
};

// Pictures per second of `watch` between two instants.
double picture_rate(Watch& watch, Clock::time_point from, Clock::time_point to);

}  // namespace pelmor::hostile
