/*
 * Runs a door on the loopback address with viewers connected to it, and records what both sides do
 * so that tests can wait for it. The door's output lines go into CaughtLines, and a coroutine for
 * each watched viewer fills a Watch with arrival times. The network side writes these records from
 * the pools while the test reads them, so each has a mutex and a condition variable. start_door
 * must succeed before door_address or watch_viewer is called.
 */
#include "hostile/door_fixture.hpp"

#include <algorithm>

#include "protocol/stream_meta.hpp"
#include "sender/direct_door.hpp"
#include "support/test_relay.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"

namespace pelmor::hostile {

// Takes the mutex itself, so a caller must not hold it. Output and error lines count together.
std::size_t CaughtLines::count(const std::string& prefix) {
  std::lock_guard lock(mutex);
  const auto starts = [&](const std::string& line) { return line.starts_with(prefix); };
  return static_cast<std::size_t>(std::count_if(out.begin(), out.end(), starts) +
                                  std::count_if(err.begin(), err.end(), starts));
}

bool CaughtLines::wait_for(const std::string& prefix, std::size_t n,
                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (count(prefix) < n) {
    std::unique_lock lock(mutex);
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Released first because count locks the same mutex. The last count after the timeout still
      // accepts lines that arrived just before the deadline.
      lock.unlock();
      return count(prefix) >= n;
    }
  }
  return true;
}

std::size_t Watch::pictures_between(Clock::time_point from, Clock::time_point to) {
  std::lock_guard lock(mutex);
  // The start is included and the end is not, so a picture on the border of two adjoining windows
  // is counted once.
  return static_cast<std::size_t>(
      std::count_if(pictures.begin(), pictures.end(), [&](auto t) { return t >= from && t < to; }));
}

std::size_t Watch::picture_count() {
  std::lock_guard lock(mutex);
  return pictures.size();
}

bool Watch::wait_for_pictures(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The end of the stream also wakes the wait, since no more pictures can come. The second test
  // then tells the two apart: it gives true if n pictures had arrived before the end.
  return changed.wait_for(lock, limit, [&] { return pictures.size() >= n || ended; }) &&
         pictures.size() >= n;
}

// Pictures per second: 45 pictures in 1.5 s give 30. The window must not be empty, because its
// length is the divisor.
double picture_rate(Watch& watch, Clock::time_point from, Clock::time_point to) {
  const double seconds = std::chrono::duration<double>(to - from).count();
  return static_cast<double>(watch.pictures_between(from, to)) / seconds;
}

// The order matters: joining a pool waits for its outstanding work, so the door and clients are
// closed and released first to let their coroutines finish. The door is null if start_door failed
// early.
DoorTest::~DoorTest() {
  if (door_) {
    door_->close();
  }
  for (auto& c : clients_) {
    c->close();
  }
  door_.reset();
  clients_.clear();
  client_pool_.join();
  door_pool_.join();
}

// A failed ASSERT returns from this function only, so a test that goes on must check for the
// failure itself.
void DoorTest::start_door(const quic::TransportSettings& settings) {
  ASSERT_TRUE(transport::install_crypto_provider().has_value());
  auto identity = transport::self_signed(std::vector<std::string>{"localhost"});
  ASSERT_TRUE(identity.has_value()) << identity.error().report();
  // Port 0 lets the system choose a free port, which door_address reads back from the endpoint.
  auto endpoint = transport::wt_server_endpoint(
      door_pool_.get_executor(), {asio::ip::address_v4::loopback(), 0}, identity->chain,
      identity->private_key_pkcs8, settings);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().report();
  door_ = *endpoint;
  auto meta = std::make_shared<const protocol::StreamMeta>(
      protocol::StreamMeta{"hostile", "2026-12-20T00:00:00Z", "timecode", 160, 120, 30});
  // Makes one callback for plain lines and one for errors. They hold a copy of lines_ and not the
  // fixture, and wake the waiters after the mutex is released.
  const auto catch_into = [lines = lines_](bool error) {
    return [lines, error](std::string_view line) {
      {
        std::lock_guard lock(lines->mutex);
        (error ? lines->err : lines->out).emplace_back(line);
      }
      lines->changed.notify_all();
    };
  };
  asio::co_spawn(door_pool_,
                 sender::direct_accept_loop(door_, meta, {160, 120, 30, 80},
                                            sender::DoorLines{catch_into(false), catch_into(true)}),
                 asio::detached);
}

asio::ip::udp::endpoint DoorTest::door_address() const {
  return {asio::ip::address_v4::loopback(), door_->local_endpoint().port()};
}

std::shared_ptr<quic::Endpoint> DoorTest::client(std::uint64_t stream_receive_window) {
  auto endpoint = viewer_client_endpoint(client_pool_.get_executor(), stream_receive_window);
  if (!endpoint) {
    ADD_FAILURE() << endpoint.error().report();
    std::abort();
  }
  // Kept so that the destructor can close it, even if the test drops its own copy.
  clients_.push_back(*endpoint);
  return *endpoint;
}

namespace {

// The first frame describes the stream and is not counted; each later one is taken as a picture.
// The loop leaves only through the break, when a read fails, and that error's message becomes the
// recorded end.
asio::awaitable<void> watch_stream(WtViewer viewer, std::shared_ptr<Watch> watch) {
  auto meta = co_await next_frame(viewer);
  while (meta) {
    auto picture = co_await next_frame(viewer);
    if (!picture) {
      std::lock_guard lock(watch->mutex);
      watch->ended = picture.error().message();
      break;
    }
    const bool good = testing::jpeg_size(*picture).has_value();
    {
      std::lock_guard lock(watch->mutex);
      watch->pictures.push_back(Clock::now());
      // A picture whose size can't be read still counts as arrived, so bad_pictures is a part of
      // the total and not an addition to it.
      watch->bad_pictures += good ? 0 : 1;
    }
    watch->changed.notify_all();
  }
  // Reached without entering the loop when the very first read failed.
  if (!meta) {
    std::lock_guard lock(watch->mutex);
    watch->ended = meta.error().message();
  }
  watch->changed.notify_all();
}

}  // namespace

std::shared_ptr<Watch> DoorTest::watch_viewer(std::shared_ptr<quic::Endpoint> endpoint) {
  auto viewer = run(connect_viewer(std::move(endpoint), door_address(), 20s));
  if (!viewer) {
    ADD_FAILURE() << viewer.error().report();
    std::abort();
  }
  // Shared between the test and the detached coroutine, so it lives until both are done with it.
  auto watch = std::make_shared<Watch>();
  asio::co_spawn(client_pool_, watch_stream(std::move(*viewer), watch), asio::detached);
  return watch;
}

}  // namespace pelmor::hostile
