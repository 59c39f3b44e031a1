#include "sender/direct_door.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <exception>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "sender/address_in_use.hpp"
#include "sender/advertised_url.hpp"
#include "sender/spawn_reporting.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"
#include "transport/wt_accept.hpp"
#include "video/stream_video.hpp"

namespace pelmor::sender {
namespace {

video::PictureSettings picture_settings(const Args& args) {
  return {args.width, args.height, args.fps, args.quality};
}

}  // namespace

DoorLines DoorLines::console() {
  return {[](std::string_view line) { base::print_out(line); },
          [](std::string_view line) { base::print_err(line); }};
}

base::Result<std::optional<DirectInfo>> bring_up_direct_door(
    const asio::any_io_executor& executor, const Args& args,
    std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks,
    std::shared_ptr<SenderStats> stats) {
  return bring_up_direct_door(executor, args, std::move(meta), tasks,
                              DoorOptions{.stats = std::move(stats)});
}

base::Result<std::optional<DirectInfo>> bring_up_direct_door(
    const asio::any_io_executor& executor, const Args& args,
    std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks, const DoorOptions& options) {
  const DoorLines& lines = options.lines;
  if (args.no_direct) {
    lines.out("  [direct] disabled (--no-direct) — viewers go via the relay");
    return std::nullopt;
  }
  const std::string host = args.public_host.value_or("localhost");

  const std::vector<std::string> names{host};
  auto identity = transport::self_signed(names);
  if (!identity) {
    return base::fail(identity.error().context("generating self-signed identity"));
  }
  // 0.0.0.0 makes the endpoint serve both address families: browsers resolve "localhost"
  // to ::1, so an IPv4-only socket would be out of their reach.
  auto endpoint = transport::wt_server_endpoint(
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::any(), args.wt_port),
      std::move(identity->chain), std::move(identity->private_key_pkcs8), options.transport);
  if (!endpoint) {
    auto error = endpoint.error();
    if (address_in_use(error)) {
      error = error.context(fmt::format(
          "UDP port {} is already in use (is another sender running?); choose another with "
          "--wt-port",
          args.wt_port));
    }
    return base::fail(error.context("starting WebTransport endpoint"));
  }
  tasks.stop_list()->add(*endpoint);

  const std::string url = advertised_url(host, args.wt_port);
  lines.out(fmt::format("  [direct] listen : udp/{} (HTTP/3)", args.wt_port));
  lines.out(fmt::format("  [direct] url    : {}", url));
  lines.out(fmt::format("  [direct] certhash: {}", identity->certhash));
  lines.out("  [direct] NOTE   : this UDP port must be reachable by the browser.");

  DirectInfo info{url, identity->certhash};
  tasks.start(executor,
              direct_accept_loop(std::move(*endpoint), std::move(meta), picture_settings(args),
                                 options.lines, options.stats),
              "[direct] door ended");
  return info;
}

asio::awaitable<void> direct_accept_loop(std::shared_ptr<quic::Endpoint> endpoint,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings settings, DoorLines lines,
                                         std::shared_ptr<SenderStats> stats) {
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) {
      // The endpoint was closed: the door is done.
      co_return;
    }
    // Each browser's task runs on its connection's strand. It must run on a strand: the halves
    // of the SETTINGS exchange run concurrently within it, and one half's end cancels the
    // other, which is only sound when both complete on one executor that runs one handler at a
    // time. On the connection's own strand each write of the pump starts in place and returns
    // at once when the stream has room, instead of two hand-overs between threads per write;
    // the render and encode between pictures delay only this browser's own connection.
    // serve_browser reports its own failures; whatever else escapes ends the story the same way.
    auto strand = incoming->executor();
    spawn_reporting(strand, serve_browser(std::move(*incoming), meta, settings, lines, stats),
                    [lines](std::string_view what) {
                      lines.out(fmt::format("- [direct] browser ended: {}", what));
                    });
  }
}

asio::awaitable<void> serve_browser(quic::Incoming incoming,
                                    std::shared_ptr<const protocol::StreamMeta> meta,
                                    video::PictureSettings settings, DoorLines lines,
                                    std::shared_ptr<SenderStats> stats) {
  std::optional<transport::Session> session;
  try {
    auto pending = co_await transport::wt_accept(std::move(incoming));
    if (!pending) {
      lines.err(fmt::format("- [direct] accept failed: {}", pending.error().message()));
      co_return;
    }
    auto accepted = co_await pending->accept();
    if (!accepted) {
      lines.err(fmt::format("- [direct] session rejected: {}", accepted.error().message()));
      co_return;
    }
    session = std::move(*accepted);
  } catch (const std::exception& fault) {
    lines.err(fmt::format("- [direct] accept failed: {}", fault.what()));
    co_return;
  }
  lines.out("+ [direct] browser connected");
  const ViewerCount counted(stats, &SenderStats::direct_viewers);

  // From here on exactly one "-" line ends the story of this browser.
  try {
    auto stream = co_await session->accept_bi();
    if (!stream) {
      lines.err(fmt::format("- [direct] no stream: {}", stream.error().message()));
      co_return;
    }
    // The receive half stays open, unread, while the pump writes to the send half.
    auto pumped =
        co_await video::stream_video(stream->send, std::move(meta), settings, pump_counters(stats));
    if (pumped) {
      lines.out("- [direct] browser disconnected");
    } else {
      lines.out(fmt::format("- [direct] browser ended: {}", pumped.error().message()));
    }
  } catch (const std::exception& fault) {
    lines.out(fmt::format("- [direct] browser ended: {}", fault.what()));
  }
}

}  // namespace pelmor::sender
