#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "quic/clock.hpp"
#include "quic/datagram_port.hpp"

namespace pelmor::quic::testing {

// Time that moves only when the test's network has nothing left to do: timers and deliveries
// wait in deadline order (those due at the same time in the order they were scheduled), and
// advance() jumps to the next one. Single-threaded, like the io_context it serves.
class VirtualClock final : public Clock {
 public:
  using Key = std::pair<ngtcp2_tstamp, std::uint64_t>;

  [[nodiscard]] ngtcp2_tstamp now() const override { return now_; }
  std::unique_ptr<Timer> make_timer(const asio::strand<asio::any_io_executor>& strand) override;

  // Calls `event` (on the thread that calls advance()) once the clock reaches `at`.
  Key schedule(ngtcp2_tstamp at, std::move_only_function<void()> event);
  void unschedule(const Key& key) { events_.erase(key); }
  // Moves to the earliest deadline and runs what is due then; false when nothing waits.
  bool advance();
  // The earliest deadline waiting, if any.
  [[nodiscard]] std::optional<ngtcp2_tstamp> next() const {
    return events_.empty() ? std::nullopt : std::optional(events_.begin()->first.first);
  }
  // Lets go of every waiting event (what they hold may hold the network).
  void clear() { events_.clear(); }
  // Completes after `d` of virtual time; cancellable (awaitable operators race it).
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

 private:
  // Any start will do; not zero, so that "time 0" is never special.
  ngtcp2_tstamp now_ = 1'000'000'000;
  std::uint64_t next_ = 0;
  std::map<Key, std::move_only_function<void()>> events_;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// What happens to datagrams going one way between two addresses. Loss, duplication and
// the spread of delays come from the network's seeded generator, so a run repeats.
struct LinkRule {
  std::chrono::microseconds delay{1000};
  // Each datagram's delay grows by up to this much (uniformly): datagrams overtake each other.
  std::chrono::microseconds jitter{0};
  double loss = 0;       // the chance that a datagram is lost
  double duplicate = 0;  // the chance that it arrives twice
  // Datagrams lost by their number on this way (0 the first sent).
  std::set<std::size_t> drop;
  // Datagrams held back this much longer, by number: a later one overtakes them.
  std::map<std::size_t, std::chrono::microseconds> hold;
  // Sees every datagram sent this way (before any loss).
  std::function<void(std::span<const std::uint8_t>)> tap;
  bool blackhole = false;  // everything is lost
};

// Ports joined on one virtual clock, all run by one io_context on the test's thread. Every
// datagram sent is delivered (or lost) by the rule of its direction, after its delay in
// virtual time. Ports with no rule of their own use `default_rule`.
class VirtualNetwork : public std::enable_shared_from_this<VirtualNetwork> {
 public:
  static std::shared_ptr<VirtualNetwork> create(asio::io_context& io, std::uint64_t seed = 1);
  explicit VirtualNetwork(asio::io_context& io, std::uint64_t seed);
  ~VirtualNetwork();
  VirtualNetwork(const VirtualNetwork&) = delete;
  VirtualNetwork& operator=(const VirtualNetwork&) = delete;

  VirtualClock& clock() { return clock_; }
  // The network whose io_context runs `executor`, if any (one per io_context).
  static std::shared_ptr<VirtualNetwork> of(const asio::any_io_executor& executor);
  // A new port at `address`, or at the next free address of 192.0.2.0/24 (port 4433).
  std::shared_ptr<DatagramPort> port();
  std::shared_ptr<DatagramPort> port(const asio::ip::udp::endpoint& address);
  // A fresh address with no port, whose datagrams are kept for unclaimed().
  asio::ip::udp::endpoint address();
  // The rule for datagrams from `from` to `to` (made from the default on first use).
  LinkRule& rule(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to);
  // Breaks or heals both ways between two addresses.
  void blackhole(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b, bool on);
  LinkRule default_rule;

  // Sends `datagram` from `from` (an address with or without a port) to `to`, as a peer
  // without an endpoint would.
  void send(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
            std::span<const std::uint8_t> datagram);
  // Datagrams sent so far from `from` to `to` (delivered or not).
  [[nodiscard]] std::size_t sent(const asio::ip::udp::endpoint& from,
                                 const asio::ip::udp::endpoint& to) const;
  // Datagrams that arrived at `to` with no port there, and their senders.
  [[nodiscard]] const std::vector<std::pair<asio::ip::udp::endpoint, std::vector<std::uint8_t>>>&
  unclaimed(const asio::ip::udp::endpoint& to);
  // Whether the port at `address` has an endpoint taking its datagrams (an endpoint whose
  // handle and connections are all gone has let go of it).
  [[nodiscard]] bool attached(const asio::ip::udp::endpoint& address) const;
  // Lets a datagram arriving at `address` (with no port) be seen through unclaimed().
  void listen(const asio::ip::udp::endpoint& address) { unclaimed_[address]; }

  // Runs `body` (a coroutine function) on the io_context to its end: runs every handler that
  // is ready, then moves virtual time to the next timer or delivery, and so on. Fails the test
  // when nothing is left to wait for (a deadlock) or past `limit` of virtual time.
  template <std::invocable F>
  void run(F body, std::chrono::nanoseconds limit = std::chrono::seconds(120)) {
    // Shared with the completion handler: a body left waiting by a failure may end later.
    struct Outcome {
      bool done = false;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io_, std::move(body), [outcome](const std::exception_ptr& e, auto&&...) {
      outcome->done = true;
      outcome->error = e;
    });
    drive(outcome->done, limit);
    if (outcome->error) {
      std::rethrow_exception(outcome->error);
    }
  }

  // Runs what is ready and due until `done()` holds, at most `limit` of virtual time; whether
  // it came to hold.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);
  // Runs what is ready and due within `d` of virtual time (no coroutine needed).
  void run_for(std::chrono::nanoseconds d);
  // Runs until no timer or datagram is left (every connection has ended), at most `limit` of
  // virtual time; false when the limit came first.
  bool settle(std::chrono::nanoseconds limit);
  // Forgets every timer and datagram in flight; ports stop handing over. Called before the
  // endpoints and the io_context go.
  void shutdown();

 private:
  class Port;
  struct Way {
    LinkRule rule;
    std::size_t sent = 0;
  };
  using Address = asio::ip::udp::endpoint;

  void drive(const bool& done, std::chrono::nanoseconds limit);
  void transmit(const Address& from, const Address& to, std::span<const std::uint8_t> datagram);
  void deliver(const Address& from, const Address& to, std::vector<std::uint8_t> bytes);
  Way& way(const Address& from, const Address& to);

  asio::io_context& io_;
  VirtualClock clock_;
  std::mt19937_64 random_;
  std::map<Address, std::weak_ptr<Port>> ports_;
  std::map<std::pair<Address, Address>, Way> ways_;
  std::map<Address, std::vector<std::pair<Address, std::vector<std::uint8_t>>>> unclaimed_;
  unsigned next_host_ = 1;
  bool shut_down_ = false;
};

}  // namespace pelmor::quic::testing
