/*
 * Drives a scripted QUIC peer as a chain of detached coroutines on one io_context thread. The
 * accept loop spawns one coroutine per connection; that one reads control messages and, after the
 * first, spawns the opener of viewer streams, which in turn spawns a reader or a holder for each
 * stream. They write what they see into one shared record under a mutex, and the test's thread
 * copies it or waits on it. A count of running coroutines lets stop() wait for them before the
 * thread is joined, and restart() is a stop() followed by a new listen(). The JPEG helpers at the
 * end judge the received pictures.
 */
#include "support/test_relay.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/frame_codec.hpp"
#include "protocol/messages.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/stream.hpp"
#include "quic/tls_context.hpp"
#include "transport/identity.hpp"

namespace pelmor::testing {

struct TestRelay::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Entries are only appended, so an index stays valid for the life of the relay while a reference
  // may not: growth can move the elements. Coroutines therefore carry indices and look the entry
  // up again under the lock.
  std::vector<Connection> connections;
  // stop_requests[c][v]: the test asked to stop viewer v of connection c.
  std::vector<std::vector<bool>> stop_requests;
  // Coroutines of this relay still running.
  std::size_t running = 0;

  // `change` runs with the mutex held, so it may also touch stop_requests and running, but must
  // not lock again or call update().
  template <class Change>
  void update(Change change) {
    {
      const std::lock_guard lock(mutex);
      change(connections);
    }
    changed.notify_all();
  }
};

namespace {

using Clock = TestRelay::Clock;

// Counts a coroutine as running for as long as the guard lives.
class Running {
 public:
  // Shares ownership of the state, so the count can still be lowered when a suspended coroutine is
  // destroyed together with its io_context.
  explicit Running(std::shared_ptr<TestRelay::Shared> shared) : shared_(std::move(shared)) {
    shared_->update([this](auto&) { ++shared_->running; });
  }
  // The notification that comes with this update is what wakes stop() when the count reaches zero.
  ~Running() {
    shared_->update([this](auto&) { --shared_->running; });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::shared_ptr<TestRelay::Shared> shared_;
};

struct DestroyTurboJpeg {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpeg = std::unique_ptr<void, DestroyTurboJpeg>;

// Throws rather than returning an error; listen() calls it only before its thread is started, so
// no running thread is left behind.
[[noreturn]] void fatal(const std::string& what) {
  throw std::runtime_error("test relay: " + what);
}

// A zero or negative delay returns without suspending. A cancelled wait also returns normally,
// because the error is redirected and dropped; this matters when the sleep loses the race in
// read_viewer().
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Reads the viewer's frames until the stream ends or the test asks to stop it; returns why it
// ended, "stop" for the test's request.
asio::awaitable<std::string> read_frames(quic::RecvStream& recv,
                                         std::shared_ptr<TestRelay::Shared> shared,
                                         std::size_t connection, std::size_t viewer) {
  auto meta = co_await protocol::read_frame(recv);
  // Two ways to fail: no value at all is a read error, while a value holding no frame means the
  // stream ended cleanly before its first frame.
  if (!meta || !*meta) {
    co_return meta ? "ended before metadata" : meta.error().message();
  }
  std::string meta_json(meta->value().begin(), meta->value().end());
  const auto parsed = nlohmann::json::parse(meta_json, nullptr, false);
  // No decoded picture has a negative size, so if the metadata is not JSON or lacks an unsigned
  // width or height, each later frame counts as bad.
  JpegSize expected{-1, -1};
  if (parsed.is_object() && parsed.contains("width") && parsed.contains("height") &&
      parsed["width"].is_number_unsigned() && parsed["height"].is_number_unsigned()) {
    expected = {parsed["width"].get<int>(), parsed["height"].get<int>()};
  }
  shared->update(
      [&](auto& all) { all[connection].viewers[viewer].meta_json = std::move(meta_json); });

  for (;;) {
    auto frame = co_await protocol::read_frame(recv);
    if (!frame) {
      co_return frame.error().message();
    }
    if (!*frame) {
      co_return "finished";
    }
    const auto size = jpeg_size(**frame);
    // Only the JPEG header is compared. With metadata of 640 by 480, a 640 by 480 header is good
    // even if the image data behind it is damaged.
    const bool good = size && size->width == expected.width && size->height == expected.height;
    bool stop = false;
    {
      const std::lock_guard lock(shared->mutex);
      auto& record = shared->connections[connection].viewers[viewer];
      if (good) {
        ++record.pictures;
      } else {
        ++record.bad_pictures;
      }
      record.picture_times.push_back(Clock::now());
      // Good and bad frames are both kept, so first_pictures[i] belongs to picture_times[i]. The
      // move comes last because the size check above needs the bytes.
      if (record.first_pictures.size() < TestRelay::kKeptPictures) {
        record.first_pictures.push_back(std::move(**frame));
      }
      // The request is looked at only here, after the frame has been recorded: a stop asked for
      // while no frames arrive waits for the next one, and that frame still counts.
      stop = shared->stop_requests[connection][viewer];
    }
    shared->changed.notify_all();
    if (stop) {
      co_return "stop";
    }
  }
}

asio::awaitable<void> read_viewer(quic::BiStream stream, std::shared_ptr<TestRelay::Shared> shared,
                                  std::size_t connection, std::size_t viewer,
                                  std::optional<std::chrono::milliseconds> stop_after,
                                  TestRelay::StopHow how) {
  using namespace asio::experimental::awaitable_operators;
  const Running running(shared);
  std::string ended;
  if (stop_after) {
    // Whichever comes first: the stream's end, or the scripted stop (the read is cancelled).
    auto first =
        co_await (read_frames(stream.recv, shared, connection, viewer) || sleep_for(*stop_after));
    ended = first.index() == 0 ? std::get<0>(std::move(first)) : "stop";
  } else {
    ended = co_await read_frames(stream.recv, shared, connection, viewer);
  }
  if (ended == "stop") {
    // The two conditions exclude rather than select, so stop_and_reset passes both and sends both
    // signals, in this order.
    if (how != TestRelay::StopHow::reset_only) {
      static_cast<void>(co_await stream.recv.stop(1));
    }
    if (how != TestRelay::StopHow::stop_only) {
      static_cast<void>(co_await stream.send.reset(1));
    }
    // Taken before the draining below, so with reset_only it marks when the relay reset its half,
    // not when the sender finished.
    shared->update([&](auto& all) { all[connection].viewers[viewer].stopped_at = Clock::now(); });
    if (how == TestRelay::StopHow::reset_only) {
      // Reading goes on until the sender ends the stream.
      std::vector<std::uint8_t> sink(64 * 1024);
      // Raw bytes are discarded instead of read as frames, since a cancelled read may have left
      // off inside one. Nothing read here reaches the picture counts.
      for (;;) {
        const auto got = co_await stream.recv.read_some(sink);
        if (!got || *got == 0) {
          break;
        }
      }
    }
    ended = "stopped";
  }
  // Written last, so a test that waits for `ended` also finds the final counts and stopped_at.
  shared->update([&](auto& all) { all[connection].viewers[viewer].ended = std::move(ended); });
}

// Keeps a viewer stream open and unread until the connection ends.
asio::awaitable<void> hold_viewer([[maybe_unused]] quic::BiStream stream,
                                  quic::Connection connection,
                                  std::shared_ptr<TestRelay::Shared> shared) {
  const Running running(shared);
  // The suspended coroutine owns `stream`, which is what keeps it open until this wait returns.
  static_cast<void>(co_await connection.closed());
}

asio::awaitable<void> open_viewers(quic::Connection connection,
                                   std::shared_ptr<TestRelay::Shared> shared, std::size_t index,
                                   TestRelay::Script script) {
  const Running running(shared);
  const auto executor = co_await asio::this_coro::executor;
  // Each connection seeds its own generator and draws once per viewer in opening order, so the
  // n-th viewer gets the same delay on every connection that uses the same script.
  std::mt19937 random(script.stop_seed);
  for (std::size_t i = 0; i < script.viewers; ++i) {
    if (i > 0) {
      co_await sleep_for(script.viewer_spacing);
    }
    auto stream = co_await connection.open_bi();
    if (!stream) {
      co_return;
    }
    // The sender learns of a stream only when something arrives on it.
    const auto watch = bytes_of("watch");
    const auto sent = co_await stream->send.write(watch);
    // A stream whose first write fails is never recorded, so it takes no viewer index.
    if (!sent) {
      co_return;
    }
    std::size_t viewer = 0;
    // The record and its stop flag are added under one lock, which keeps both lists the same
    // length; stop_viewer() checks its bounds against the flags alone.
    shared->update([&](auto& all) {
      viewer = all[index].viewers.size();
      all[index].viewers.push_back(TestRelay::Viewer{.opened = Clock::now()});
      shared->stop_requests[index].push_back(false);
    });
    // An unread viewer has its opening time recorded but never gets metadata, pictures or an
    // `ended` reason, and no coroutine looks at its stop flag.
    if (!script.read_viewers) {
      asio::co_spawn(executor, hold_viewer(std::move(*stream), connection, shared), asio::detached);
      continue;
    }
    std::optional<std::chrono::milliseconds> stop_after;
    if (script.stop_at_random) {
      // Both ends are included: a stop_within of 200 ms gives delays from 0 to 200 ms.
      std::uniform_int_distribution<long> pick(0, script.stop_within.count());
      stop_after = std::chrono::milliseconds(pick(random));
    }
    asio::co_spawn(
        executor,
        read_viewer(std::move(*stream), shared, index, viewer, stop_after, script.stop_how),
        asio::detached);
  }
}

asio::awaitable<void> serve_connection(quic::Incoming incoming,
                                       std::shared_ptr<TestRelay::Shared> shared,
                                       std::vector<TestRelay::Script> scripts) {
  const Running running(shared);
  auto connection = co_await incoming.accept();
  if (!connection) {
    co_return;
  }
  std::size_t index = 0;
  shared->update([&](auto& all) {
    // The index is given once the handshake is done, so connections are numbered in the order they
    // complete, not in the order they arrive.
    index = all.size();
    all.push_back(TestRelay::Connection{.accepted = Clock::now()});
    shared->stop_requests.emplace_back();
  });
  // With two scripts, connections 0, 1 and 2 use scripts 0, 1 and 1. The list must not be empty,
  // or the subtraction would wrap; the constructor sees to that.
  const auto script = scripts[std::min(index, scripts.size() - 1)];
  auto end_control = [&](std::string why) {
    shared->update([&](auto& all) { all[index].control_ended = std::move(why); });
  };

  auto control = co_await connection->accept_bi();
  if (!control) {
    end_control(control.error().message());
    co_return;
  }
  bool greeted = false;
  std::size_t pings = 0;
  const protocol::UplinkMsg pong = protocol::Pong{};
  for (;;) {
    auto message = co_await protocol::read_json(control->recv);
    if (!message) {
      end_control(message.error().message());
      co_return;
    }
    // Has to be worked out before the message is moved into the record below.
    const bool is_ping = std::holds_alternative<protocol::Ping>(*message);
    shared->update([&](auto& all) {
      all[index].control.push_back({.message = std::move(*message), .at = Clock::now()});
    });
    // The first message counts as the hello whatever its type, so a ping sent first is recorded
    // but not answered as a ping.
    if (!greeted) {
      greeted = true;
      if (script.pong_after_hello) {
        static_cast<void>(co_await protocol::write_json(control->send, pong));
      }
      asio::co_spawn(co_await asio::this_coro::executor,
                     open_viewers(*connection, shared, index, script), asio::detached);
      continue;
    }
    if (!is_ping) {
      continue;
    }
    // With pongs_first at 2 and a silent reply, pings 1 and 2 get a pong and ping 3 onwards gets
    // nothing.
    const auto reply = pings++ < script.pongs_first ? TestRelay::Reply::pong : script.reply;
    switch (reply) {
      case TestRelay::Reply::pong: {
        // The delay holds up this loop, so further control messages are not read or time-stamped
        // until the pong has been written.
        co_await sleep_for(script.reply_delay);
        const auto answered = co_await protocol::write_json(control->send, pong);
        if (answered) {
          shared->update([&](auto& all) { all[index].replies.push_back(Clock::now()); });
        }
        break;
      }
      case TestRelay::Reply::silent:
        break;
      case TestRelay::Reply::not_json: {
        const auto garbage = bytes_of("this is not json");
        static_cast<void>(co_await protocol::write_frame(control->send, garbage));
        shared->update([&](auto& all) { all[index].replies.push_back(Clock::now()); });
        break;
      }
      case TestRelay::Reply::finish:
        // Only the sending half ends; the loop goes on reading and recording what the peer sends.
        static_cast<void>(co_await control->send.finish());
        break;
      case TestRelay::Reply::close:
        connection->close(0, "test relay closes");
        end_control("closed by the relay");
        co_return;
    }
  }
}

asio::awaitable<void> accept_connections(std::shared_ptr<quic::Endpoint> endpoint,
                                         std::shared_ptr<TestRelay::Shared> shared,
                                         std::vector<TestRelay::Script> scripts) {
  const Running running(shared);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) {
      co_return;
    }
    asio::co_spawn(executor, serve_connection(std::move(*incoming), shared, scripts),
                   asio::detached);
  }
}

}  // namespace

TestRelay::TestRelay(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (options_.scripts.empty()) {
    options_.scripts.emplace_back();
  }
  listen(options_.port);
}

TestRelay::~TestRelay() {
  stop();
}

void TestRelay::listen(std::uint16_t port) {
  const std::vector<std::string> names{"localhost", "127.0.0.1"};
  auto identity = transport::self_signed(names);
  if (!identity) {
    fatal(identity.error().report());
  }
  auto tls =
      quic::ServerTlsContext::create(identity->chain, identity->private_key_pkcs8, options_.alpn);
  if (!tls) {
    fatal(tls.error().report());
  }
  io_ = std::make_unique<asio::io_context>();
  auto endpoint = quic::Endpoint::server(
      io_->get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port),
      std::move(*tls), options_.settings);
  if (!endpoint) {
    fatal(endpoint.error().report());
  }
  endpoint_ = std::move(*endpoint);
  // Read back from the socket because the requested port may be 0; restart() relies on the real
  // number.
  port_ = endpoint_->local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(*io_, accept_connections(endpoint_, shared_, options_.scripts), asio::detached);
  // A thread cannot be joined with a time limit, so this promise tells stop() that run() has
  // returned.
  auto finished = std::make_shared<std::promise<void>>();
  io_finished_ = finished->get_future();
  thread_ = std::thread([io = io_.get(), finished] {
    io->run();
    finished->set_value();
  });
}

void TestRelay::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!io_) {
    return;
  }
  // Closes the endpoint on the relay's own thread, where its coroutines use it. The handler holds
  // its own reference, so the reset below does not pull the endpoint away from it.
  asio::post(*io_, [endpoint = endpoint_] { endpoint->close(); });
  endpoint_.reset();
  // Closing fails every pending operation; give the coroutines a moment to wind
  // down.
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, std::chrono::seconds(5),
                              [this] { return shared_->running == 0; });
  }
  // Closed connections still drain for a few probe time-outs and release the endpoint (and
  // with it the socket) only when that is done: let the loop run out of work, so a restart can
  // bind the same port, and stop it only if it does not.
  if (io_finished_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    io_->stop();
  }
  thread_.join();
  // Only after the join, as the thread works on a raw pointer to this context. Coroutines still
  // suspended are destroyed here and lower the count, which needs the mutex to be free.
  io_.reset();
}

// The shared records survive, so numbering goes on: after one connection before the restart, the
// next is number 1 and takes the second script if there is one.
void TestRelay::restart() {
  stop();
  listen(port_);
}

void TestRelay::stop_viewer(std::size_t connection, std::size_t viewer) {
  const std::lock_guard lock(shared_->mutex);
  if (connection < shared_->stop_requests.size() &&
      viewer < shared_->stop_requests[connection].size()) {
    shared_->stop_requests[connection][viewer] = true;
  }
}

std::vector<TestRelay::Connection> TestRelay::connections() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

// `done` is called with the mutex held, before the first wait and after each wake-up. It must look
// only at its argument: calling connections() or stop_viewer() from it would lock the same mutex
// twice.
bool TestRelay::wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return done(shared_->connections); });
}

std::optional<JpegSize> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  const TurboJpeg handle(tjInitDecompress());
  if (!handle) {
    return std::nullopt;
  }
  JpegSize size;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                          &size.width, &size.height, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::vector<std::uint8_t>> decode_jpeg_rgb(const std::vector<std::uint8_t>& jpeg) {
  const auto size = jpeg_size(jpeg);
  if (!size) {
    return std::nullopt;
  }
  const TurboJpeg handle(tjInitDecompress());
  if (!handle) {
    return std::nullopt;
  }
  // Widened before multiplying, so large dimensions do not overflow int. An image of 4 by 2 pixels
  // takes 24 bytes.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size->width) *
                                static_cast<std::size_t>(size->height) * 3);
  // A pitch of 0 means rows without padding, width times 3 bytes each, which is the layout the
  // buffer was sized for.
  if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(),
                    size->width, 0, size->height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return rgb;
}

}  // namespace pelmor::testing
