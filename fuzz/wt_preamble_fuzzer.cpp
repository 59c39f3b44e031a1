// The preamble of a WebTransport bidirectional stream, parsed from a span and read from a
// chunked stream (the first byte picks the read size); both ways must agree, and the reader
// must leave the payload after the preamble unread.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <optional>

#include "h3/wt_stream.hpp"
#include "span_stream.hpp"

namespace {

using namespace pelmor;

// Counts the bytes the reader took.
class CountingStream final : public base::ReadStream {
 public:
  explicit CountingStream(base::ReadStream& inner) : inner_(inner) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto n = co_await inner_.read_some(buffer);
    if (n) {
      taken_ += *n;
    }
    co_return n;
  }
  [[nodiscard]] std::size_t taken() const { return taken_; }

 private:
  base::ReadStream& inner_;
  std::size_t taken_ = 0;
};

// A coroutine at namespace scope: GCC 12 gives a coroutine lambda inside an extern "C"
// function a symbol name that clashes with its own.
asio::awaitable<void> read_preamble(base::ReadStream& stream,
                                    std::optional<base::Result<std::uint64_t>>& read) {
  read = co_await h3::read_wt_bidi_preamble(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> input{data + 1, size - 1};
  const auto parsed = h3::parse_wt_bidi_preamble(input);

  fuzz::SpanReadStream chunks(input, data[0] % 16 + 1);
  CountingStream stream(chunks);
  std::optional<base::Result<std::uint64_t>> read;
  asio::io_context io;
  asio::co_spawn(io, read_preamble(stream, read), asio::detached);
  io.run();
  if (!read) {
    std::abort();
  }
  if (parsed && *parsed) {
    // A complete preamble: the reader finds the same session and takes exactly its bytes.
    if (!*read || **read != (*parsed)->session_id || stream.taken() != (*parsed)->size) {
      std::abort();
    }
    auto encoded = h3::encode_wt_bidi_preamble((*parsed)->session_id);
    if (!encoded || encoded->size() > (*parsed)->size) {
      std::abort();
    }
  } else if (*read) {
    // The reader cannot succeed where the span parse found a wrong or incomplete preamble.
    std::abort();
  }
  return 0;
}
