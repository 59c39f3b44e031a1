// Reads frames until the input ends or fails; the first byte picks the read size.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "protocol/frame_codec.hpp"
#include "span_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  pelmor::fuzz::SpanReadStream stream({data + 1, size - 1}, data[0] % 16 + 1);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto frame = co_await pelmor::protocol::read_frame(stream);
          if (!frame || !*frame) {
            co_return;
          }
        }
      },
      asio::detached);
  io.run();
  return 0;
}
