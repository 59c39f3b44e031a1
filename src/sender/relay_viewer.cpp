#include "sender/relay_viewer.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/console.hpp"
#include "sender/spawn_reporting.hpp"
#include "video/stream_video.hpp"

namespace pelmor::sender {
namespace {

// Reads and drops whatever the relay sends on the viewer's stream; ends with the error when
// the relay resets its half (the viewer is gone) or the stream fails. A finished half changes
// nothing: then it waits until cancelled.
asio::awaitable<base::Error> watch_relay_half(quic::RecvStream& recv) {
  std::array<std::uint8_t, 256> sink{};
  for (;;) {
    auto got = co_await recv.read_some(sink);
    if (!got) {
      co_return got.error();
    }
    if (*got == 0) {
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      std::error_code ended;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      co_return base::Error::from_code(ended);
    }
  }
}

}  // namespace

asio::awaitable<void> serve_relay_viewer(quic::BiStream stream,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings picture,
                                         std::shared_ptr<SenderStats> stats) {
  using namespace asio::experimental::awaitable_operators;
  base::print_out("+ [relay ] viewer via relay");
  const ViewerCount counted(stats, &SenderStats::relay_viewers);
  // The pump ends the viewer, or the relay resetting its half does (the pump is cancelled).
  auto ended =
      co_await (video::stream_video(stream.send, std::move(meta), picture, pump_counters(stats)) ||
                watch_relay_half(stream.recv));
  // The relay resetting its half is the viewer going away, as a picture that can no longer be
  // written is.
  if (ended.index() == 0 && !std::get<0>(ended)) {
    base::print_out(
        fmt::format("- [relay ] relay viewer ended: {}", std::get<0>(ended).error().message()));
  } else {
    base::print_out("- [relay ] relay viewer disconnected");
  }
  // Both halves go with the frame: the send half finishes, the receive half
  // stops the relay.
}

void spawn_relay_viewer(const asio::any_io_executor& executor, quic::BiStream stream,
                        std::shared_ptr<const protocol::StreamMeta> meta,
                        video::PictureSettings picture, std::shared_ptr<SenderStats> stats) {
  // Each viewer on a strand of its own: the pump and the watch of the relay's half run as one
  // parallel group, and one's end cancels the other, which is only sound when both complete
  // on one executor that runs one handler at a time.
  spawn_reporting(asio::make_strand(executor),
                  serve_relay_viewer(std::move(stream), std::move(meta), picture, std::move(stats)),
                  [](std::string_view what) {
                    base::print_out(fmt::format("- [relay ] relay viewer ended: {}", what));
                  });
}

}  // namespace pelmor::sender
