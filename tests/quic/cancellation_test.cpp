// Cancelling every operation that waits: through a cancellation slot bound with co_spawn
// (terminal, partial and total) and through `||` with a timer. The cancelled operation
// completes with operation_aborted, and the stream, connection or endpoint goes on in a defined
// state.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <functional>
#include <optional>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Each value selects a branch of make_scene, which brings the connection into a state where that
// operation has to wait. A new value also needs a name in name_of and an entry in the parameter
// list at the end.
enum class Op {
  read_some,
  write_some_on_full_buffer,
  accept_bi,
  accept_uni,
  open_bi_at_stream_limit,
  endpoint_accept,
  incoming_accept,
  connecting_wait,
  closed,
};
// The first three are emitted through a cancellation_signal; or_timer lets a sleep win against the
// operation in a `||`.
enum class How { terminal, partial, total, or_timer };

// These strings become parts of the test names, so they may hold only letters, digits and
// underscores. Without a default label the compiler can warn when an enumerator is left out.
const char* name_of(Op op) {
  switch (op) {
    case Op::read_some:
      return "read_some";
    case Op::write_some_on_full_buffer:
      return "write_some_on_full_buffer";
    case Op::accept_bi:
      return "accept_bi";
    case Op::accept_uni:
      return "accept_uni";
    case Op::open_bi_at_stream_limit:
      return "open_bi_at_stream_limit";
    case Op::endpoint_accept:
      return "endpoint_accept";
    case Op::incoming_accept:
      return "incoming_accept";
    case Op::connecting_wait:
      return "connecting_wait";
    case Op::closed:
      return "closed";
  }
  return "?";
}
const char* name_of(How how) {
  switch (how) {
    case How::terminal:
      return "terminal";
    case How::partial:
      return "partial";
    case How::total:
      return "total";
    case How::or_timer:
      return "or_timer";
  }
  return "?";
}

// GoogleTest finds these overloads through the argument's namespace and prints names in failure
// messages instead of raw values.
void PrintTo(Op op, std::ostream* os) {
  *os << name_of(op);
}
void PrintTo(How how, std::ostream* os) {
  *os << name_of(how);
}

// Success becomes the zero code, so an operation that completes normally instead of being
// cancelled compares unequal to kAborted.
template <class T>
std::error_code code_of(const base::Result<T>& r) {
  return r ? std::error_code{} : r.error().code();
}

const std::error_code kAborted = make_error_code(asio::error::operation_aborted);
// A named constant because std::span(&byte, 1) needs an address, one that stays valid while a
// write is suspended.
constexpr std::uint8_t byte = 'x';

// Scene set-up steps, in a coroutine that returns the scene.
#define SCENE_ASSERT(cond)                          \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return std::nullopt;                         \
  }
// The empty optional makes the test body stop at its own check of the scene.
#define SCENE_OK(result)                                                  \
  if (!(result)) {                                                        \
    ADD_FAILURE() << #result << " failed: " << (result).error().report(); \
    co_return std::nullopt;                                               \
  }

// Everything a scene holds; shared by the scene's steps.
struct Stage {
  // Members are destroyed in reverse order, so streams and connections go before the endpoints
  // declared here.
  std::shared_ptr<Endpoint> server_ep;
  std::shared_ptr<Endpoint> client_ep;
  Connection server;
  Connection client;
  std::optional<BiStream> opened;    // client side
  std::optional<BiStream> accepted;  // server side
  std::optional<SendStream> uni;
  std::optional<Incoming> incoming;
  std::optional<Connecting> connecting;
  // Not owned: points at the fixture's network, which must outlive the stage.
  VirtualNetwork* network = nullptr;
  std::optional<asio::ip::udp::endpoint> trap;  // a "peer" that never answers
  // Bytes sent before the cancelled write; later data must begin at exactly this offset.
  std::size_t written = 0;
};

// The operation that must wait, and a check of the state after it was cancelled.
struct Scene {
  // The coroutine reads its captures from the lambda stored here, so the Scene has to stay alive
  // until the operation has completed.
  std::function<asio::awaitable<std::error_code>()> wait;
  std::function<asio::awaitable<void>(Stage&)> afterwards;
};

// Turns a hang into an empty optional: whichever side of `||` finishes first cancels the other.
// Callers that pass an operation returning a Result therefore check twice, first that it finished
// in time, then that it succeeded.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  auto r = co_await (std::move(op) || sleep_for(limit));
  if (r.index() == 0) {
    co_return std::move(std::get<0>(r));
  }
  co_return std::nullopt;
}

// Collects until read_some returns 0, the end of the stream. On an error the bytes gathered so far
// are dropped and only the error is returned.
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

// Sends the client's first datagram of an attempt towards `trap`, which never answers.
asio::awaitable<std::optional<Bytes>> first_datagram(Stage& st) {
  const auto& arrived = st.network->unclaimed(*st.trap);
  // Polls for up to 5000 sleeps of 1 ms, then gives up with an empty optional.
  for (int i = 0; i < 5000 && arrived.empty(); ++i) {
    co_await sleep_for(1ms);
  }
  if (arrived.empty()) {
    co_return std::nullopt;
  }
  co_return arrived.front().second;
}

// connect_pair is made public because endpoints_still_connect, a free function, calls it through
// this class.
class Cancellation : public QuicTest, public ::testing::WithParamInterface<std::tuple<Op, How>> {
 public:
  using QuicTest::connect_pair;
};

// Afterwards: the endpoints still make new connections.
asio::awaitable<void> endpoints_still_connect(Stage& st) {
  // The outer optional tells whether it finished in time, the inner Result whether the connection
  // came up.
  auto fresh = co_await within(Cancellation::connect_pair(st.server_ep, st.client_ep), 10000ms);
  CO_ASSERT(fresh.has_value());
  CO_ASSERT_OK(*fresh);
}

// Prepares the state for one operation and returns the waiting call with its follow-up check. Both
// run after this coroutine has ended, so whatever they need is moved into `st` first; a lambda
// that captured a local such as `stream` would be left with a dangling reference.
asio::awaitable<std::optional<Scene>> make_scene(Op op, Stage& st) {
  std::uint8_t got[16];
  switch (op) {
    case Op::read_some: {
      auto stream = co_await st.client.open_bi();
      SCENE_OK(stream);
      // Opening a QUIC stream sends nothing by itself. The peer learns of it from the first data,
      // so without this byte accept_bi would wait forever.
      SCENE_OK(co_await stream->send.write(std::span(&byte, 1)));
      auto a = co_await st.server.accept_bi();
      SCENE_OK(a);
      // Takes the only byte sent, which leaves the next read with nothing to return.
      SCENE_OK(co_await a->recv.read_some(got));
      st.opened.emplace(std::move(*stream));
      st.accepted.emplace(std::move(*a));
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        std::uint8_t buf[16];
                        co_return code_of(co_await st.accepted->recv.read_some(buf));
                      },
                      // The cancelled read took nothing: what comes next arrives whole, in order.
                      [](Stage& s) -> asio::awaitable<void> {
                        const Bytes abc{'a', 'b', 'c'};
                        CO_ASSERT_OK(co_await s.opened->send.write(abc));
                        // Ends the stream so that read_all can return; the comparison then shows a
                        // lost byte as well as an extra one.
                        CO_ASSERT_OK(co_await s.opened->send.finish());
                        auto rest = co_await within(read_all(s.accepted->recv), 10000ms);
                        CO_ASSERT(rest.has_value());
                        CO_ASSERT_OK(*rest);
                        EXPECT_EQ(**rest, abc);
                      }};
    }
    case Op::write_some_on_full_buffer: {
      // The server never reads: its window (16 KiB) fills, then our buffer (16 KiB).
      auto stream = co_await st.client.open_uni();
      SCENE_OK(stream);
      // 32 KiB is exactly the 16 KiB receive window plus the 16 KiB send buffer set in the test
      // body. This write can therefore complete, and the next one finds no room.
      const Bytes fill(32 * 1024, 1);
      SCENE_OK(co_await stream->write(fill));
      st.written = fill.size();
      st.uni.emplace(std::move(*stream));
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        // Filled with 2 so that it differs from the 1s before it and the 3s after
                        // it: buffered bytes of the cancelled write would show up in the checks
                        // below.
                        const Bytes more(4096, 2);
                        co_return code_of(co_await st.uni->write_some(more));
                      },
                      // The cancelled write buffered nothing, and the stream takes further writes.
                      [](Stage& s) -> asio::awaitable<void> {
                        const Bytes tail(4096, 3);
                        auto reader = [&]() -> asio::awaitable<base::Result<Bytes>> {
                          auto in = co_await s.server.accept_uni();
                          if (!in) {
                            co_return base::fail(in.error());
                          }
                          co_return co_await read_all(*in);
                        };
                        auto writer = [&]() -> asio::awaitable<base::Result<void>> {
                          if (auto ok = co_await s.uni->write(tail); !ok) {
                            co_return ok;
                          }
                          co_return co_await s.uni->finish();
                        };
                        // Both sides must run together: the tail finds no room until the reader
                        // has drained the earlier data.
                        auto both = co_await within(reader() && writer(), 10000ms);
                        CO_ASSERT(both.has_value());
                        auto& [all, wrote] = *both;
                        CO_ASSERT_OK(wrote);
                        CO_ASSERT_OK(all);
                        // 32768 + 4096 = 36864 bytes. Index 32767 holds the last 1 and index 32768
                        // the first 3, with nothing in between.
                        CO_ASSERT(all->size() == s.written + tail.size());
                        EXPECT_EQ(all->back(), 3);
                        EXPECT_EQ((*all)[s.written - 1], 1);
                        EXPECT_EQ((*all)[s.written], 3);
                      }};
    }
    case Op::accept_bi:
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        // The client has opened no stream yet, so there is nothing to accept.
                        co_return code_of(co_await st.server.accept_bi());
                      },
                      // The next stream goes to the next accept, not to the cancelled one.
                      [](Stage& s) -> asio::awaitable<void> {
                        auto opened = co_await s.client.open_bi();
                        CO_ASSERT_OK(opened);
                        CO_ASSERT_OK(co_await opened->send.write(std::span(&byte, 1)));
                        auto next = co_await within(s.server.accept_bi(), 10000ms);
                        CO_ASSERT(next.has_value());
                        CO_ASSERT_OK(*next);
                        // Equal ids show that the aborted accept did not swallow the stream.
                        EXPECT_EQ((*next)->recv.id(), opened->send.id());
                      }};
    case Op::accept_uni:
      co_return Scene{
          [&st]() -> asio::awaitable<std::error_code> {
            co_return code_of(co_await st.server.accept_uni());
          },
          // The cancelled accept holds nothing: dropping the last handle closes the connection.
          [](Stage& s) -> asio::awaitable<void> {
            s.server = Connection();
            auto ended = co_await within(s.client.closed(), 10000ms);
            // If the aborted accept still kept the connection alive, the close would not come and
            // the time limit would end this wait.
            CO_ASSERT(ended.has_value());
            EXPECT_EQ(ended->message(), "connection closed by peer (code 0)");
          }};
    case Op::open_bi_at_stream_limit: {
      // The server allows one bidirectional stream at a time.
      auto first = co_await st.client.open_bi();
      SCENE_OK(first);
      SCENE_OK(co_await first->send.write(std::span(&byte, 1)));
      // Finishes only the client's half. The server has not finished its own, so the stream still
      // counts against the limit of one and the next open_bi has to wait.
      SCENE_OK(co_await first->send.finish());
      st.opened.emplace(std::move(*first));
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        co_return code_of(co_await st.client.open_bi());
                      },
                      // When the first stream ends, the credit goes to the next open.
                      [](Stage& s) -> asio::awaitable<void> {
                        auto a = co_await within(s.server.accept_bi(), 10000ms);
                        CO_ASSERT(a.has_value());
                        CO_ASSERT_OK(*a);
                        // Reading to the end completes the client's half; dropping the handle
                        // afterwards completes the other, and only then is the credit returned.
                        CO_ASSERT_OK(co_await read_all((*a)->recv));
                        a.reset();  // finishes the server's half
                        auto second = co_await within(s.client.open_bi(), 10000ms);
                        CO_ASSERT(second.has_value());
                        CO_ASSERT_OK(*second);
                        // A different id proves this is a new stream and not the first one handed
                        // out again.
                        EXPECT_NE((*second)->send.id(), s.opened->send.id());
                      }};
    }
    case Op::endpoint_accept:
      co_return Scene{
          [&st]() -> asio::awaitable<std::error_code> {
            // No further client is connecting at this point, so the accept has nothing to take.
            co_return code_of(co_await st.server_ep->accept());
          },
          [](Stage& s) -> asio::awaitable<void> { co_await endpoints_still_connect(s); }};
    case Op::incoming_accept: {
      // Only the client's first datagram reaches the server; the handshake cannot finish.
      st.trap = st.network->address();
      auto connecting = st.client_ep->connect(*st.trap, "localhost");
      SCENE_OK(connecting);
      st.connecting.emplace(std::move(*connecting));
      auto datagram = co_await first_datagram(st);
      SCENE_ASSERT(datagram.has_value());
      // Passes the datagram on by hand with the trap as its source. The server's answers go to the
      // trap as well and never reach the client, so the handshake stays half done.
      st.network->send(*st.trap, st.server_ep->local_endpoint(), *datagram);
      auto incoming = co_await within(st.server_ep->accept(), 5000ms);
      SCENE_ASSERT(incoming.has_value());
      SCENE_OK(*incoming);
      // The first star unwraps the time limit, the second the Result.
      st.incoming.emplace(std::move(**incoming));
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        co_return code_of(co_await st.incoming->accept());
                      },
                      [](Stage& s) -> asio::awaitable<void> {
                        s.incoming.reset();
                        co_await endpoints_still_connect(s);
                      }};
    }
    case Op::connecting_wait: {
      st.trap = st.network->address();
      auto connecting = st.client_ep->connect(*st.trap, "localhost");
      SCENE_OK(connecting);
      st.connecting.emplace(std::move(*connecting));
      // Shows that the attempt is under way. Nobody forwards this datagram to the server, so
      // wait() cannot complete.
      SCENE_ASSERT(co_await first_datagram(st));
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        co_return code_of(co_await st.connecting->wait());
                      },
                      [](Stage& s) -> asio::awaitable<void> {
                        s.connecting.reset();
                        co_await endpoints_still_connect(s);
                      }};
    }
    case Op::closed:
      co_return Scene{[&st]() -> asio::awaitable<std::error_code> {
                        // closed() yields the error itself and not a Result, so code_of is not
                        // needed. The connection is healthy here, which is why it waits.
                        co_return (co_await st.client.closed()).code();
                      },
                      // A later wait still reports the real end.
                      [](Stage& s) -> asio::awaitable<void> {
                        s.server.close(3, "done");
                        auto ended = co_await within(s.client.closed(), 10000ms);
                        CO_ASSERT(ended.has_value());
                        EXPECT_EQ(ended->code(), make_error_code(Errc::closed_by_peer));
                        // Both the code and the reason given to close() must reach the other side,
                        // even though an earlier wait was cancelled.
                        EXPECT_EQ(ended->message(), "connection closed by peer (code 3: done)");
                      }};
  }
  co_return std::nullopt;
}

// Shared between the strand that runs the operation and the test coroutine that polls it. `code`
// is a plain member, so it may be read only after `done` has been seen as true.
struct Outcome {
  std::atomic<bool> done{false};
  std::error_code code;  // written before done
};

// Runs the waiting operation and records how it ended. Partial and total cancellation reach
// an operation only when the coroutine lets them through.
asio::awaitable<void> record(Scene& scene, std::shared_ptr<Outcome> out, bool let_all_through) {
  if (let_all_through) {
    // By default a spawned coroutine reacts to terminal cancellation only; this admits all three
    // kinds.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  }
  // Nothing is awaited after this line, because a cancelled asio coroutine by default throws at
  // its next co_await and `done` would never be set.
  out->code = co_await scene.wait();
  out->done = true;
}

TEST_P(Cancellation, CompletesAbortedAndLeavesADefinedState) {
  const auto [op, how] = GetParam();
  auto settings = test_settings();
  // The scenes depend on these numbers: the fill of 32 KiB is the sum of the two sizes, and the
  // stream limit scene needs a limit of one. Change them together.
  settings.stream_receive_window = 16 * 1024;
  settings.stream_send_buffer = 16 * 1024;
  settings.max_peer_bidi_streams = 1;
  auto stage = std::make_shared<Stage>();
  stage->network = net_.get();
  stage->server_ep = server(settings);
  stage->client_ep = client(settings);
  run([&, op = op, how = how]() -> asio::awaitable<void> {
    Stage& st = *stage;
    auto pair = co_await connect_pair(st.server_ep, st.client_ep);
    CO_ASSERT_OK(pair);
    st.server = std::move(pair->server);
    st.client = std::move(pair->client);
    auto scene = co_await make_scene(op, st);
    CO_ASSERT(scene.has_value());

    // The operation runs on a strand of its own; the cancellation is emitted there.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto out = std::make_shared<Outcome>();
    // Shared so that the posted handler can still emit when it runs later on the strand.
    auto signal = std::make_shared<asio::cancellation_signal>();
    if (how == How::or_timer) {
      asio::co_spawn(
          strand,
          [&scene, out]() -> asio::awaitable<void> {
            // False is enough here, since the cancellation that `||` sends to the loser includes
            // the terminal kind.
            co_await (record(*scene, out, false) || sleep_for(150ms));
          },
          asio::detached);
    } else {
      asio::co_spawn(strand, record(*scene, out, how != How::terminal),
                     asio::bind_cancellation_slot(signal->slot(), asio::detached));
      // Gives the operation time to reach its wait, so that the signal meets a suspended operation
      // and not one that has yet to start.
      co_await sleep_for(150ms);
      const auto type = how == How::terminal  ? asio::cancellation_type::terminal
                        : how == How::partial ? asio::cancellation_type::partial
                                              : asio::cancellation_type::total;
      asio::post(strand, [signal, type] { signal->emit(type); });
    }
    // The operation was spawned detached, so its end is polled: 500 sleeps of 20 ms, about ten
    // seconds.
    for (int i = 0; i < 500 && !out->done; ++i) {
      co_await sleep_for(20ms);
    }
    if (!out->done) {
      ADD_FAILURE() << "the cancelled operation did not complete";
      // Closing both endpoints fails every waiter, so the test can end.
      st.server_ep->close();
      st.client_ep->close();
      // The spawned coroutine still refers to the scene in this frame, so returning before it ends
      // would leave it with dangling references.
      for (int i = 0; i < 500 && !out->done; ++i) {
        co_await sleep_for(20ms);
      }
      co_return;
    }
    EXPECT_EQ(out->code, kAborted) << out->code.message();
    // The follow-up checks assume that the operation took or sent nothing, which holds only if it
    // was really aborted.
    if (out->code == kAborted) {
      co_await scene->afterwards(st);
    }
  });
  // Releases the handles and endpoints while the fixture's network still exists.
  stage.reset();
}

// Nine operations times four ways of cancelling give 36 tests.
INSTANTIATE_TEST_SUITE_P(
    Quic, Cancellation,
    ::testing::Combine(::testing::Values(Op::read_some, Op::write_some_on_full_buffer,
                                         Op::accept_bi, Op::accept_uni, Op::open_bi_at_stream_limit,
                                         Op::endpoint_accept, Op::incoming_accept,
                                         Op::connecting_wait, Op::closed),
                       ::testing::Values(How::terminal, How::partial, How::total, How::or_timer)),
    [](const ::testing::TestParamInfo<std::tuple<Op, How>>& row) {
      // Gives names such as read_some_terminal. The first part is made a std::string because two
      // character pointers cannot be added.
      return std::string(name_of(std::get<0>(row.param))) + "_" + name_of(std::get<1>(row.param));
    });

}  // namespace
}  // namespace pelmor::quic::testing
