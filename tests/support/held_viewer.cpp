/*
 * Connects a test viewer, opens a stream and reads the requested pictures in a coroutine on the
 * pool, while the calling thread blocks on its future. The first step that fails ends the
 * coroutine with that step's error.
 */
#include "support/held_viewer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>

namespace pelmor::testing {

base::Result<HeldViewer> hold_viewer(asio::thread_pool& pool, WtTestClient& client,
                                     std::uint16_t port, std::size_t pictures) {
  // `client` is captured by reference and must outlive the coroutine, and the pool needs a thread
  // besides the blocked caller to run it.
  auto watching = asio::co_spawn(
      pool,
      [&client, port, pictures]() -> asio::awaitable<base::Result<HeldViewer>> {
        auto session = co_await client.connect({asio::ip::address_v4::loopback(), port});
        if (!session) {
          co_return base::fail(session.error());
        }
        auto stream = co_await session->open_stream();
        if (!stream) {
          co_return base::fail(stream.error());
        }
        auto capture = co_await read_viewer_stream(stream->recv, pictures);
        if (!capture) {
          co_return base::fail(capture.error());
        }
        // Session and stream move into the result, so the caller decides how long they live.
        co_return HeldViewer{std::move(*session), std::move(*stream), std::move(*capture)};
      },
      asio::use_future);
  if (watching.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return base::fail(base::Error("the viewer did not get its pictures within 30 s"));
  }
  return watching.get();
}

}  // namespace pelmor::testing
