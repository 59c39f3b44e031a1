// A task that runs on its connection's strand (Connection::executor): an operation that
// completes at once returns without the task suspending, so nothing queued on the strand runs
// in between; one that waits is resumed as usual, and its cancellation still holds.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using OnStrand = QuicTest;

TEST_F(OnStrand, ExecutorOfAnInvalidHandleIsEmpty) {
  EXPECT_FALSE(Connection().executor());
  EXPECT_FALSE(Incoming().executor());
}

TEST_F(OnStrand, OperationsThatCompleteAtOnceDoNotSuspend) {
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(server(), client());
    CO_ASSERT_OK(pair);
    const auto strand = pair->server.executor();
    CO_ASSERT(strand);
    auto body = [&pair]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto stream = co_await pair->server.open_uni();
      CO_ASSERT_OK(stream);
      // Queued on the strand before each operation: it runs only once the task yields.
      bool queued_ran = false;
      asio::post(ex, [&] { queued_ran = true; });
      const Bytes picture(4000, 7);
      auto wrote = co_await stream->write_some(picture);
      CO_ASSERT_OK(wrote);
      EXPECT_EQ(*wrote, picture.size());
      auto held = co_await stream->buffered();
      CO_ASSERT_OK(held);
      EXPECT_EQ(held->unacked, picture.size());
      EXPECT_FALSE(queued_ran) << "the task suspended for an operation that completed at once";
      co_await asio::post(ex, asio::use_awaitable);
      EXPECT_TRUE(queued_ran);
    };
    co_await asio::co_spawn(strand, body(), asio::use_awaitable);
  });
}

// What a task on the strand hands the stream, and whether its packets leave before the task
// goes on (true) or once it yields (false).
struct SendCase {
  const char* name;
  std::size_t bytes;
  bool finish;
  bool sent_at_once;
};

void PrintTo(const SendCase& c, std::ostream* os) {
  *os << c.name;
}

class OnStrandSends : public QuicTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(OnStrandSends, APacketsWorthOrAFinishLeavesBeforeTheTaskGoesOn) {
  const SendCase& c = GetParam();
  auto server_ep = server();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(server_ep, client());
    CO_ASSERT_OK(pair);
    const auto from = server_ep->local_endpoint();
    const auto to = pair->server.remote_endpoint();
    auto body = [&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto stream = co_await pair->server.open_uni();
      CO_ASSERT_OK(stream);
      // Lets the handshake's last packets go and the pacer's next send time pass.
      co_await sleep_for(100ms);
      const std::size_t before = net_->sent(from, to);
      auto wrote = co_await stream->write_some(Bytes(c.bytes, 7));
      CO_ASSERT_OK(wrote);
      EXPECT_EQ(*wrote, c.bytes);
      if (c.finish) {
        CO_ASSERT_OK(co_await stream->finish());
      }
      const std::size_t at_once = net_->sent(from, to) - before;
      if (c.sent_at_once) {
        EXPECT_GT(at_once, 0U) << "the write waited for a posted flush";
      } else {
        EXPECT_EQ(at_once, 0U) << "a few bytes went out before the task could add more";
      }
      co_await asio::post(ex, asio::use_awaitable);
      EXPECT_GT(net_->sent(from, to), before) << "the bytes were never sent";
    };
    co_await asio::co_spawn(pair->server.executor(), body(), asio::use_awaitable);
  });
}

INSTANTIATE_TEST_SUITE_P(Writes, OnStrandSends,
                         ::testing::Values(SendCase{"picture", 40000, false, true},
                                           SendCase{"few_bytes", 100, false, false},
                                           SendCase{"few_bytes_then_finish", 100, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OnStrand, AWaitingWriteIsCancelledOrResumedAsFromAnywhere) {
  auto settings = test_settings();
  settings.stream_receive_window = 16 * 1024;
  settings.stream_send_buffer = 16 * 1024;
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(server(settings), client(settings));
    CO_ASSERT_OK(pair);
    auto body = [&pair]() -> asio::awaitable<void> {
      auto stream = co_await pair->server.open_uni();
      CO_ASSERT_OK(stream);
      // The client does not read yet: its window (16 KiB) fills, then our buffer (16 KiB), and
      // a write waits.
      const Bytes fill(32 * 1024, 1);
      CO_ASSERT_OK(co_await stream->write(fill));
      std::size_t written = fill.size();
      const Bytes more(4096, 2);
      bool waited = false;
      for (int i = 0; i < 256 && !waited; ++i) {
        auto before = co_await stream->buffered();
        CO_ASSERT_OK(before);
        auto raced = co_await (stream->write_some(more) || sleep_for(300ms));
        if (raced.index() == 0) {
          auto& n = std::get<0>(raced);
          CO_ASSERT_OK(n);
          written += *n;
          continue;
        }
        waited = true;
        auto after = co_await stream->buffered();
        CO_ASSERT_OK(after);
        EXPECT_LE(after->unacked, before->unacked) << "the cancelled write buffered bytes";
      }
      CO_ASSERT(waited);

      // Once the client reads, a waiting write is resumed on the strand and all arrives.
      auto reader = [&pair]() -> asio::awaitable<base::Result<std::size_t>> {
        auto in = co_await pair->client.accept_uni();
        if (!in) {
          co_return base::fail(in.error());
        }
        std::size_t total = 0;
        Bytes buf(64 * 1024);
        for (;;) {
          auto n = co_await in->read_some(buf);
          if (!n) {
            co_return base::fail(n.error());
          }
          if (*n == 0) {
            co_return total;
          }
          total += *n;
        }
      };
      auto writer = [&]() -> asio::awaitable<base::Result<void>> {
        if (auto ok = co_await stream->write(Bytes(64 * 1024, 3)); !ok) {
          co_return ok;
        }
        co_return co_await stream->finish();
      };
      auto [got, wrote] = co_await (reader() && writer());
      CO_ASSERT_OK(wrote);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, written + 64 * 1024);
    };
    co_await asio::co_spawn(pair->server.executor(), body(), asio::use_awaitable);
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
