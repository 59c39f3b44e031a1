/*
 * Loops over partial reads, since one read may return less than was asked for.
 */
#include "base/byte_stream.hpp"

#include <algorithm>

namespace pelmor::base {

asio::awaitable<Result<std::size_t>> read_up_to(ReadStream& stream,
                                                std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = co_await stream.read_some(buffer.subspan(done));
    if (!got) {
      co_return fail(std::move(got.error()));
    }
    if (*got == 0) {
      break;
    }
    // The clamp keeps `done` within the buffer, whatever count the stream reports.
    done += std::min(*got, buffer.size() - done);
  }
  co_return done;
}

}  // namespace pelmor::base
