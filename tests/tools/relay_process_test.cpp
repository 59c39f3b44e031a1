// pelmor-relay as a user runs it: the built relay with real senders on its uplink port, and a
// WebTransport client on its door in the browser's place.
#include <gmock/gmock.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "support/child_process.hpp"
#include "support/wt_test_client.hpp"
#include "transport/identity.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;
using ::testing::HasSubstr;

// Quick reconnects and pings on the senders, so that relay restarts and deaths show fast.
const std::string kQuickUplink = "PELMOR_TEST_UPLINK_TIMINGS_MS=300,200,1000";

// One running relay with what its clients need to reach it. The ports are kept so that a restart
// can take the same ones.
struct Relay {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t uplink_port = 0;
  std::uint16_t wt_port = 0;
  std::string certhash;
};

// Returns once the relay has printed its certhash, which viewers pin. If that line does not come
// within 20 seconds, the test is marked as failed but goes on with an empty certhash. The `extra`
// arguments go behind the port options.
Relay start_relay(std::uint16_t uplink_port, std::uint16_t wt_port,
                  std::vector<std::string> env = {}, std::vector<std::string> extra = {}) {
  Relay relay{.uplink_port = uplink_port, .wt_port = wt_port};
  std::vector<std::string> args{RELAY_EXE, "--uplink-port", std::to_string(uplink_port),
                                "--wt-port", std::to_string(wt_port)};
  args.insert(args.end(), extra.begin(), extra.end());
  relay.process = std::make_unique<ChildProcess>(RELAY_EXE, std::move(args),
                                                 ChildProcess::Options{.env = std::move(env)});
  const auto hash = relay.process->wait_for_text(Stream::out, "  certhash: ", 20s);
  EXPECT_TRUE(hash) << "the relay printed no certhash";
  if (hash) {
    // Keeps what follows the first colon and space: in "  certhash: abc" the colon is at index 10,
    // so the hash starts at 12.
    relay.certhash = hash->substr(hash->find(": ") + 2);
  }
  return relay;
}

Relay start_relay(std::vector<std::string> env = {}) {
  return start_relay(free_udp_port(), free_udp_port(), std::move(env));
}

// Starts a sender that has the relay as its only road (--no-direct) and returns without waiting
// for its uplink. Callers wait with listed() before a viewer asks for the name, since the relay
// refuses a name it does not know yet.
std::unique_ptr<ChildProcess> start_sender(const Relay& relay, const std::string& name, int width,
                                           int height, std::string timings = kQuickUplink) {
  return std::make_unique<ChildProcess>(
      PELMOR_EXE,
      std::vector<std::string>{PELMOR_EXE, "--no-direct", "--name", name, "--relay-host",
                               "127.0.0.1", "--relay-uplink-port",
                               std::to_string(relay.uplink_port), "--relay-insecure", "--width",
                               std::to_string(width), "--height", std::to_string(height)},
      ChildProcess::Options{.env = {std::move(timings)}});
}

// `times` counts matching lines over the whole output of this relay process, not uplinks that are
// open now. A second sender with the same name therefore needs 2, while a restarted relay is a new
// process and starts again at 1.
bool listed(const Relay& relay, const std::string& name, std::size_t times = 1) {
  return relay.process->wait_for_count(Stream::out, "+ [uplink] " + name + " from", times, 30s);
}

// The browser's side, on an event loop of its own.
class Viewers {
 public:
  // The work guard keeps run() from returning while no task is queued, as between two calls of a
  // test.
  Viewers() : work_(asio::make_work_guard(io_)) {
    // The promise is set when run() has returned. The destructor can wait on its future with a
    // time limit, which std::thread::join() does not offer.
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    thread_ = std::thread([this, finished] {
      io_.run();
      finished->set_value();
    });
  }
  ~Viewers() {
    sessions_.clear();
    // Closing the endpoints ends every connection and the waits on them; the loop then runs
    // out of work once the closed connections have drained.
    asio::post(io_, [this] {
      for (const auto& client : clients_) {
        client->endpoint()->close();
      }
    });
    // The guard goes only after the close is queued. Released earlier, an idle loop could return
    // from run() and the queued close would not be carried out.
    work_.reset();
    // If a connection does not drain within 20 seconds, the loop is stopped by force, so that
    // join() cannot hang the test run.
    if (finished_.wait_for(20s) != std::future_status::ready) {
      io_.stop();
    }
    thread_.join();
  }
  Viewers(const Viewers&) = delete;
  Viewers& operator=(const Viewers&) = delete;

  // Blocks the calling test thread until the loop has finished the task, then returns its result
  // or rethrows its exception. It must not be called from the loop's thread, which would then wait
  // for itself until the limit.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the client task did not end in time");
    }
    return future.get();
  }

  // A session for `path` on the relay's door, with its certificate pinned.
  base::Result<WtClientSession> connect(const Relay& relay, const std::string& path) {
    auto client = WtTestClient::create(io_.get_executor(), {}, relay.certhash);
    if (!client) {
      return base::fail(client.error());
    }
    // The client is stored before it connects, so that it outlives the session made from it and
    // the destructor can close its endpoint. Holding it by pointer keeps its address the same when
    // the vector grows.
    clients_.push_back(std::make_unique<WtTestClient>(std::move(*client)));
    WtCase how;
    how.path = path;
    const asio::ip::udp::endpoint door(asio::ip::address_v4::loopback(), relay.wt_port);
    // A refusal by HTTP status is still a successful result here: a path the relay does not serve
    // gives a session whose :status header is 404. An error means that no answer came at all.
    return run(clients_.back()->connect(door, how));
  }

  // A stream in `session` and what came on it: the description and `pictures` pictures.
  struct Watched {
    // Held so that the stream stays open after the capture. A test reads on from it, or resets it
    // to play a viewer who leaves.
    std::unique_ptr<quic::BiStream> stream;
    ViewerCapture capture;
  };
  base::Result<Watched> watch(WtClientSession& session, std::size_t pictures) {
    // The coroutine reaches `session` and `pictures` through the closure, a temporary that lives
    // until this full expression ends. That works because run() blocks inside the same expression
    // while the task is under way.
    return run([&]() -> asio::awaitable<base::Result<Watched>> {
      auto stream = co_await session.open_stream();
      if (!stream) {
        co_return base::fail(stream.error());
      }
      // The stream moves to the heap before the first read, so that handing it out in Watched
      // moves only the pointer and not the stream.
      auto held = std::make_unique<quic::BiStream>(std::move(*stream));
      auto capture = co_await read_viewer_stream(held->recv, pictures);
      if (!capture) {
        co_return base::fail(capture.error());
      }
      co_return Watched{std::move(held), std::move(*capture)};
    }());
  }

  // Reads the stream on until it ends: "finished" for a clean end, else the error.
  std::string read_to_end(quic::BiStream& stream) {
    return run([&]() -> asio::awaitable<std::string> {
      for (;;) {
        auto frame = co_await protocol::read_frame(stream.recv);
        if (!frame) {
          co_return frame.error().message();
        }
        // A result can be good and still hold no frame, which marks the clean end. A frame that
        // did arrive is dropped, and the loop reads the next one.
        if (!*frame) {
          co_return std::string("finished");
        }
      }
    }());
  }

  void keep(WtClientSession session) { sessions_.push_back(std::move(session)); }

 private:
  // The context is declared first and so destroyed last, after the sessions and clients whose work
  // ran on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<WtTestClient>> clients_;
  std::vector<WtClientSession> sessions_;
  std::future<void> finished_;
  std::thread thread_;
};

// The picture size also serves as the sender's mark. Tests with two senders give them 96x64 and
// 128x96, so a stream from the wrong one fails here even where both carry the same name.
void expect_stream_of(const ViewerCapture& capture, const std::string& name, int width,
                      int height) {
  const auto meta = nlohmann::json::parse(capture.meta_json);
  EXPECT_EQ(meta["name"], name);
  EXPECT_EQ(meta["kind"], "video only");
  EXPECT_EQ(meta["width"], width);
  EXPECT_EQ(meta["height"], height);
  for (const auto& picture : capture.pictures) {
    EXPECT_TRUE(decodes_as_jpeg(picture, width, height));
  }
}

TEST(RelayProcess, HelpSaysWhatTheToolIsFor) {
  const auto done = run_to_end(RELAY_EXE, {RELAY_EXE, "--help"}, 30s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(*done.status, 0);
  std::string text;
  for (const auto& line : done.out) {
    text += line + "\n";
  }
  EXPECT_THAT(text, HasSubstr("for trying the relay road and for testing, not a production relay"));
  EXPECT_THAT(text, HasSubstr("--relay-insecure"));
}

// PEM text of DER bytes.
std::string pem(const char* label, const std::vector<std::uint8_t>& der) {
  // GnuTLS declares the input pointer as non-const but only reads from it, hence the cast.
  const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                          static_cast<unsigned int>(der.size())};
  gnutls_datum_t out{};
  // On success GnuTLS allocates out.data, which must go back through gnutls_free once the text is
  // copied. A failure gives an empty string.
  if (gnutls_pem_base64_encode2(label, &in, &out) != 0) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

TEST(RelayProcess, AGivenCertificateIsServedAndPinnedByItsHash) {
  const std::vector<std::string> names{"localhost"};
  // The identity is made in the test, so its certhash is known independently of what the relay
  // prints later.
  const auto identity = transport::self_signed(names);
  ASSERT_TRUE(identity);
  const auto dir =
      std::filesystem::temp_directory_path() / ("relay-cert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // Each temporary ofstream closes at the end of its statement, so both files are complete on disk
  // before the relay is started to read them.
  std::ofstream(cert) << pem("CERTIFICATE", identity->chain.front());
  std::ofstream(key) << pem("PRIVATE KEY", identity->private_key_pkcs8);

  auto relay = start_relay(free_udp_port(), free_udp_port(), {}, {"--cert", cert, "--key", key});
  EXPECT_EQ(relay.certhash, identity->certhash);
  auto sender = start_sender(relay, "cam-1", 96, 64);
  ASSERT_TRUE(listed(relay, "cam-1"));
  Viewers viewers;
  auto session = viewers.connect(relay, "/cam-1");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->header(":status"), "200");

  // A key that is no key ends the start with the report.
  const auto bad = run_to_end(RELAY_EXE, {RELAY_EXE, "--cert", cert, "--key", cert}, 30s);
  ASSERT_TRUE(bad.status);
  EXPECT_EQ(*bad.status, 1);
  ASSERT_FALSE(bad.err.empty());
  EXPECT_EQ(bad.err.front(), "Error: loading --cert and --key");
  std::filesystem::remove_all(dir);
}

TEST(RelayProcess, AViewerWatchesASenderThroughTheRelayAndLeavingEndsItsStreamOnTheSender) {
  auto relay = start_relay();
  auto sender = start_sender(relay, "cam-1", 96, 64);
  ASSERT_TRUE(listed(relay, "cam-1"));

  Viewers viewers;
  auto session = viewers.connect(relay, "/cam-1");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->header(":status"), "200");
  auto watched = viewers.watch(*session, 10);
  ASSERT_TRUE(watched) << watched.error().message();
  expect_stream_of(watched->capture, "cam-1", 96, 64);
  // The viewer's port is chosen by the system, so the line is matched by its beginning and its
  // end, with the port left open between them.
  EXPECT_TRUE(relay.process->wait_for_line(
      Stream::out,
      [](const std::string& l) {
        return l.starts_with("+ [viewer] 127.0.0.1:") && l.ends_with(" watching cam-1");
      },
      10s));
  EXPECT_TRUE(sender->wait_for_text(Stream::out, "+ [relay ] viewer via relay", 10s));

  // The browser goes: the relay ends its side on the uplink, and the sender's pump stops.
  watched->stream.reset();
  // Overwriting the result with an error destroys the session it held. The stream was dropped just
  // before, so nothing of the viewer remains.
  session = base::fail("closed");
  EXPECT_TRUE(relay.process->wait_for_text(Stream::out, "watching cam-1 ended: browser gone", 40s));
  EXPECT_TRUE(sender->wait_for_text(Stream::out, "- [relay ] relay viewer disconnected", 40s));
  // A viewer who simply leaves is normal business: it belongs in the relay's standard output and
  // must put nothing on its error stream.
  EXPECT_TRUE(relay.process->lines(Stream::err).empty());
}

TEST(RelayProcess, SourcesAreToldApartByNameAndAnUnknownNameIsRefused) {
  auto relay = start_relay();
  auto first = start_sender(relay, "cam-1", 96, 64);
  auto second = start_sender(relay, "cam 2", 128, 96);
  ASSERT_TRUE(listed(relay, "cam-1"));
  ASSERT_TRUE(listed(relay, "cam 2"));

  Viewers viewers;
  auto to_first = viewers.connect(relay, "/cam-1");
  // The escape is %20 followed by the digit 2, so the path decodes to "cam 2". The query behind
  // the question mark is not part of the name.
  auto to_second = viewers.connect(relay, "/cam%202?from=test");
  ASSERT_TRUE(to_first && to_second);
  auto one = viewers.watch(*to_first, 5);
  auto two = viewers.watch(*to_second, 5);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(two) << two.error().message();
  expect_stream_of(one->capture, "cam-1", 96, 64);
  expect_stream_of(two->capture, "cam 2", 128, 96);

  // One path for each kind of refusal: a name that no sender has, no name at all, and a known name
  // with a second segment behind it.
  for (const std::string path : {"/cam-3", "/", "/cam-1/x"}) {
    auto refused = viewers.connect(relay, path);
    ASSERT_TRUE(refused) << path << ": " << refused.error().message();
    EXPECT_EQ(refused->header(":status"), "404") << path;
    EXPECT_TRUE(relay.process->wait_for_text(Stream::err, "refused " + path, 10s)) << path;
  }
  // One second is enough, because the loop has already seen the refusal of /cam-3; this checks the
  // reason given with it.
  EXPECT_TRUE(
      relay.process->wait_for_text(Stream::err, "refused /cam-3: no source named \"cam-3\"", 1s));
}

TEST(RelayProcess, ASenderThatGoesAwayEndsItsViewers) {
  // The shortened silence limit lets the relay give up on the dead sender after 1.5 seconds. The
  // same number comes back in the message checked below.
  auto relay = start_relay({"PELMOR_TEST_RELAY_SILENCE_MS=1500"});
  auto sender = start_sender(relay, "cam-1", 96, 64);
  ASSERT_TRUE(listed(relay, "cam-1"));
  Viewers viewers;
  auto session = viewers.connect(relay, "/cam-1");
  ASSERT_TRUE(session);
  auto watched = viewers.watch(*session, 3);
  ASSERT_TRUE(watched) << watched.error().message();

  // Killed, the sender says nothing more: the relay notices the silence.
  sender->kill(9);
  // The viewer must see an orderly end and not a reset, although its sender died without one.
  // Frames still on their way are read and dropped first.
  EXPECT_EQ(viewers.read_to_end(watched->stream.operator*()), "finished");
  EXPECT_TRUE(relay.process->wait_for_text(Stream::out, "- [uplink] cam-1 from", 10s));
  EXPECT_TRUE(relay.process->wait_for_text(Stream::out, "ended: nothing heard for 1500ms", 1s));
  EXPECT_TRUE(relay.process->wait_for_text(Stream::out, "watching cam-1 ended: sender gone", 10s));

  // Gone from the table as well.
  auto later = viewers.connect(relay, "/cam-1");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->header(":status"), "404");
}

TEST(RelayProcess, ASenderReconnectsAfterARelayRestart) {
  auto relay = start_relay();
  auto sender = start_sender(relay, "cam-1", 96, 64);
  ASSERT_TRUE(listed(relay, "cam-1"));

  // The sender keeps the uplink port it was started with, so the second relay has to listen on the
  // same one to be found again.
  const auto uplink_port = relay.uplink_port;
  const auto wt_port = relay.wt_port;
  relay.process->kill(9);
  // The new relay can bind the ports only when the old process is gone and has released them.
  ASSERT_TRUE(relay.process->wait_exit(20s));
  EXPECT_TRUE(sender->wait_for_text(Stream::err, "[relay] uplink ended:", 20s));
  relay = start_relay(uplink_port, wt_port);
  ASSERT_TRUE(listed(relay, "cam-1"));
  // The sender is still the same process, so its output holds the first connect as well; the
  // second such line proves the reconnect.
  EXPECT_TRUE(
      sender->wait_for_count(Stream::out, "  [relay ] uplink connected -> 127.0.0.1:", 2, 10s));

  Viewers viewers;
  auto session = viewers.connect(relay, "/cam-1");
  ASSERT_TRUE(session);
  auto watched = viewers.watch(*session, 3);
  ASSERT_TRUE(watched) << watched.error().message();
  expect_stream_of(watched->capture, "cam-1", 96, 64);
}

TEST(RelayProcess, ANewerUplinkWithTheSameNameReplacesTheOlder) {
  auto relay = start_relay();
  // The first sender waits long before it reconnects, so the two do not take turns.
  auto older =
      start_sender(relay, "cam-1", 96, 64, "PELMOR_TEST_UPLINK_TIMINGS_MS=600000,200,1000");
  ASSERT_TRUE(listed(relay, "cam-1"));
  auto newer = start_sender(relay, "cam-1", 128, 96);
  ASSERT_TRUE(listed(relay, "cam-1", 2));
  EXPECT_TRUE(relay.process->wait_for_text(Stream::out, "ended: replaced by a newer uplink", 10s));
  EXPECT_TRUE(older->wait_for_text(Stream::err, "[relay] uplink ended:", 10s));

  Viewers viewers;
  auto session = viewers.connect(relay, "/cam-1");
  ASSERT_TRUE(session);
  auto watched = viewers.watch(*session, 3);
  ASSERT_TRUE(watched) << watched.error().message();
  // Both senders are called cam-1, so only the 128x96 size shows that the viewer got the newer
  // one.
  expect_stream_of(watched->capture, "cam-1", 128, 96);
}

}  // namespace
}  // namespace pelmor::testing
