// How streams share a connection's sending: what a stuck reader leaves buffered on the sender,
// the latency a slow reader sees, connection credit kept for a control stream, and a writer
// stopped while the whole connection is out of credit.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// A stand-in for a picture: its number in the first 8 bytes, filler after.
Bytes picture(std::uint64_t number, std::size_t size) {
  Bytes bytes(size, 0x77);
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return bytes;
}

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

// Reads one picture of `size` bytes; returns its number.
asio::awaitable<base::Result<std::uint64_t>> read_picture(RecvStream& s, std::size_t size) {
  Bytes bytes(size);
  if (auto ok = co_await read_exactly(s, bytes); !ok) {
    co_return base::fail(ok.error());
  }
  std::uint64_t number = 0;
  for (int i = 7; i >= 0; --i) {
    number = (number << 8) | bytes[static_cast<std::size_t>(i)];
  }
  co_return number;
}

// Writes with a time limit; nullopt when the write is still waiting at the limit (it is
// cancelled then, having taken nothing).
asio::awaitable<std::optional<base::Result<std::size_t>>> write_within(
    SendStream& s, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
  auto r = co_await (s.write_some(bytes) || sleep_for(limit));
  if (r.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(r));
}

// Writes `bytes` whole unless a write waits longer than `limit`; returns the bytes taken.
asio::awaitable<base::Result<std::size_t>> write_until_stuck(SendStream& s,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::chrono::milliseconds limit) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    auto n = co_await write_within(s, bytes.subspan(taken), limit);
    if (!n) {
      break;
    }
    if (!*n) {
      co_return base::fail(n->error());
    }
    taken += **n;
  }
  co_return taken;
}

// Writes `chunk` again and again until a write fails; returns the failure.
asio::awaitable<base::Error> write_until_failure(SendStream& s, const Bytes& chunk) {
  for (;;) {
    auto n = co_await s.write_some(chunk);
    if (!n) {
      co_return n.error();
    }
  }
}

// Each test body runs on a strand: its parallel groups must not complete and cancel their
// branches on two threads at once.
class SendSharing : public QuicTest {
 protected:
  template <class F>
  void run_on_strand(F body) {
    run([this, body = std::move(body)]() mutable -> asio::awaitable<void> {
      co_await asio::co_spawn(asio::make_strand(executor()), std::move(body), asio::use_awaitable);
    });
  }
};

// The peer grants the connection little credit and reads nothing, so every stream's writer
// waits with bytes queued behind the others. A stop on one of them still fails its writer.
TEST_F(SendSharing, StopReachesAWriterWhileTheConnectionIsOutOfCredit) {
  auto settings = test_settings();
  settings.connection_receive_window = 64 * 1024;
  settings.stream_receive_window = 1024 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run_on_strand([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    const std::uint8_t hello = 1;
    std::vector<BiStream> opened;
    std::vector<BiStream> accepted;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await pair->client.open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send.write(std::span(&hello, 1)));
      auto a = co_await pair->server.accept_bi();
      CO_ASSERT_OK(a);
      opened.push_back(std::move(*s));
      accepted.push_back(std::move(*a));
    }
    const Bytes chunk(16 * 1024, 0x5a);
    auto stop_later = [&]() -> asio::awaitable<void> {
      // Long enough for the connection credit to run out and every writer to wait.
      co_await sleep_for(500ms);
      auto stopped = co_await opened[2].recv.stop(5);
      EXPECT_TRUE(stopped) << stopped.error().message();
      co_await sleep_for(30s);
    };
    auto write = [&](std::size_t i) { return write_until_failure(accepted[i].send, chunk); };
    // One flat race: the three writers, the stopper, the time limit.
    auto raced = co_await (write(0) || write(1) || write(2) || stop_later() || sleep_for(10s));
    // The stopped stream's writer is the one to fail, and soon.
    CO_ASSERT(raced.index() == 2);
    const base::Error& error = std::get<2>(raced);
    EXPECT_EQ(error.code(), make_error_code(Errc::stream_stopped)) << error.message();
  });
}

constexpr std::size_t kPicture = 30 * 1000;

// A reader that grants no credit beyond its first window: the writer of a paced stream (the
// default) ends up waiting with about two pictures unsent, not megabytes.
TEST_F(SendSharing, StuckReaderLeavesAboutTwoPicturesUnsentOnAPacedStream) {
  auto settings = test_settings();
  settings.stream_receive_window = 64 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run_on_strand([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto stuck = co_await pair->client.open_bi();
    CO_ASSERT_OK(stuck);
    std::size_t accepted = 0;
    for (std::uint64_t n = 0;; ++n) {
      const Bytes one = picture(n, kPicture);
      auto taken = co_await write_until_stuck(stuck->send, one, 500ms);
      CO_ASSERT_OK(taken);
      accepted += *taken;
      CO_ASSERT(accepted <= settings.stream_send_buffer);
      if (*taken < one.size()) {
        break;
      }
    }
    auto held = co_await stuck->send.buffered();
    CO_ASSERT_OK(held);
    std::printf("stuck reader: %zu bytes taken, %llu unsent, %llu unacknowledged\n", accepted,
                static_cast<unsigned long long>(held->unsent),
                static_cast<unsigned long long>(held->unacked));
    EXPECT_LE(held->unsent, 2 * kPicture);
    EXPECT_GE(held->unsent, kPicture) << "the writer waits only once a picture is queued";
    // What the writer got rid of: the peer's window, plus the two pictures.
    EXPECT_LE(accepted, settings.stream_receive_window + 2 * kPicture);

    // Resetting the stream lets go of what was never sent at once.
    CO_ASSERT_OK(co_await stuck->send.reset(3));
    auto after_reset = co_await stuck->send.buffered();
    CO_ASSERT_OK(after_reset);
    EXPECT_EQ(after_reset->unsent, 0u);
  });
}

// A reader slower than the writer: the pictures it gets are about as old as the queue of a
// paced stream allows (two pictures, plus its window), however long it goes on.
TEST_F(SendSharing, SlowReaderGetsRecentPicturesNotAGrowingQueue) {
  auto settings = test_settings();
  settings.stream_receive_window = 64 * 1024;  // about two pictures
  auto srv = server(settings);
  auto cli = client(settings);
  run_on_strand([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto opened = co_await pair->client.open_bi();
    CO_ASSERT_OK(opened);
    std::atomic<std::uint64_t> writing{0};
    std::atomic<bool> done{false};
    // 50 pictures a second, each made when the writer gets to it (like the pump: a picture
    // that cannot leave delays the next one, it is not queued behind).
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::uint64_t n = 0; !done; ++n) {
        writing = n;
        const Bytes one = picture(n, kPicture);
        if (!co_await opened->send.write(one)) {
          co_return;
        }
        co_await sleep_for(20ms);
      }
    };
    // 10 pictures a second read; the lag is how many pictures the writer is ahead.
    std::vector<std::uint64_t> lags;
    auto reader = [&]() -> asio::awaitable<void> {
      auto accepted = co_await pair->server.accept_bi();
      CO_ASSERT_OK(accepted);
      for (int i = 0; i < 40; ++i) {
        auto number = co_await read_picture(accepted->recv, kPicture);
        CO_ASSERT_OK(number);
        lags.push_back(writing.load() - *number);
        co_await sleep_for(100ms);
      }
      done = true;
    };
    co_await (writer() && reader());
    CO_ASSERT(lags.size() == 40u);
    const auto worst = *std::max_element(lags.begin() + 10, lags.end());
    std::printf("slow reader: lag in pictures after 1 s %llu, at the end %llu, worst %llu\n",
                static_cast<unsigned long long>(lags[10]),
                static_cast<unsigned long long>(lags.back()),
                static_cast<unsigned long long>(worst));
    // In the writer's hands one, two unsent, two in the reader's window, one being read.
    EXPECT_LE(worst, 6u);
  });
}

// Bulk streams whose reader grants little credit: together they hold no more than the
// connection's bound, and a writer held by it resumes once another stream's bytes are read.
TEST_F(SendSharing, ConnectionTotalBoundsEveryStreamAndFreesWritersAsBytesLeave) {
  auto settings = test_settings();
  settings.stream_send_buffer = 1024 * 1024;
  settings.connection_send_buffer = 256 * 1024;
  settings.stream_receive_window = 16 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run_on_strand([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    const Bytes chunk(16 * 1024, 0x33);
    std::vector<BiStream> streams;
    std::uint64_t accepted = 0;
    for (int i = 0; i < 4; ++i) {
      auto s = co_await pair->client.open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send.set_send_kind(SendKind::bulk));
      for (;;) {
        auto n = co_await write_within(s->send, chunk, 300ms);
        if (!n) {
          break;
        }
        CO_ASSERT_OK(*n);
        accepted += **n;
        CO_ASSERT(accepted <= 4 * settings.stream_send_buffer);
      }
      streams.push_back(std::move(*s));
    }
    std::uint64_t unacked = 0;
    for (auto& s : streams) {
      auto held = co_await s.send.buffered();
      CO_ASSERT_OK(held);
      unacked += held->unacked;
    }
    std::printf("4 bulk streams: %llu bytes taken, %llu unacknowledged\n",
                static_cast<unsigned long long>(accepted),
                static_cast<unsigned long long>(unacked));
    EXPECT_LE(unacked, settings.connection_send_buffer);
    // What left: at most each stream's window.
    EXPECT_LE(accepted, settings.connection_send_buffer + 4 * settings.stream_receive_window);

    // A writer waiting on the last stream resumes once the first stream is read.
    auto drain_first = [&]() -> asio::awaitable<void> {
      auto first = co_await pair->server.accept_bi();
      CO_ASSERT_OK(first);
      Bytes buf(64 * 1024);
      for (;;) {
        auto n = co_await first->recv.read_some(buf);
        if (!n || *n == 0) {
          co_return;
        }
      }
    };
    auto waiting = [&]() -> asio::awaitable<base::Result<std::size_t>> {
      co_return co_await streams[3].send.write_some(chunk);
    };
    auto raced = co_await (waiting() || drain_first() || sleep_for(10s));
    CO_ASSERT(raced.index() == 0);
    CO_ASSERT_OK(std::get<0>(raced));
    EXPECT_GT(*std::get<0>(raced), 0u);
  });
}

// The peer reads only the control stream; the other streams fill its connection window. The
// control stream's messages still leave, from the share the others leave it.
TEST_F(SendSharing, ControlStreamKeepsConnectionCreditWhileOtherStreamsAreStuck) {
  auto settings = test_settings();
  settings.connection_receive_window = 128 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run_on_strand([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto control = co_await pair->client.open_bi();
    CO_ASSERT_OK(control);
    CO_ASSERT_OK(co_await control->send.set_send_kind(SendKind::control));
    const Bytes ping(20, 0x70);
    CO_ASSERT_OK(co_await control->send.write(ping));
    auto peer_control = co_await pair->server.accept_bi();
    CO_ASSERT_OK(peer_control);
    Bytes got(ping.size());
    CO_ASSERT_OK(co_await read_exactly(peer_control->recv, got));

    // Three streams of pictures nobody reads take the rest of the window.
    std::vector<BiStream> stuck;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await pair->client.open_bi();
      CO_ASSERT_OK(s);
      for (std::uint64_t n = 0; n < 8; ++n) {
        const Bytes one = picture(n, kPicture);
        auto taken = co_await write_until_stuck(s->send, one, 200ms);
        CO_ASSERT_OK(taken);
        if (*taken < one.size()) {
          break;
        }
      }
      stuck.push_back(std::move(*s));
    }
    // Ping, pong, ten times over.
    for (int round = 0; round < 10; ++round) {
      auto exchanged = co_await ([&]() -> asio::awaitable<base::Result<void>> {
        if (auto sent = co_await control->send.write(ping); !sent) {
          co_return sent;
        }
        if (auto read = co_await read_exactly(peer_control->recv, got); !read) {
          co_return read;
        }
        if (auto sent = co_await peer_control->send.write(ping); !sent) {
          co_return sent;
        }
        co_return co_await read_exactly(control->recv, got);
      }() || sleep_for(5s));
      CO_ASSERT(exchanged.index() == 0);
      CO_ASSERT_OK(std::get<0>(exchanged));
    }
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
