#include "sender/relay_viewer.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/console.hpp"
#include "sender/spawn_reporting.hpp"
#include "video/stream_video.hpp"

namespace pelmor::sender {

asio::awaitable<void> serve_relay_viewer(quic::BiStream stream,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings picture,
                                         std::shared_ptr<SenderStats> stats) {
  base::print_out("+ [relay ] viewer via relay");
  const ViewerCount counted(stats, &SenderStats::relay_viewers);
  const auto pumped =
      co_await video::stream_video(stream.send, std::move(meta), picture, pump_counters(stats));
  if (pumped) {
    base::print_out("- [relay ] relay viewer disconnected");
  } else {
    base::print_out(fmt::format("- [relay ] relay viewer ended: {}", pumped.error().message()));
  }
  // Both halves go with the frame: the send half finishes, the receive half
  // stops the relay.
}

void spawn_relay_viewer(const asio::any_io_executor& executor, quic::BiStream stream,
                        std::shared_ptr<const protocol::StreamMeta> meta,
                        video::PictureSettings picture, std::shared_ptr<SenderStats> stats) {
  spawn_reporting(executor,
                  serve_relay_viewer(std::move(stream), std::move(meta), picture, std::move(stats)),
                  [](std::string_view what) {
                    base::print_out(fmt::format("- [relay ] relay viewer ended: {}", what));
                  });
}

}  // namespace pelmor::sender
