/*
 * Simulates a datagram network in virtual time on one io_context. A send passes through
 * transmit(), which applies the rule of its direction and puts the delivery on the clock; when it
 * falls due, deliver() hands the bytes to the port at that address or keeps them for a listener.
 * Timers and sleeps wait in the same queue as deliveries, so one order of time and sequence number
 * governs them all. The run loops poll the io_context until it is idle and only then advance the
 * clock, so handlers take no virtual time.
 */
#include "quic/virtual_network.hpp"

#include <asio/execution_context.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

namespace pelmor::quic::testing {

namespace {

// Each arm or cancel raises a counter shared with the handlers already on their way. A handler
// carries the number of its own arming and does nothing once the counter has moved on.
class VirtualTimer final : public Timer {
 public:
  VirtualTimer(VirtualClock& clock, asio::strand<asio::any_io_executor> strand)
      : clock_(clock), strand_(std::move(strand)), arming_(std::make_shared<std::uint64_t>(0)) {}
  // Raising the counter also stops a fire already posted to the strand, so none runs after its
  // timer is gone.
  ~VirtualTimer() override { cancel(); }
  VirtualTimer(const VirtualTimer&) = delete;
  VirtualTimer& operator=(const VirtualTimer&) = delete;

  void arm(ngtcp2_tstamp deadline, std::move_only_function<void()> fire) override {
    cancel();
    // Read after cancel() has raised it. The first arm carries 1; a second arm raises the counter
    // to 2, so a handler left from the first finds 2 instead of 1 and drops its fire.
    const std::uint64_t arming = *arming_;
    // Due: the fire goes to the strand, where a later cancel or arm still stops it.
    key_ = clock_.schedule(
        deadline, [strand = strand_, current = arming_, arming, fire = std::move(fire)]() mutable {
          // Posting never runs the handler inline, so the fire runs in a later poll of the
          // io_context and not inside advance().
          asio::post(strand, [current, arming, fire = std::move(fire)]() mutable {
            if (*current == arming) {
              fire();
            }
          });
        });
  }

  void cancel() override {
    ++*arming_;
    // The key stays set after its event has run. Unscheduling it then erases nothing, because the
    // clock never gives the same sequence number twice.
    if (key_) {
      clock_.unschedule(*key_);
      key_.reset();
    }
  }

 private:
  // An armed timer calls the clock when it is destroyed, even if its event has already run or been
  // cleared, so the clock must outlive it.
  VirtualClock& clock_;
  asio::strand<asio::any_io_executor> strand_;
  // Shared because a posted handler can outlive the timer and must still read the current number.
  std::shared_ptr<std::uint64_t> arming_;
  std::optional<VirtualClock::Key> key_;
};

}  // namespace

std::unique_ptr<Timer> VirtualClock::make_timer(const asio::strand<asio::any_io_executor>& strand) {
  return std::make_unique<VirtualTimer>(*this, strand);
}

VirtualClock::Key VirtualClock::schedule(ngtcp2_tstamp at, std::move_only_function<void()> event) {
  // A deadline in the past becomes now, so advance() never moves time back. The sequence number
  // makes every key unique: two events for the same time both get in, the earlier scheduled first.
  const Key key{std::max(at, now_), next_++};
  events_.emplace(key, std::move(event));
  return key;
}

bool VirtualClock::advance() {
  if (events_.empty()) {
    return false;
  }
  // Time moves before the events run, so an event that reads now() sees its own deadline.
  now_ = events_.begin()->first.first;
  // Events may schedule more for now: those run in this round too, after the others.
  while (!events_.empty() && events_.begin()->first.first == now_) {
    // The event is moved out and erased before the call, since it may itself schedule, unschedule
    // or clear, and the map must not still hold the running one.
    auto event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    event();
  }
  return true;
}

// The sleeper waits on a channel that an event on the clock signals. Even a sleep of zero waits
// for the next advance().
asio::awaitable<void> VirtualClock::sleep_for(std::chrono::nanoseconds d) {
  using Signal = asio::experimental::channel<void(asio::error_code, bool)>;
  // Wakes the sleeper when due; dropped unfired (the network shut down under a sleeper left
  // by a failed test), it closes the channel, so the sleeper ends instead of leaking.
  struct Wake {
    std::shared_ptr<Signal> signal;
    bool fired = false;
    explicit Wake(std::shared_ptr<Signal> s) : signal(std::move(s)) {}
    // Moving empties the source's pointer. A copied pointer would let the moved-from Wake close
    // the channel as soon as the event was stored.
    Wake(Wake&&) = default;
    Wake& operator=(Wake&&) = delete;
    ~Wake() {
      if (signal && !fired) {
        signal->close();
      }
    }
    void operator()() {
      // Set before the send, so the destructor that follows does not close a channel that was
      // signalled.
      fired = true;
      signal->try_send(asio::error_code{}, true);
    }
  };
  // Room for one message lets try_send() succeed even when no receive is waiting at that moment.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  const Key key = schedule(now_ + static_cast<ngtcp2_tstamp>(d.count()), Wake(signal));
  // The sleeper's frame may outlive the clock (a failed test's, destroyed with its io_context).
  struct Unschedule {
    VirtualClock& clock;
    // Expires with the clock's alive_, which is its last member and so is destroyed before the
    // events are.
    std::weak_ptr<const bool> alive;
    Key key;
    // After a normal wake the key is spent and this does nothing. When the sleep is cancelled it
    // removes the event, which would otherwise still hold a place in the queue and move time for
    // nobody.
    ~Unschedule() {
      if (!alive.expired()) {
        clock.unschedule(key);
      }
    }
  } unschedule{*this, alive_, key};
  co_await signal->async_receive(asio::use_awaitable);
}

// One address on the network.
class VirtualNetwork::Port final : public DatagramPort, public PacketSink {
 public:
  Port(std::shared_ptr<VirtualNetwork> network, Address address)
      : network_(std::move(network)), address_(std::move(address)) {}

  [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const override { return address_; }
  Clock& clock() override { return network_->clock_; }
  PacketSink& sink() override { return *this; }
  void attach(Receiver receiver) override { receiver_ = std::move(receiver); }
  // The port stays on the network: datagrams for it are then dropped in receive(), not kept as
  // unclaimed.
  void detach() override { receiver_ = nullptr; }
  [[nodiscard]] bool attached() const { return receiver_ != nullptr; }

  std::size_t send(std::span<const std::uint8_t> buffer, std::span<const std::size_t> lengths,
                   const asio::ip::udp::endpoint& to) override {
    // The buffer holds the datagrams end to end. Lengths {3, 2} send bytes 0 to 2, then bytes 3
    // and 4; their sum must not exceed the buffer.
    std::size_t at = 0;
    for (const std::size_t length : lengths) {
      network_->transmit(address_, to, buffer.subspan(at, length));
      at += length;
    }
    // Every datagram counts as sent, also those the rule loses.
    return lengths.size();
  }
  // Never blocks: the network has no queue limit.
  void wait_writable(std::move_only_function<void()> writable) override { writable(); }

  void receive(std::span<const std::uint8_t> datagram, const Address& from) {
    if (receiver_) {
      receiver_(datagram, from);
    }
  }

 private:
  // The port owns the network while the network holds ports weakly, so they form no cycle.
  std::shared_ptr<VirtualNetwork> network_;
  Address address_;
  Receiver receiver_;
};

// Finds a network from an executor of its io_context: asio keeps one per context.
class NetworkRegistration final : public asio::execution_context::service {
 public:
  using key_type = NetworkRegistration;
  static inline asio::execution_context::id id;
  explicit NetworkRegistration(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  // Weak, because the service lives as long as the io_context and would otherwise keep the network
  // alive until then.
  std::weak_ptr<VirtualNetwork> network;

 private:
  void shutdown() override {}
};

std::shared_ptr<VirtualNetwork> VirtualNetwork::create(asio::io_context& io, std::uint64_t seed) {
  auto network = std::make_shared<VirtualNetwork>(io, seed);
  // A second network on the same io_context takes the place of the first here.
  asio::use_service<NetworkRegistration>(io).network = network;
  return network;
}

std::shared_ptr<VirtualNetwork> VirtualNetwork::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  // Asking first keeps a mere lookup from adding the service to a context that has no network.
  if (!asio::has_service<NetworkRegistration>(context)) {
    return nullptr;
  }
  return asio::use_service<NetworkRegistration>(context).network.lock();
}

VirtualNetwork::VirtualNetwork(asio::io_context& io, std::uint64_t seed) : io_(io), random_(seed) {}

VirtualNetwork::~VirtualNetwork() = default;

std::shared_ptr<DatagramPort> VirtualNetwork::port() {
  const asio::ip::address_v4::bytes_type host{192, 0, 2, static_cast<unsigned char>(next_host_++)};
  return port({asio::ip::address_v4(host), 4433});
}

std::shared_ptr<DatagramPort> VirtualNetwork::port(const asio::ip::udp::endpoint& address) {
  auto port = std::make_shared<Port>(shared_from_this(), address);
  // A new port at a used address replaces the old one, and datagrams already in flight reach the
  // new one, since deliver() looks the address up on arrival.
  ports_[address] = port;
  return port;
}

bool VirtualNetwork::attached(const asio::ip::udp::endpoint& address) const {
  const auto it = ports_.find(address);
  if (it == ports_.end()) {
    return false;
  }
  const auto port = it->second.lock();
  return port && port->attached();
}

asio::ip::udp::endpoint VirtualNetwork::address() {
  const asio::ip::address_v4::bytes_type host{192, 0, 2, static_cast<unsigned char>(next_host_++)};
  Address address(asio::ip::address_v4(host), 4433);
  listen(address);
  return address;
}

VirtualNetwork::Way& VirtualNetwork::way(const Address& from, const Address& to) {
  // Each direction has its own entry. The default is copied when the entry is made, so later
  // changes to default_rule do not reach it. References into the map stay valid as others are
  // added.
  auto [it, added] = ways_.try_emplace({from, to});
  if (added) {
    it->second.rule = default_rule;
  }
  return it->second;
}

LinkRule& VirtualNetwork::rule(const asio::ip::udp::endpoint& from,
                               const asio::ip::udp::endpoint& to) {
  return way(from, to).rule;
}

void VirtualNetwork::blackhole(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b,
                               bool on) {
  rule(a, b).blackhole = on;
  rule(b, a).blackhole = on;
}

std::size_t VirtualNetwork::sent(const asio::ip::udp::endpoint& from,
                                 const asio::ip::udp::endpoint& to) const {
  const auto it = ways_.find({from, to});
  return it == ways_.end() ? 0 : it->second.sent;
}

const std::vector<std::pair<asio::ip::udp::endpoint, std::vector<std::uint8_t>>>&
VirtualNetwork::unclaimed(const asio::ip::udp::endpoint& to) {
  // Asking also makes the entry, so from then on arrivals without a live port there are kept.
  return unclaimed_[to];
}

void VirtualNetwork::send(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                          std::span<const std::uint8_t> datagram) {
  transmit(from, to, datagram);
}

void VirtualNetwork::transmit(const Address& from, const Address& to,
                              std::span<const std::uint8_t> datagram) {
  if (shut_down_) {
    return;
  }
  Way& w = way(from, to);
  // Counted before any loss, so the numbers in drop and hold refer to datagrams as sent, not as
  // delivered.
  const std::size_t number = w.sent++;
  const LinkRule& r = w.rule;
  // Draws lie from 0 up to but not including 1, so a chance of 0 never hits and a chance of 1
  // does.
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Every draw is taken whatever the rule, so one rule's change leaves the others' draws alone.
  const bool lost = chance(random_) < r.loss;
  const bool twice = chance(random_) < r.duplicate;
  const double spread = chance(random_);
  if (r.tap) {
    r.tap(datagram);
  }
  if (r.blackhole || lost || r.drop.contains(number)) {
    return;
  }
  // With a delay of 10 ms, a jitter of 5 ms and a spread of 0.5, the datagram takes 12.5 ms. The
  // jitter part is cut to whole microseconds.
  auto delay = r.delay + std::chrono::duration_cast<std::chrono::microseconds>(r.jitter * spread);
  if (const auto held = r.hold.find(number); held != r.hold.end()) {
    delay += held->second;
  }
  const ngtcp2_tstamp at =
      clock_.now() + static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(delay).count());
  // The caller's bytes are only borrowed for this call, while the delivery comes later.
  std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
  if (twice) {
    // The copy has the same arrival time and the next lower sequence number, so both arrive back
    // to back.
    clock_.schedule(
        at, [this, from, to, copy = bytes]() mutable { deliver(from, to, std::move(copy)); });
  }
  // Capturing this is enough: the clock is a member of the network, so its waiting events go when
  // the network does.
  clock_.schedule(at, [this, from, to, bytes = std::move(bytes)]() mutable {
    deliver(from, to, std::move(bytes));
  });
}

void VirtualNetwork::deliver(const Address& from, const Address& to,
                             std::vector<std::uint8_t> bytes) {
  if (const auto it = ports_.find(to); it != ports_.end()) {
    // Holding the port here keeps it alive while its receiver runs, even if the receiver lets go
    // of the last other reference.
    if (auto port = it->second.lock()) {
      port->receive(bytes, from);
      return;
    }
  }
  if (const auto it = unclaimed_.find(to); it != unclaimed_.end()) {
    it->second.emplace_back(from, std::move(bytes));
  }
}

// The flag is taken by reference because a handler run by poll() sets it.
void VirtualNetwork::drive(const bool& done, std::chrono::nanoseconds limit) {
  const ngtcp2_tstamp end = clock_.now() + static_cast<ngtcp2_tstamp>(limit.count());
  // An io_context that ran out of work counts as stopped, and poll() would run nothing until it is
  // restarted.
  io_.restart();
  for (;;) {
    while (io_.poll() > 0) {
    }
    if (done) {
      return;
    }
    if (!clock_.advance()) {
      ADD_FAILURE() << "deadlock: the test waits, and no timer or datagram is left";
      return;
    }
    // Checked after the jump, so events due just past the limit have run, but handlers they posted
    // have not.
    if (clock_.now() > end) {
      ADD_FAILURE() << "the test did not end within "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                    << " ms of virtual time";
      return;
    }
    io_.restart();
  }
}

bool VirtualNetwork::run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  const ngtcp2_tstamp end = clock_.now() + static_cast<ngtcp2_tstamp>(limit.count());
  for (;;) {
    io_.restart();
    while (io_.poll() > 0) {
    }
    if (done()) {
      return true;
    }
    // Looks before it jumps, so the clock never passes the limit, and a condition that already
    // holds costs no virtual time.
    const auto next = clock_.next();
    if (!next || *next > end) {
      return false;
    }
    clock_.advance();
  }
}

void VirtualNetwork::run_for(std::chrono::nanoseconds d) {
  const ngtcp2_tstamp end = clock_.now() + static_cast<ngtcp2_tstamp>(d.count());
  bool reached = false;
  // This event gives the clock something to reach even on an idle network, so drive() does not
  // report a deadlock. Everything else due at the same time still runs, as advance() finishes the
  // whole round.
  clock_.schedule(end, [&reached] { reached = true; });
  drive(reached, d + std::chrono::seconds(1));
}

bool VirtualNetwork::settle(std::chrono::nanoseconds limit) {
  const ngtcp2_tstamp end = clock_.now() + static_cast<ngtcp2_tstamp>(limit.count());
  for (;;) {
    io_.restart();
    while (io_.poll() > 0) {
    }
    if (!clock_.advance()) {
      return true;
    }
    // Unlike run_until(), this may leave the clock past the limit, with the events of that time
    // already run.
    if (clock_.now() > end) {
      return false;
    }
  }
}

void VirtualNetwork::shutdown() {
  // Set before the clear, so a send made while events are being destroyed puts nothing back on the
  // clock.
  shut_down_ = true;
  clock_.clear();
  for (auto& [address, weak] : ports_) {
    if (auto port = weak.lock()) {
      port->detach();
    }
  }
}

}  // namespace pelmor::quic::testing
