#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "protocol/stream_meta.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/transport_settings.hpp"
#include "sender/args.hpp"
#include "sender/direct_info.hpp"
#include "sender/sender_stats.hpp"
#include "sender/task_list.hpp"
#include "video/picture_settings.hpp"

namespace pelmor::sender {

// Brings up the direct door: prints its banner lines, starts its accept loop in `tasks` and
// returns its advertisement; with --no-direct prints the "disabled" line and returns none.
// Its viewers and pictures are counted in `stats`, when given.
base::Result<std::optional<DirectInfo>> bring_up_direct_door(
    const asio::any_io_executor& executor, const Args& args,
    std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks,
    std::shared_ptr<SenderStats> stats = {});

// Where the door's banner and event lines go: standard output and standard error, whole
// lines, unless a test catches them.
struct DoorLines {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static DoorLines console();
};

// What the production bring-up fixes and tests vary.
struct DoorOptions {
  quic::TransportSettings transport = quic::TransportSettings::for_sending();
  DoorLines lines = DoorLines::console();
  std::shared_ptr<SenderStats> stats;
};

// bring_up_direct_door with its transport settings and line sinks given.
base::Result<std::optional<DirectInfo>> bring_up_direct_door(
    const asio::any_io_executor& executor, const Args& args,
    std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks, const DoorOptions& options);

// Takes every connection attempt of `endpoint` and starts a detached per-browser task for
// it; ends silently when the endpoint is closed.
asio::awaitable<void> direct_accept_loop(std::shared_ptr<quic::Endpoint> endpoint,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings settings, DoorLines lines,
                                         std::shared_ptr<SenderStats> stats = {});

// One browser from connection attempt to end of stream, with its "+" and "-" lines.
asio::awaitable<void> serve_browser(quic::Incoming incoming,
                                    std::shared_ptr<const protocol::StreamMeta> meta,
                                    video::PictureSettings settings, DoorLines lines,
                                    std::shared_ptr<SenderStats> stats = {});

}  // namespace pelmor::sender
