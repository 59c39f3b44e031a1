// The test network itself: virtual timers, the rule table, repeatable loss, deadlock reports;
// and the steady clock's timer semantics the connections rely on.
#include "quic/virtual_network.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

namespace pelmor::quic::testing {
namespace {

using namespace std::chrono_literals;

// One millisecond in the clock's nanoseconds.
constexpr ngtcp2_tstamp kMs = 1'000'000;

// Six timers on one strand cover order, ties, re-arming, cancelling and destruction. Each fire
// records its name and the virtual milliseconds since the start, so the final comparison checks
// both order and time.
TEST(VirtualClock, TimersFireInDeadlineOrderAndReplacedOrCancelledOnesNever) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io);
  auto& clock = net->clock();
  auto strand = asio::make_strand(io.get_executor());
  // The clock does not start at zero, so deadlines and recorded times are taken relative to this.
  const ngtcp2_tstamp t0 = clock.now();
  std::vector<std::string> fired;
  auto fire = [&](const std::string& name) {
    return [&fired, &clock, t0, name] {
      fired.push_back(name + "@" + std::to_string((clock.now() - t0) / kMs));
    };
  };
  auto late = clock.make_timer(strand);
  auto early = clock.make_timer(strand);
  auto same = clock.make_timer(strand);
  auto replaced = clock.make_timer(strand);
  auto cancelled = clock.make_timer(strand);
  auto dropped = clock.make_timer(strand);
  late->arm(t0 + 30 * kMs, fire("late"));
  early->arm(t0 + 10 * kMs, fire("early"));
  // Shares its deadline with the timer armed just before it, so it must fire second.
  same->arm(t0 + 10 * kMs, fire("same"));
  replaced->arm(t0 + 5 * kMs, fire("replaced-first"));
  // The second arming moves the deadline from 5 ms to 20 ms; a fire at 5 would mean the first one
  // survived.
  replaced->arm(t0 + 20 * kMs, fire("replaced"));
  cancelled->arm(t0 + 15 * kMs, fire("cancelled"));
  cancelled->cancel();
  dropped->arm(t0 + 15 * kMs, fire("dropped"));
  // Destroying an armed timer must work like cancelling it.
  dropped.reset();
  // Runs well past the last deadline at 30 ms, so a fire that should have been stopped would have
  // shown up.
  net->run_for(100ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"early@10", "same@10", "replaced@20", "late@30"}));
  net->shutdown();
}

// A cancel after the deadline was reached, before the strand ran the fire, still stops it.
TEST(VirtualClock, CancelBetweenDueAndRunStopsTheFire) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io);
  auto strand = asio::make_strand(io.get_executor());
  auto timer = net->clock().make_timer(strand);
  bool fired = false;
  timer->arm(net->clock().now() + kMs, [&] { fired = true; });
  ASSERT_TRUE(net->clock().advance());  // due: the fire is posted, not yet run
  timer->cancel();
  // Runs the posted handler, which carries arming 1 and finds the counter at 2 after the cancel.
  io.poll();
  EXPECT_FALSE(fired);
  net->shutdown();
}

struct RuleCase {
  const char* name;
  LinkRule rule;
  // Arrivals of datagrams 0..4 sent at once: "number@ms".
  std::vector<std::string> arrivals;
};

// Makes a failure report show the case's name instead of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class Rules : public ::testing::TestWithParam<RuleCase> {};

// Sends five datagrams in one call under the case's rule and compares what arrives, in order and
// with its time.
TEST_P(Rules, ShapeWhatArrives) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io);
  auto a = net->port();
  auto b = net->port();
  const ngtcp2_tstamp t0 = net->clock().now();
  std::vector<std::string> arrivals;
  b->attach([&](std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from) {
    EXPECT_EQ(from, a->local_endpoint());
    arrivals.push_back(std::to_string(d[0]) + "@" +
                       std::to_string((net->clock().now() - t0) / kMs));
  });
  // Set before the send, since a datagram's fate and delay are decided when it is sent. Only this
  // direction changes.
  net->rule(a->local_endpoint(), b->local_endpoint()) = GetParam().rule;
  // Each one-byte datagram holds its own number on this way, so the receiver can name it.
  const std::uint8_t packets[] = {0, 1, 2, 3, 4};
  const std::size_t lengths[] = {1, 1, 1, 1, 1};
  EXPECT_EQ(a->sink().send(packets, lengths, b->local_endpoint()), 5u);
  net->run_for(1s);
  EXPECT_EQ(arrivals, GetParam().arrivals);
  // Lost datagrams count and duplicates do not add, so the count is 5 under every rule in the
  // table.
  EXPECT_EQ(net->sent(a->local_endpoint(), b->local_endpoint()), 5u);
  EXPECT_EQ(net->sent(b->local_endpoint(), a->local_endpoint()), 0u);
  net->shutdown();
}

// Starts each case from a plain 10 ms delay, so that a case states only what it changes.
LinkRule with(auto change) {
  LinkRule r;
  r.delay = 10ms;
  change(r);
  return r;
}

// All datagrams leave at the same moment, so those with equal delays arrive in the order sent. A
// duplicate is scheduled right beside its original, which keeps the pairs together.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"delay", with([](LinkRule&) {}), {"0@10", "1@10", "2@10", "3@10", "4@10"}},
        RuleCase{"drop_by_number",
                 with([](LinkRule& r) {
                   r.drop = {1, 3};
                 }),
                 {"0@10", "2@10", "4@10"}},
        RuleCase{"hold_reorders",
                 with([](LinkRule& r) {
                   // Datagram 0 arrives at 10 + 5 = 15 ms and datagram 2 at 10 + 1 = 11 ms, both
                   // after the three that are not held.
                   r.hold = {{0, 5ms}, {2, 1ms}};
                 }),
                 {"1@10", "3@10", "4@10", "2@11", "0@15"}},
        RuleCase{"blackhole", with([](LinkRule& r) { r.blackhole = true; }), {}},
        RuleCase{"duplicate_all",
                 with([](LinkRule& r) { r.duplicate = 1.0; }),
                 {"0@10", "0@10", "1@10", "1@10", "2@10", "2@10", "3@10", "3@10", "4@10", "4@10"}},
        RuleCase{"lose_all", with([](LinkRule& r) { r.loss = 1.0; }), {}}),
    [](const ::testing::TestParamInfo<RuleCase>& row) { return std::string(row.param.name); });

// Which of 200 datagrams a 30% loss and a jitter let through, and in what order.
std::vector<int> lossy_run(std::uint64_t seed) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io, seed);
  // The defaults must be set before the first send, because a direction copies them when it is
  // first used.
  net->default_rule.loss = 0.3;
  net->default_rule.jitter = 5ms;
  auto a = net->port();
  auto b = net->port();
  std::vector<int> got;
  b->attach([&](std::span<const std::uint8_t> d, const asio::ip::udp::endpoint&) {
    got.push_back(d[0]);
  });
  // Staying below 256 gives each datagram a distinct byte. All leave at the same virtual time with
  // delays between 1 and 6 ms, so only the jitter can reorder them.
  for (int i = 0; i < 200; ++i) {
    const auto byte = static_cast<std::uint8_t>(i);
    net->send(a->local_endpoint(), b->local_endpoint(), std::span(&byte, 1));
  }
  net->run_for(1s);
  net->shutdown();
  return got;
}

// Two runs with the same seed must agree in both which datagrams arrive and their order. About 200
// * 0.7 = 140 should get through; the bounds of 100 and 180 leave wide room around that.
TEST(VirtualNetwork, SeededLossAndJitterRepeatExactly) {
  const auto first = lossy_run(7);
  EXPECT_EQ(first, lossy_run(7));
  EXPECT_NE(first, lossy_run(8));
  EXPECT_GT(first.size(), 100u);
  EXPECT_LT(first.size(), 180u);
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end())) << "jitter reorders";
}

TEST(VirtualNetwork, DatagramsToAnAddressWithoutAPortAreKeptOnlyWhenListenedFor) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io);
  auto a = net->port();
  const auto listened = net->address();
  const asio::ip::udp::endpoint nowhere(asio::ip::make_address_v4("198.51.100.1"), 9);
  const std::uint8_t byte = 9;
  net->send(a->local_endpoint(), listened, std::span(&byte, 1));
  net->send(a->local_endpoint(), nowhere, std::span(&byte, 1));
  net->run_for(10ms);
  ASSERT_EQ(net->unclaimed(listened).size(), 1u);
  EXPECT_EQ(net->unclaimed(listened).front().first, a->local_endpoint());
  // The entry is first made by this very call, after the datagram arrived and was dropped, so it
  // is empty.
  EXPECT_TRUE(net->unclaimed(nowhere).empty());
  net->shutdown();
}

TEST(VirtualNetwork, RunReportsADeadlockInsteadOfWaiting) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io);
  using Never = asio::experimental::channel<void(asio::error_code, bool)>;
  // Nothing ever sends on it, so a receive leaves the body waiting with no event on the clock.
  Never never(io, 1);
  EXPECT_NONFATAL_FAILURE(net->run([&]() -> asio::awaitable<void> {
    co_await net->clock().sleep_for(5s);  // virtual: costs no real time
    co_await never.async_receive(asio::use_awaitable);
  }),
                          "deadlock");
  // Shows that the sleep ran its full 5 s before the deadlock was reported.
  EXPECT_GE(net->clock().now(), ngtcp2_tstamp{1'000'000'000} + 5'000 * kMs);
  never.close();
  net->shutdown();
}

// The body never ends but always has a next sleep, so only the limit can stop it. Waking at 30 s
// is still allowed; the jump to 31 s is past the limit and is reported.
TEST(VirtualNetwork, RunStopsAtItsVirtualLimit) {
  asio::io_context io;
  auto net = VirtualNetwork::create(io);
  EXPECT_NONFATAL_FAILURE(net->run(
                              [&]() -> asio::awaitable<void> {
                                for (;;) {
                                  co_await net->clock().sleep_for(1s);
                                }
                              },
                              std::chrono::seconds(30)),
                          "virtual time");
  // The unfinished body is destroyed with the io_context, after the network and its clock have
  // gone; the sleep checks for that before it touches the clock.
  net->shutdown();
}

// The real timer keeps the same promises: a replaced or cancelled arming never fires.
TEST(SteadyClock, ReplacedAndCancelledArmingsNeverFire) {
  asio::io_context io;
  SteadyClock clock;
  auto strand = asio::make_strand(io.get_executor());
  auto replaced = clock.make_timer(strand);
  auto cancelled = clock.make_timer(strand);
  std::vector<std::string> fired;
  // Already due when armed, so only the replacement keeps it from firing once the io_context runs.
  replaced->arm(clock.now(), [&] { fired.push_back("first"); });
  replaced->arm(clock.now() + 2 * kMs, [&] { fired.push_back("second"); });
  cancelled->arm(clock.now(), [&] { fired.push_back("cancelled"); });
  cancelled->cancel();
  // This clock runs in real time, so the 5 s is only a ceiling: the one live timer is due after
  // about 2 ms.
  io.run_for(5s);  // ends once nothing is left to wait for
  EXPECT_EQ(fired, std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace pelmor::quic::testing
