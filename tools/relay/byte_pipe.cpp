/*
 * Moves bytes one way through the caller's buffer, passing on each chunk in full before the next
 * read. That order makes a slow destination hold back the source.
 */
#include "relay/byte_pipe.hpp"

#include <utility>

namespace pelmor::relay {

asio::awaitable<CopyEnd> copy_stream(base::ReadStream& from, base::WriteStream& to,
                                     std::span<std::uint8_t> buffer) {
  CopyEnd end;
  for (;;) {
    auto got = co_await from.read_some(buffer);
    if (!got) {
      end.kind = CopyEnd::Kind::read_failed;
      end.error = std::move(got.error());
      co_return end;
    }
    // A read of zero bytes is the clean end; `kind` still has its default, `finished`.
    if (*got == 0) {
      co_return end;
    }
    std::span<const std::uint8_t> pending(buffer.data(), *got);
    while (!pending.empty()) {
      auto put = co_await to.write_some(pending);
      if (!put) {
        end.kind = CopyEnd::Kind::write_failed;
        end.error = std::move(put.error());
        co_return end;
      }
      if (*put == 0) {
        // A half that takes nothing and reports no error would make this loop spin.
        end.kind = CopyEnd::Kind::write_failed;
        end.error = base::Error("the stream accepted no bytes");
        co_return end;
      }
      // A write may take part of the chunk: of 1000 bytes read, 600 accepted leaves 400 for the
      // next round.
      pending = pending.subspan(*put);
      end.bytes += *put;
    }
  }
}

}  // namespace pelmor::relay
