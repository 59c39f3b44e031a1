// Stream behaviour between an in-process client and server over loopback.
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <random>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Streams = QuicTest;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) {
    x = static_cast<std::uint8_t>(rng());
  }
  return b;
}

std::string sha256(const Bytes& b) {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, b.data(), b.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Reads until the peer finishes; an error ends the read with what arrived so far.
asio::awaitable<base::Result<Bytes>> read_all(RecvStream& s) {
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      co_return base::fail(n.error());
    }
    if (*n == 0) {
      co_return out;
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// Writes `data` in uneven pieces, then finishes.
asio::awaitable<base::Result<void>> write_all(SendStream& s, const Bytes& data) {
  std::size_t at = 0;
  std::size_t piece = 1;
  while (at < data.size()) {
    const std::size_t n = std::min(piece, data.size() - at);
    auto ok = co_await s.write(std::span(data).subspan(at, n));
    if (!ok) {
      co_return ok;
    }
    at += n;
    piece = piece * 3 + 7;
    if (piece > 200000) {
      piece = 1;
    }
  }
  co_return co_await s.finish();
}

TransportSettings small_windows() {
  auto s = test_settings();
  s.stream_receive_window = 32 * 1024;
  s.connection_receive_window = 48 * 1024;
  s.stream_send_buffer = 64 * 1024;
  return s;
}

// Connects `cli` to `srv` and sends megabytes both ways on one stream with small windows.
asio::awaitable<void> transfer_both_ways(std::shared_ptr<Endpoint> srv,
                                         std::shared_ptr<Endpoint> cli) {
  struct Access : QuicTestBase {
    using QuicTestBase::connect_pair;
  };
  const Bytes up = random_bytes(6 << 20, 1);
  const Bytes down = random_bytes(5 << 20, 2);
  auto pair = co_await Access::connect_pair(srv, cli);
  CO_ASSERT_OK(pair);
  auto opened = co_await pair->client.open_bi();
  CO_ASSERT_OK(opened);
  // Nothing is sent before the first write, so the server accepts after it starts.
  auto client_side = [&]() -> asio::awaitable<base::Result<Bytes>> {
    auto [sent, got] = co_await (write_all(opened->send, up) && read_all(opened->recv));
    if (!sent) {
      co_return base::fail(sent.error());
    }
    co_return got;
  };
  auto server_side = [&]() -> asio::awaitable<base::Result<Bytes>> {
    auto accepted = co_await pair->server.accept_bi();
    if (!accepted) {
      co_return base::fail(accepted.error());
    }
    auto [sent, got] = co_await (write_all(accepted->send, down) && read_all(accepted->recv));
    if (!sent) {
      co_return base::fail(sent.error());
    }
    co_return got;
  };
  auto [at_client, at_server] = co_await (client_side() && server_side());
  CO_ASSERT_OK(at_client);
  CO_ASSERT_OK(at_server);
  EXPECT_EQ(at_server->size(), up.size());
  EXPECT_EQ(sha256(*at_server), sha256(up));
  EXPECT_EQ(at_client->size(), down.size());
  EXPECT_EQ(sha256(*at_client), sha256(down));
}

TEST_F(Streams, ManyMebibytesBothWaysWithSmallWindowsArriveIntact) {
  auto srv = server(small_windows());
  auto cli = client(small_windows());
  run([&] { return transfer_both_ways(srv, cli); });
}

// The same over a path that loses, reorders and duplicates datagrams, both ways.
TEST_F(Streams, ManyMebibytesArriveIntactOverALossyReorderingPath) {
  net_->default_rule.loss = 0.03;
  net_->default_rule.duplicate = 0.01;
  net_->default_rule.delay = 10ms;
  net_->default_rule.jitter = 5ms;
  auto srv = server(small_windows());
  auto cli = client(small_windows());
  run([&] { return transfer_both_ways(srv, cli); });
}

// The same over real loopback sockets: sendmmsg with segmentation offload, and receive
// offload where the system has it.
using LoopbackStreams = LoopbackQuicTest;

TEST_F(LoopbackStreams, ManyMebibytesBothWaysWithSmallWindowsArriveIntact) {
  auto srv = server(small_windows());
  auto cli = client(small_windows());
  run([&] { return transfer_both_ways(srv, cli); });
}

TEST_F(Streams, UniStreamsAcceptedInIdOrder) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    std::vector<SendStream> sends;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await pair->client.open_uni();
      CO_ASSERT_OK(s);
      sends.push_back(std::move(*s));
    }
    // Write the last stream first: the earlier ones are still handed out first.
    for (int i = 4; i >= 0; --i) {
      const std::uint8_t tag = static_cast<std::uint8_t>(i);
      CO_ASSERT_OK(co_await sends[static_cast<std::size_t>(i)].write(std::span(&tag, 1)));
      CO_ASSERT_OK(co_await sends[static_cast<std::size_t>(i)].finish());
      co_await sleep_for(20ms);
    }
    for (int i = 0; i < 5; ++i) {
      auto r = co_await pair->server.accept_uni();
      CO_ASSERT_OK(r);
      EXPECT_EQ(r->id(), sends[static_cast<std::size_t>(i)].id());
      auto got = co_await read_all(*r);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, Bytes{static_cast<std::uint8_t>(i)});
    }
  });
}

// The peer's unidirectional stream count comes back as each stream ends, however it ends, so
// a peer may open many more streams over time than the limit allows at once.
enum class UniEnding { read_to_fin, stopped_by_reader, reset_by_writer, handle_dropped };

class UniStreamCredit : public QuicTest, public ::testing::WithParamInterface<UniEnding> {};

TEST_P(UniStreamCredit, ComesBackAsEachStreamEnds) {
  TransportSettings settings = test_settings();
  settings.max_peer_uni_streams = 2;
  auto srv = server(settings);
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    for (int i = 0; i < 8; ++i) {
      auto opened = co_await (pair->client.open_uni() || sleep_for(10s));
      CO_ASSERT(opened.index() == 0);
      auto send = std::move(std::get<0>(opened));
      CO_ASSERT_OK(send);
      const std::uint8_t tag = static_cast<std::uint8_t>(i);
      CO_ASSERT_OK(co_await send->write(std::span(&tag, 1)));
      if (GetParam() == UniEnding::reset_by_writer) {
        CO_ASSERT_OK(co_await send->reset(7));
      } else {
        CO_ASSERT_OK(co_await send->finish());
      }
      auto recv = co_await pair->server.accept_uni();
      CO_ASSERT_OK(recv);
      switch (GetParam()) {
        case UniEnding::read_to_fin: {
          auto got = co_await read_all(*recv);
          CO_ASSERT_OK(got);
          EXPECT_EQ(*got, Bytes{tag});
          break;
        }
        case UniEnding::stopped_by_reader:
          CO_ASSERT_OK(co_await recv->stop(5));
          break;
        case UniEnding::reset_by_writer:
          EXPECT_FALSE(co_await read_all(*recv));
          break;
        case UniEnding::handle_dropped:
          break;
      }
      *recv = {};
      *send = {};
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Streams, UniStreamCredit,
                         ::testing::Values(UniEnding::read_to_fin, UniEnding::stopped_by_reader,
                                           UniEnding::reset_by_writer, UniEnding::handle_dropped),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case UniEnding::read_to_fin:
                               return "read_to_fin";
                             case UniEnding::stopped_by_reader:
                               return "stopped_by_reader";
                             case UniEnding::reset_by_writer:
                               return "reset_by_writer";
                             case UniEnding::handle_dropped:
                               return "handle_dropped";
                           }
                           return "unknown";
                         });

TEST_F(Streams, HundredConcurrentBidiStreamsAndTheNextWaitsForOneToClose) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    std::vector<BiStream> streams;
    for (int i = 0; i < 100; ++i) {
      auto s = co_await pair->client.open_bi();
      CO_ASSERT_OK(s);
      const std::uint8_t b = 1;
      CO_ASSERT_OK(co_await s->send.write(std::span(&b, 1)));
      streams.push_back(std::move(*s));
    }
    // The 101st waits.
    auto blocked = co_await (pair->client.open_bi() || sleep_for(300ms));
    EXPECT_EQ(blocked.index(), 1u) << "the 101st stream opened at once";

    // The server closes one stream (both directions): a slot frees up.
    auto first = co_await pair->server.accept_bi();
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->send.id(), streams[0].send.id());
    CO_ASSERT_OK(co_await first->send.finish());
    CO_ASSERT_OK(co_await streams[0].send.finish());
    auto tail = co_await read_all(first->recv);
    CO_ASSERT_OK(tail);
    auto end = co_await read_all(streams[0].recv);
    CO_ASSERT_OK(end);
    first = {};
    auto next = co_await pair->client.open_bi();
    CO_ASSERT_OK(next);
    EXPECT_EQ(next->send.id(), streams.back().send.id() + 4);
  });
}

TEST_F(Streams, ReaderThatNeverReadsStallsOnlyItsWriterWithinTheBound) {
  auto settings = test_settings();
  settings.stream_send_buffer = 256 * 1024;
  settings.stream_receive_window = 64 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto stalled = co_await pair->client.open_bi();
    CO_ASSERT_OK(stalled);
    // A bulk stream: its bound is the whole stream send buffer.
    CO_ASSERT_OK(co_await stalled->send.set_send_kind(SendKind::bulk));
    const Bytes chunk = random_bytes(16 * 1024, 3);
    std::size_t accepted = 0;
    // Write until a write does not complete within a while.
    for (;;) {
      auto r = co_await (stalled->send.write_some(chunk) || sleep_for(500ms));
      if (r.index() == 1) {
        break;
      }
      auto n = std::get<0>(r);
      CO_ASSERT_OK(n);
      accepted += *n;
      CO_ASSERT(accepted <= 4 * settings.stream_send_buffer);
    }
    // The writer took at most its buffer plus what the peer's window let through.
    EXPECT_LE(accepted, settings.stream_send_buffer + settings.stream_receive_window);
    EXPECT_GE(accepted, settings.stream_send_buffer);

    // Another stream on the same connection still flows.
    auto other = co_await pair->client.open_bi();
    CO_ASSERT_OK(other);
    const Bytes msg = random_bytes(100 * 1024, 4);
    CO_ASSERT_OK(co_await write_all(other->send, msg));
    auto s1 = co_await pair->server.accept_bi();  // the stalled one, never read
    CO_ASSERT_OK(s1);
    auto s2 = co_await pair->server.accept_bi();
    CO_ASSERT_OK(s2);
    auto got = co_await read_all(s2->recv);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, msg);
  });
}

TEST_F(Streams, ResetReachesTheReaderWithItsCode) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto s = co_await pair->client.open_uni();
    CO_ASSERT_OK(s);
    const Bytes some = random_bytes(1000, 5);
    CO_ASSERT_OK(co_await s->write(some));
    auto r = co_await pair->server.accept_uni();
    CO_ASSERT_OK(r);
    CO_ASSERT_OK(co_await s->reset(42));
    auto got = co_await read_all(*r);
    CO_ASSERT(!got);
    EXPECT_EQ(got.error().code(), make_error_code(Errc::stream_reset));
    EXPECT_NE(got.error().message().find("42"), std::string::npos) << got.error().message();
    // Writing after our own reset fails.
    auto again = co_await s->write(some);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().code(), make_error_code(Errc::stream_closed));
  });
}

TEST_F(Streams, StopReachesTheWriter) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto s = co_await pair->client.open_uni();
    CO_ASSERT_OK(s);
    const Bytes some = random_bytes(1000, 6);
    CO_ASSERT_OK(co_await s->write(some));
    auto r = co_await pair->server.accept_uni();
    CO_ASSERT_OK(r);
    CO_ASSERT_OK(co_await r->stop(7));
    base::Result<void> w;
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await s->write(some);
      co_await sleep_for(10ms);
    }
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().code(), make_error_code(Errc::stream_stopped)) << w.error().message();
    // Our own reader sees its stop.
    std::uint8_t buf[10];
    auto n = co_await r->read_some(buf);
    CO_ASSERT(!n);
    EXPECT_EQ(n.error().code(), make_error_code(Errc::stream_closed));
  });
}

// The peer stops a bidirectional stream but keeps its own half open, so the stream never
// closes; our writer must still fail soon, whether it waits for buffer space or is idle.
struct StopCase {
  const char* label;
  bool writer_waits;     // the writer is blocked on a full buffer when the stop arrives
  bool writer_accepted;  // the writer is on the side that accepted the stream
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.label;
}

class StopWhilePeerHalfStaysOpen : public QuicTest,
                                   public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhilePeerHalfStaysOpen, FailsTheWriterSoonAndTheConnectionGoesOn) {
  const StopCase c = GetParam();
  auto settings = test_settings();
  settings.stream_receive_window = 32 * 1024;
  settings.stream_send_buffer = 64 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto opened = co_await pair->client.open_bi();
    CO_ASSERT_OK(opened);
    const std::uint8_t hello = 1;
    CO_ASSERT_OK(co_await opened->send.write(std::span(&hello, 1)));
    auto accepted = co_await pair->server.accept_bi();
    CO_ASSERT_OK(accepted);
    std::uint8_t first[1];
    CO_ASSERT_OK(co_await accepted->recv.read_some(first));

    BiStream& writer = c.writer_accepted ? *accepted : *opened;
    BiStream& stopper = c.writer_accepted ? *opened : *accepted;
    if (c.writer_accepted) {
      // The opener learns of the stream from its first bytes.
      CO_ASSERT_OK(co_await writer.send.write(std::span(&hello, 1)));
      CO_ASSERT_OK(co_await stopper.recv.read_some(first));
    }

    const Bytes chunk = random_bytes(16 * 1024, 8);
    bool writer_done = false;
    auto keep_writing = [&]() -> asio::awaitable<base::Error> {
      for (;;) {
        auto n = co_await writer.send.write_some(chunk);
        if (!n) {
          writer_done = true;
          co_return n.error();
        }
        if (!c.writer_waits) {
          co_await sleep_for(20ms);  // a trickle the reader keeps up with
        }
      }
    };
    auto stop_later = [&]() -> asio::awaitable<void> {
      if (c.writer_waits) {
        // Nobody reads: the peer's window fills, then our buffer, and the writer waits.
        co_await sleep_for(500ms);
        EXPECT_FALSE(writer_done) << "the writer should be waiting for buffer space";
      } else {
        std::uint8_t buf[64 * 1024];
        for (int i = 0; i < 5; ++i) {
          auto n = co_await stopper.recv.read_some(buf);
          EXPECT_TRUE(n && *n > 0);
        }
      }
      auto stopped = co_await stopper.recv.stop(9);
      EXPECT_TRUE(stopped) << stopped.error().message();
    };
    auto raced = co_await ((keep_writing() && stop_later()) || sleep_for(10s));
    CO_ASSERT(raced.index() == 0);
    const base::Error& failure = std::get<0>(raced);
    EXPECT_EQ(failure.code(), make_error_code(Errc::stream_stopped)) << failure.message();
    // Later writes and finish fail the same way.
    auto again = co_await writer.send.write(chunk);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().code(), make_error_code(Errc::stream_stopped));
    auto fin = co_await writer.send.finish();
    CO_ASSERT(!fin);
    EXPECT_EQ(fin.error().code(), make_error_code(Errc::stream_stopped));

    // The other direction of the same stream still carries data.
    const Bytes back = random_bytes(40 * 1024, 9);
    auto [sent, got] = co_await (write_all(stopper.send, back) && read_all(writer.recv));
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, back);
    // And the connection opens and carries new streams.
    auto fresh = co_await pair->client.open_uni();
    CO_ASSERT_OK(fresh);
    const Bytes msg = random_bytes(10 * 1024, 10);
    auto [fresh_sent, incoming] = co_await (write_all(*fresh, msg) && pair->server.accept_uni());
    CO_ASSERT_OK(fresh_sent);
    CO_ASSERT_OK(incoming);
    auto fresh_got = co_await read_all(*incoming);
    CO_ASSERT_OK(fresh_got);
    EXPECT_EQ(*fresh_got, msg);
  });
}

INSTANTIATE_TEST_SUITE_P(Streams, StopWhilePeerHalfStaysOpen,
                         ::testing::Values(StopCase{"writer_waits_on_full_buffer", true, false},
                                           StopCase{"idle_writer", false, false},
                                           StopCase{"writer_on_accepted_stream_waits", true, true},
                                           StopCase{"idle_writer_on_accepted_stream", false, true}),
                         [](const ::testing::TestParamInfo<StopCase>& row) {
                           return std::string(row.param.label);
                         });

TEST_F(Streams, CancelledReadLeavesTheStreamUsable) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto s = co_await pair->client.open_bi();
    CO_ASSERT_OK(s);
    const std::uint8_t first = 1;
    CO_ASSERT_OK(co_await s->send.write(std::span(&first, 1)));
    auto peer = co_await pair->server.accept_bi();
    CO_ASSERT_OK(peer);
    std::uint8_t buf[100];
    auto n = co_await peer->recv.read_some(buf);
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, 1u);
    // Nothing more has been sent: the read waits and is cancelled by the timer.
    auto raced = co_await (peer->recv.read_some(buf) || sleep_for(100ms));
    EXPECT_EQ(raced.index(), 1u);
    // The next bytes are read whole by the next read.
    const Bytes more = random_bytes(3000, 7);
    CO_ASSERT_OK(co_await write_all(s->send, more));
    auto got = co_await read_all(peer->recv);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, more);
    // And the connection still opens streams both ways.
    auto back = co_await pair->server.open_uni();
    CO_ASSERT_OK(back);
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
