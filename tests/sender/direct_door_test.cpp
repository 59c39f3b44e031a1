/*
 * Runs the direct door's accept loop in this process and checks what WebTransport clients receive
 * and which lines the door writes. The DirectDoor fixture binds a server endpoint on a free port,
 * starts direct_accept_loop on a thread pool and feeds its output into a LineLog. Tests start
 * client coroutines on the same pool with spawn and block on their futures with get. Where a line
 * must not appear, they first wait for one that must. Teardown closes the endpoint, which ends the
 * loop, and joins the pool before the shared log is destroyed.
 */
#include "sender/direct_door.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "protocol/frame_codec.hpp"
#include "support/child_process.hpp"
#include "support/wt_test_client.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"

namespace pelmor::sender {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::WtCase;
using testing::WtTestClient;

constexpr auto kWait = 30s;

// The door's lines, caught for the test; waits are bounded.
class LineLog {
 public:
  // Both callbacks capture this and run on pool threads, so the log must outlive the accept loop
  // that holds them.
  DoorLines sinks() {
    return {[this](std::string_view line) { add(out_, line); },
            [this](std::string_view line) { add(err_, line); }};
  }
  bool wait_for(bool out, std::string_view text, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock and before the first sleep, so a line that came
    // earlier also counts. On timeout the result is false and nothing throws.
    return changed_.wait_for(lock, kWait,
                             [&] { return count_of(out ? out_ : err_, text) >= count; });
  }
  std::size_t count(bool out, std::string_view text) {
    std::lock_guard lock(mutex_);
    return count_of(out ? out_ : err_, text);
  }

 private:
  void add(std::vector<std::string>& lines, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines.emplace_back(line);
    changed_.notify_all();
  }
  // Counts the lines that contain the text, not its occurrences, so a line with two hits counts
  // once. Callers hold mutex_, because add may grow the vector on another thread.
  static std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

WtCase with_path(std::string path) {
  WtCase how;
  how.path = std::move(path);
  return how;
}

constexpr bool kOut = true;
constexpr bool kErr = false;

template <class T>
std::future<std::optional<T>> spawn(asio::thread_pool& pool, asio::awaitable<T> task) {
  // co_spawn passes a default-constructed result along with an exception, so wrapping T in an
  // optional admits types without a default constructor. The task is a capture of the lambda,
  // which co_spawn keeps alive until the coroutine has finished; mutable lets it be moved from.
  return asio::co_spawn(
      pool,
      [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(task);
      },
      asio::use_future);
}

template <class T>
T get(std::future<std::optional<T>>& future) {
  // After a timeout there is no T to return and the coroutine may still refer to the caller's
  // locals, so the whole process is aborted rather than just this test. An exception thrown in the
  // coroutine comes out of future.get().
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return std::move(*future.get());
}

class DirectDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transport::install_crypto_provider());
    auto identity = transport::self_signed(std::vector<std::string>{"localhost"});
    ASSERT_TRUE(identity);
    auto endpoint = transport::wt_server_endpoint(pool_.get_executor(),
                                                  {asio::ip::address_v4::any(), 0}, identity->chain,
                                                  identity->private_key_pkcs8, server_settings_);
    ASSERT_TRUE(endpoint) << endpoint.error().report();
    endpoint_ = *endpoint;
    port_ = endpoint_->local_endpoint().port();
    auto meta = std::make_shared<const protocol::StreamMeta>(
        protocol::StreamMeta{"door-test", "2026-12-20T10:00:00Z", "video only", 640, 480, 30});
    // The lambda captures nothing and takes everything as parameters: those are copied into the
    // coroutine frame, while captures would die with the temporary closure before the coroutine
    // first runs. It returns true so that loop_ has a value to check at teardown.
    loop_ = spawn(pool_,
                  [](DirectDoor* self, std::shared_ptr<quic::Endpoint> door,
                     std::shared_ptr<const protocol::StreamMeta> m) -> asio::awaitable<bool> {
                    co_await direct_accept_loop(std::move(door), std::move(m), {640, 480, 30, 90},
                                                self->log_.sinks());
                    co_return true;
                  }(this, endpoint_, meta));
    auto client = WtTestClient::create(pool_.get_executor(), client_settings_, identity->certhash);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    client_.reset();
    // Setup can fail before the endpoint exists, and then there is no loop to wait for. Otherwise
    // the endpoint has to be closed before get, because the accept loop runs until then and get
    // would time out and abort.
    if (endpoint_) {
      endpoint_->close();
      endpoint_.reset();
      EXPECT_TRUE(get(loop_));
    }
    // Viewer coroutines may outlast the accept loop and still write lines. Members are destroyed
    // in reverse order, log_ before pool_, so the pool must be idle by now.
    pool_.join();
  }

  asio::ip::udp::endpoint v4() const { return {asio::ip::address_v4::loopback(), port_}; }

  quic::TransportSettings server_settings_;
  quic::TransportSettings client_settings_;
  asio::thread_pool pool_{4};
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::uint16_t port_ = 0;
  std::future<std::optional<bool>> loop_;
  std::optional<WtTestClient> client_;
  LineLog log_;
};

// A viewer: session, one stream, the description and `pictures` pictures.
asio::awaitable<base::Result<testing::ViewerCapture>> watch(WtTestClient& client,
                                                            asio::ip::udp::endpoint door,
                                                            std::size_t pictures, WtCase how = {}) {
  auto session = co_await client.connect(door, std::move(how));
  if (!session) {
    co_return base::fail(session.error());
  }
  auto stream = co_await session->open_stream();
  if (!stream) {
    co_return base::fail(stream.error());
  }
  co_return co_await testing::read_viewer_stream(stream->recv, pictures);
}

TEST_F(DirectDoor, ServesTheDescriptionThenDecodablePicturesAndSeesTheViewerLeave) {
  auto seen = spawn(pool_, watch(*client_, v4(), 5, with_path("/any/path?q=1")));
  const auto capture = get(seen);
  ASSERT_TRUE(capture) << capture.error().report();
  const auto meta = nlohmann::json::parse(capture->meta_json);
  EXPECT_EQ(meta, nlohmann::json::parse(R"({"name":"door-test","started_at":"2026-12-20T10:00:00Z",
                                            "kind":"video only","width":640,"height":480,"fps":30})"));
  for (const auto& picture : capture->pictures) {
    EXPECT_TRUE(testing::decodes_as_jpeg(picture, 640, 480));
  }
  EXPECT_TRUE(log_.wait_for(kOut, "+ [direct] browser connected"));
  // The viewer's session is gone with `watch`: the next picture write fails.
  EXPECT_TRUE(log_.wait_for(kOut, "- [direct] browser disconnected"));
  EXPECT_EQ(log_.count(kErr, "[direct]"), 0u);
}

TEST_F(DirectDoor, ReachableOverIpv6Loopback) {
  // The fixture asked for the IPv4 any-address, yet the same port has to answer on ::1.
  auto v6_client =
      WtTestClient::create(pool_.get_executor(), {}, {}, {asio::ip::address_v6::loopback(), 0});
  if (!v6_client) {
    GTEST_SKIP() << "no IPv6 loopback: " << v6_client.error().message();
  }
  auto seen =
      spawn(pool_, watch(*v6_client, {asio::ip::address_v6::loopback(), port_}, 1, WtCase{}));
  const auto capture = get(seen);
  ASSERT_TRUE(capture) << capture.error().report();
  EXPECT_TRUE(log_.wait_for(kOut, "+ [direct] browser connected"));
}

TEST_F(DirectDoor, BadHandshakeIsAnAcceptFailureWithoutAPlusLine) {
  WtCase how;
  how.settings = {{0x08, 1}, {0xc671706a, 1}};  // no HTTP datagrams
  auto seen = spawn(pool_, client_->connect(v4(), how));
  EXPECT_FALSE(get(seen));
  // Waiting for the failure line first settles the attempt, so the count of zero below is not
  // merely taken too early.
  EXPECT_TRUE(log_.wait_for(kErr, "- [direct] accept failed: peer SETTINGS do not announce"));
  EXPECT_EQ(log_.count(kOut, "+ [direct]"), 0u);
}

// One session, two streams: the first carries the viewer stream, the second stays untaken.
asio::awaitable<std::string> two_streams(WtTestClient& client, asio::ip::udp::endpoint door) {
  auto session = co_await client.connect(door);
  if (!session) {
    co_return session.error().message();
  }
  auto first = co_await session->open_stream();
  auto second = co_await session->open_stream();
  if (!first || !second) {
    co_return std::string("could not open streams");
  }
  auto capture = co_await testing::read_viewer_stream(first->recv, 3);
  if (!capture) {
    co_return capture.error().message();
  }
  // The first stream goes on: one more frame arrives.
  auto more = co_await protocol::read_frame(first->recv);
  // Two levels are tested: the read may fail, or it may succeed and hold no frame.
  if (!more || !*more) {
    co_return std::string("the first stream stopped");
  }
  co_return std::string();
}

TEST_F(DirectDoor, OnlyTheFirstStreamOfASessionIsServed) {
  auto result = spawn(pool_, two_streams(*client_, v4()));
  EXPECT_EQ(get(result), "");
  EXPECT_EQ(log_.count(kOut, "+ [direct] browser connected"), 1u);
}

TEST_F(DirectDoor, TwoViewersGetTheirOwnTimecodeFromTheStart) {
  auto first_client = WtTestClient::create(pool_.get_executor());
  ASSERT_TRUE(first_client);
  auto a = spawn(pool_, watch(*first_client, v4(), 12, WtCase{}));
  const auto early = get(a);
  ASSERT_TRUE(early) << early.error().report();
  // This viewer starts only after the other has read its 12 pictures. A picture counter shared by
  // both would hand it picture 13 or later instead of the first.
  auto b = spawn(pool_, watch(*client_, v4(), 1, WtCase{}));
  const auto late = get(b);
  ASSERT_TRUE(late) << late.error().report();
  EXPECT_EQ(late->meta_json, early->meta_json);
  // The second stream starts at its own time zero and frame zero: its first picture is the
  // first one of the other stream, not a later one.
  EXPECT_EQ(late->pictures.front(), early->pictures.front());
  // Without this the equality above would also hold for a source whose pictures are all alike.
  EXPECT_NE(late->pictures.front(), early->pictures.back());
  EXPECT_TRUE(log_.wait_for(kOut, "+ [direct] browser connected", 2));
  EXPECT_TRUE(log_.wait_for(kOut, "- [direct] browser disconnected", 2));
}

TEST_F(DirectDoor, ForeignHttp3ClientIsAnAcceptFailure) {
  const char* gtlsclient = "/usr/bin/gtlsclient";
  if (access(gtlsclient, X_OK) != 0) {
    GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  }
  testing::ChildProcess client(
      gtlsclient, {gtlsclient, "--timeout=3s", "--handshake-timeout=5s", "-q", "127.0.0.1",
                   std::to_string(port_), "https://localhost/"});
  EXPECT_TRUE(log_.wait_for(kErr, "- [direct] accept failed: "));
  client.wait_exit(std::chrono::seconds(20));
  EXPECT_EQ(log_.count(kOut, "+ [direct]"), 0u);
}

// A ClientHello the door refuses in the handshake (it closes the attempt at once) is still
// reported on the door's failure line.
struct RefusedHello {
  const char* name;
  enum class Client { ours_other_alpn, gtlsclient_tls12_only } client;
};

class DirectDoorRefusedHello : public DirectDoor,
                               public ::testing::WithParamInterface<RefusedHello> {};

// Our own client offering only "hq-interop": the handshake fails, and so must the attempt.
asio::awaitable<base::Result<void>> connect_offering_other_alpn(asio::any_io_executor executor,
                                                                asio::ip::udp::endpoint door) {
  auto client = transport::client_endpoint(executor, {asio::ip::address_v4::loopback(), 0},
                                           {"hq-interop"}, {.insecure = true}, {});
  if (!client) {
    co_return base::fail(client.error());
  }
  auto connecting = (*client)->connect(door, "localhost");
  if (!connecting) {
    co_return base::fail(connecting.error());
  }
  auto connection = co_await connecting->wait();
  (*client)->close();
  // The result is turned round: a completed handshake is the error here, and a failed one returns
  // success.
  if (connection) {
    co_return base::fail("the handshake with another ALPN completed");
  }
  co_return base::Result<void>{};
}

TEST_P(DirectDoorRefusedHello, IsAnAcceptFailureWithoutAPlusLine) {
  // Declared outside the switch so that the child object lives on past its case, through the wait
  // for the door's line.
  std::optional<testing::ChildProcess> gtlsclient;
  switch (GetParam().client) {
    case RefusedHello::Client::ours_other_alpn: {
      auto refused = spawn(pool_, connect_offering_other_alpn(pool_.get_executor(), v4()));
      const auto outcome = get(refused);
      EXPECT_TRUE(outcome) << outcome.error().report();
      break;
    }
    case RefusedHello::Client::gtlsclient_tls12_only: {
      const char* program = "/usr/bin/gtlsclient";
      if (access(program, X_OK) != 0) {
        GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
      }
      // The priority string drops all TLS versions and adds back 1.2 alone. QUIC needs TLS 1.3, so
      // the door cannot accept this ClientHello.
      gtlsclient.emplace(program, std::vector<std::string>{
                                      program, "--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.2",
                                      "--timeout=3s", "--handshake-timeout=3s", "-q", "127.0.0.1",
                                      std::to_string(port_), "https://localhost/"});
      break;
    }
  }
  EXPECT_TRUE(log_.wait_for(kErr, "- [direct] accept failed: TLS handshake failed"));
  if (gtlsclient) {
    gtlsclient->wait_exit(std::chrono::seconds(20));
  }
  // The child has exited by now, so one line means that repeated packets of the same attempt were
  // not reported again.
  EXPECT_EQ(log_.count(kErr, "- [direct]"), 1u);
  EXPECT_EQ(log_.count(kOut, "+ [direct]"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectDoorRefusedHello,
    ::testing::Values(RefusedHello{"OtherAlpn", RefusedHello::Client::ours_other_alpn},
                      RefusedHello{"Tls12Only", RefusedHello::Client::gtlsclient_tls12_only}),
    [](const ::testing::TestParamInfo<RefusedHello>& param) {
      // The name becomes part of the test's name, where GoogleTest takes only letters, digits and
      // underscores and wants each to be unique.
      return std::string(param.param.name);
    });

class DirectDoorShortIdle : public DirectDoor {
 protected:
  void SetUp() override {
    // These must be set before the base SetUp, which hands them to the endpoints it creates. A
    // connection left silent for 1.5 s then times out, well inside the 30 s that the log waits.
    server_settings_.idle_timeout = 1500ms;
    server_settings_.keep_alive = std::chrono::nanoseconds::zero();
    client_settings_.keep_alive = std::chrono::nanoseconds::zero();
    DirectDoor::SetUp();
  }
};

// With keep-alive off on both sides, a session that never opens its stream idles out and is
// reported as having had no stream.
TEST_F(DirectDoorShortIdle, SessionWithoutStreamEndsAsNoStream) {
  auto held = spawn(pool_, client_->connect(v4()));
  // The session stays in scope to the end of the test; destroying it would end it from the
  // viewer's side before the idle timeout could.
  const auto session = get(held);  // held open and silent
  ASSERT_TRUE(session) << session.error().report();
  EXPECT_TRUE(log_.wait_for(kOut, "+ [direct] browser connected"));
  EXPECT_TRUE(log_.wait_for(kErr, "- [direct] no stream: "));
  EXPECT_EQ(log_.count(kOut, "- [direct]"), 0u);
}

}  // namespace
}  // namespace pelmor::sender
