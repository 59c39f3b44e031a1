// A connection that sends a burst now and then, as a sender of pictures does: the pacing of a
// burst that left nothing behind costs no wake-up of its own, and bursts still arrive whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct PacingCase {
  const char* label;
  TransportSettings sender;
  // Timers fired per picture on both sides, at most.
  double fired_per_picture;
};

void PrintTo(const PacingCase& c, std::ostream* os) {
  *os << c.label;
}

class Pacing : public QuicTest, public ::testing::WithParamInterface<PacingCase> {};

asio::awaitable<base::Result<void>> read_exactly(RecvStream& s, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await s.read_some(out);
    if (!n) {
      co_return base::fail(n.error());
    }
    if (*n == 0) {
      co_return base::fail("stream ended early");
    }
    out = out.subspan(*n);
  }
  co_return base::Result<void>{};
}

// Pictures of 40 kB at 30 a second, each read whole before the next. Per picture the timers
// have the acknowledgements to serve: each side's delayed acknowledgement and probe time-out,
// 4 in all, one fewer when the sender acknowledges at once. The pacing time of each side's
// bursts passes long before its next burst; a timer for it would add about 3 more.
TEST_P(Pacing, PicturesSentNowAndThenWakeNoTimerForTheirPacing) {
  constexpr std::size_t kPicture = 40'000;
  constexpr int kWarmUp = 5;
  constexpr int kPictures = 40;
  auto srv = server();
  auto cli = client(GetParam().sender);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto out = co_await pair->client.open_uni();
    CO_ASSERT_OK(out);
    const Bytes picture(kPicture, 0x5a);
    CO_ASSERT_OK(co_await out->write(picture));
    auto in = co_await pair->server.accept_uni();
    CO_ASSERT_OK(in);
    Bytes got(kPicture);
    std::uint64_t fired_before = 0;
    for (int n = 0; n < kPictures; ++n) {
      if (n > 0) {
        CO_ASSERT_OK(co_await out->write(picture));
      }
      CO_ASSERT_OK(co_await read_exactly(*in, got));
      CO_ASSERT(got == picture);
      co_await sleep_for(33ms);
      if (n == kWarmUp) {
        fired_before = net_->clock().timers_fired();
      }
    }
    const double per_picture = static_cast<double>(net_->clock().timers_fired() - fired_before) /
                               (kPictures - kWarmUp - 1);
    std::printf("timers fired per picture, both sides: %.2f\n", per_picture);
    EXPECT_LE(per_picture, GetParam().fired_per_picture);
  });
}

TransportSettings acknowledging_at_once() {
  auto settings = test_settings();
  settings.ack_threshold = TransportSettings::for_sending().ack_threshold;
  return settings;
}

INSTANTIATE_TEST_SUITE_P(Quic, Pacing,
                         ::testing::Values(PacingCase{"defaults", test_settings(), 4.5},
                                           PacingCase{"for_sending", acknowledging_at_once(), 3.5}),
                         [](const ::testing::TestParamInfo<PacingCase>& row) {
                           return std::string(row.param.label);
                         });

}  // namespace
}  // namespace pelmor::quic::testing
