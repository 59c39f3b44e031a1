// Reads frames until the input ends or fails; the first byte picks the read size.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "protocol/frame_codec.hpp"
#include "span_stream.hpp"

namespace {

// A coroutine at namespace scope: GCC 12 gives a coroutine lambda inside an extern "C"
// function a symbol name that clashes with its own.
asio::awaitable<void> read_frames(pelmor::fuzz::SpanReadStream& stream) {
  while (true) {
    auto frame = co_await pelmor::protocol::read_frame(stream);
    if (!frame || !*frame) {
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  pelmor::fuzz::SpanReadStream stream({data + 1, size - 1}, data[0] % 16 + 1);
  asio::io_context io;
  asio::co_spawn(io, read_frames(stream), asio::detached);
  io.run();
  return 0;
}
