#include "relay/viewer_side.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "quic/stream.hpp"
#include "relay/byte_pipe.hpp"
#include "relay/rethrow.hpp"
#include "relay/source_path.hpp"
#include "relay/uplink_side.hpp"
#include "relay/within.hpp"
#include "transport/wt_accept.hpp"

namespace pelmor::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

// The code a stream half is reset or stopped with when the other side of the viewer is gone.
constexpr std::uint64_t kOtherSideGone = 0x0;

// A zero-length frame: the sender learns of a stream only when bytes arrive on it, and it
// reads nothing of what the relay writes there.
constexpr std::array<std::uint8_t, 4> kStreamOpener{0, 0, 0, 0};

// Waits until the browser closes the connection, at most `limit`.
asio::awaitable<void> linger(const quic::Connection& connection, std::chrono::milliseconds limit) {
  quic::Connection held = connection;
  static_cast<void>(co_await within(held.closed(), limit));
}

// Waits until cancelled.
asio::awaitable<CopyEnd> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return CopyEnd{};
}

// Browser to sender: copied until the browser finishes its half, which then finishes the
// uplink's half; a clean finish ends nothing else, so the other direction goes on.
asio::awaitable<CopyEnd> upward(quic::BiStream& browser, quic::BiStream& uplink) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  auto end = co_await copy_stream(browser.recv, uplink.send, buffer);
  if (end.kind != CopyEnd::Kind::finished) {
    co_return end;
  }
  static_cast<void>(co_await uplink.send.finish());
  co_return co_await forever();
}

asio::awaitable<CopyEnd> downward(quic::BiStream& uplink, quic::BiStream& browser) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  co_return co_await copy_stream(uplink.recv, browser.send, buffer);
}

// Which side a copy's end came from, for the "-" line and the clean-up.
enum class Gone { sender, browser };

struct ViewerEnd {
  Gone gone = Gone::sender;
  std::string why;
};

ViewerEnd describe(const CopyEnd& end, bool from_sender) {
  const std::string error = end.error ? end.error->message() : std::string();
  switch (end.kind) {
    case CopyEnd::Kind::finished:
      return {from_sender ? Gone::sender : Gone::browser,
              from_sender ? "the sender finished the stream" : "the browser finished"};
    case CopyEnd::Kind::read_failed:
      return {from_sender ? Gone::sender : Gone::browser,
              fmt::format("{} gone: {}", from_sender ? "sender" : "browser", error)};
    case CopyEnd::Kind::write_failed:
      return {from_sender ? Gone::browser : Gone::sender,
              fmt::format("{} gone: {}", from_sender ? "browser" : "sender", error)};
  }
  return {};
}

// Copies both ways until one side ends, then tells the other side in the way it understands:
// a browser gets the end of its stream (after every byte already copied), a sender a stopped
// stream, whose next write fails.
asio::awaitable<std::string> relay_viewer(quic::BiStream browser, quic::BiStream uplink,
                                          const quic::Connection& browser_connection,
                                          const ViewerLimits& limits) {
  auto first = co_await (downward(uplink, browser) || upward(browser, uplink));
  const bool from_sender = first.index() == 0;
  const auto end = describe(from_sender ? std::get<0>(first) : std::get<1>(first), from_sender);
  if (end.gone == Gone::sender) {
    static_cast<void>(co_await browser.send.finish());
    co_await linger(browser_connection, limits.linger);
  } else {
    static_cast<void>(co_await uplink.send.reset(kOtherSideGone));
    static_cast<void>(co_await uplink.recv.stop(kOtherSideGone));
  }
  co_return end.why;
}

asio::awaitable<void> serve_viewer(quic::Incoming incoming, std::shared_ptr<SourceTable> sources,
                                   ViewerLimits limits) {
  const std::string peer = address_text(incoming.remote_endpoint());
  auto pending = co_await transport::wt_accept(std::move(incoming));
  if (!pending) {
    base::print_err(
        fmt::format("- [viewer] {} accept failed: {}", peer, pending.error().message()));
    co_return;
  }
  const quic::Connection connection = pending->connection();
  const std::string path = pending->request().path;
  const auto name = source_name_of_path(path);
  const auto uplink = name ? sources->find(*name) : std::nullopt;
  if (!uplink) {
    base::print_err(fmt::format("- [viewer] {} refused {}: {}", peer, path,
                                name ? fmt::format("no source named \"{}\"", *name)
                                     : std::string("the path names no source")));
    const auto refused = co_await pending->refuse("404");
    if (refused) {
      co_await linger(connection, limits.linger);
    }
    co_return;
  }
  auto session = co_await pending->accept();
  if (!session) {
    base::print_err(
        fmt::format("- [viewer] {} for {} failed: {}", peer, *name, session.error().message()));
    co_return;
  }
  base::print_out(fmt::format("+ [viewer] {} watching {}", peer, *name));

  auto ended = [&](const std::string& why) {
    base::print_out(fmt::format("- [viewer] {} watching {} ended: {}", peer, *name, why));
  };
  auto browser = co_await session->accept_bi();
  if (!browser) {
    ended(fmt::format("no stream from the browser: {}", browser.error().message()));
    co_return;
  }
  quic::Connection source = *uplink;
  auto opened = co_await within(source.open_bi(), limits.open_deadline);
  if (!opened || !*opened) {
    ended(opened ? fmt::format("no stream on the uplink: {}", (*opened).error().message())
                 : std::string("no stream on the uplink within the deadline"));
    co_return;
  }
  quic::BiStream upstream = std::move(**opened);
  if (auto made = co_await upstream.send.write(kStreamOpener); !made) {
    ended(fmt::format("sender gone: {}", made.error().message()));
    co_return;
  }
  ended(co_await relay_viewer(std::move(*browser), std::move(upstream), connection, limits));
}

}  // namespace

asio::awaitable<void> accept_viewers(std::shared_ptr<quic::Endpoint> door,
                                     std::shared_ptr<SourceTable> sources, ViewerLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await door->accept();
    if (!incoming) {
      co_return;
    }
    asio::co_spawn(executor, serve_viewer(std::move(*incoming), sources, limits), rethrow);
  }
}

}  // namespace pelmor::relay
