#include "support/udp_proxy.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace pelmor::testing {

namespace {
constexpr std::size_t kMaxDatagram = 65536;
}

struct UdpProxy::Shared {
  explicit Shared(asio::io_context& io, asio::ip::udp::endpoint to)
      : front(io), target(std::move(to)) {}

  asio::ip::udp::socket front;
  asio::ip::udp::endpoint target;  // guarded by `mutex`
  // One upstream socket per client address; used on the proxy's thread only.
  std::map<asio::ip::udp::endpoint, std::shared_ptr<asio::ip::udp::socket>> upstreams;

  mutable std::mutex mutex;
  Faults faults;
  Counts counts;
  std::minstd_rand random{12345};

  asio::ip::udp::endpoint current_target() {
    std::lock_guard lock(mutex);
    return target;
  }

  // Whether to pass the next datagram on, and after how long.
  std::optional<std::chrono::milliseconds> decide(bool from_client) {
    std::lock_guard lock(mutex);
    ++(from_client ? counts.from_clients : counts.from_target);
    const bool drop = faults.drop_all ||
                      (faults.drop_share > 0 &&
                       std::uniform_real_distribution<double>(0, 1)(random) < faults.drop_share);
    if (drop) {
      ++counts.dropped;
      return std::nullopt;
    }
    ++counts.forwarded;
    return faults.delay;
  }
};

namespace {

// Sends `datagram` from `socket` to `to`, now or after `delay`.
void pass_on(const std::shared_ptr<asio::ip::udp::socket>& socket,
             const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> datagram,
             std::chrono::milliseconds delay) {
  if (delay.count() == 0) {
    asio::error_code ignored;
    socket->send_to(asio::buffer(datagram), to, 0, ignored);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(socket->get_executor(), delay);
  timer->async_wait([timer, socket, to, datagram = std::move(datagram)](asio::error_code ec) {
    if (!ec) {
      asio::error_code ignored;
      socket->send_to(asio::buffer(datagram), to, 0, ignored);
    }
  });
}

// Target to client: what arrives on one upstream socket goes out of the front socket.
asio::awaitable<void> relay_back(std::shared_ptr<UdpProxy::Shared> shared,
                                 std::shared_ptr<asio::ip::udp::socket> upstream,
                                 std::shared_ptr<asio::ip::udp::socket> front,
                                 asio::ip::udp::endpoint client) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = co_await upstream->async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_refused) {
      continue;  // ICMP port unreachable while the target is down
    }
    if (ec) {
      co_return;  // closed
    }
    if (auto delay = shared->decide(false)) {
      pass_on(front, client, {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)},
              *delay);
    }
  }
}

// Client to target, through the client's own upstream socket.
asio::awaitable<void> relay_forth(std::shared_ptr<UdpProxy::Shared> shared,
                                  std::shared_ptr<asio::ip::udp::socket> front) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    asio::ip::udp::endpoint client;
    asio::error_code ec;
    const std::size_t n = co_await front->async_receive_from(
        asio::buffer(buffer), client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_refused) {
      continue;
    }
    if (ec) {
      co_return;
    }
    auto& upstream = shared->upstreams[client];
    if (!upstream) {
      upstream = std::make_shared<asio::ip::udp::socket>(
          front->get_executor(), asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
      asio::co_spawn(front->get_executor(), relay_back(shared, upstream, front, client),
                     asio::detached);
    }
    if (auto delay = shared->decide(true)) {
      pass_on(upstream, shared->current_target(),
              {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)}, *delay);
    }
  }
}

}  // namespace

UdpProxy::UdpProxy(asio::ip::udp::endpoint target, std::uint16_t port)
    : io_(std::make_unique<asio::io_context>()),
      shared_(std::make_shared<Shared>(*io_, std::move(target))) {
  asio::error_code ec;
  shared_->front.open(asio::ip::udp::v4(), ec);
  if (!ec) {
    shared_->front.bind({asio::ip::address_v4::loopback(), port}, ec);
  }
  if (ec) {
    ADD_FAILURE() << "UDP proxy cannot bind: " << ec.message();
    std::abort();
  }
  port_ = shared_->front.local_endpoint().port();
  // The front socket is shared with the backward relays; it lives in `shared_`, so hand out an
  // aliasing pointer that keeps `shared_` alive.
  std::shared_ptr<asio::ip::udp::socket> front(shared_, &shared_->front);
  asio::co_spawn(*io_, relay_forth(shared_, front), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

UdpProxy::~UdpProxy() {
  // Closing the sockets ends every relay; the thread returns once delayed datagrams are out.
  asio::post(*io_, [shared = shared_] {
    asio::error_code ignored;
    shared->front.close(ignored);
    for (auto& [client, upstream] : shared->upstreams) {
      upstream->close(ignored);
    }
    shared->upstreams.clear();
  });
  thread_.join();
}

void UdpProxy::set_faults(const Faults& faults) {
  std::lock_guard lock(shared_->mutex);
  shared_->faults = faults;
}

void UdpProxy::set_target(const asio::ip::udp::endpoint& target) {
  std::lock_guard lock(shared_->mutex);
  shared_->target = target;
}

UdpProxy::Counts UdpProxy::counts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counts;
}

}  // namespace pelmor::testing
