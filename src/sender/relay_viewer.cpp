#include "sender/relay_viewer.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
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

asio::awaitable<void> serve_on_strand(quic::BiStream stream,
                                      std::shared_ptr<const protocol::StreamMeta> meta,
                                      video::PictureSettings picture) {
  using namespace asio::experimental::awaitable_operators;
  // The pump ends the viewer, or the relay resetting its half does (the pump is cancelled).
  auto ended = co_await (video::stream_video(stream.send, std::move(meta), picture) ||
                         watch_relay_half(stream.recv));
  // The relay resetting its half is the viewer going away, as a picture that can no longer be
  // written is.
  if (ended.index() == 1) {
    base::print_out("- [relay ] relay viewer disconnected");
  } else if (const auto& pumped = std::get<0>(ended); pumped) {
    base::print_out("- [relay ] relay viewer disconnected");
  } else {
    base::print_out(fmt::format("- [relay ] relay viewer ended: {}", pumped.error().message()));
  }
  // Both halves go with the frame: the send half finishes, the receive half
  // stops the relay.
}

}  // namespace

asio::awaitable<void> serve_relay_viewer(quic::BiStream stream,
                                         std::shared_ptr<const protocol::StreamMeta> meta,
                                         video::PictureSettings picture) {
  base::print_out("+ [relay ] viewer via relay");
  // The pump and the watch of the relay's half run as one parallel group, on a strand of
  // their own: on the bare pool the two could complete and cancel each other on two threads
  // at once.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve_on_strand(std::move(stream), std::move(meta), picture),
                          asio::use_awaitable);
}

}  // namespace pelmor::sender
