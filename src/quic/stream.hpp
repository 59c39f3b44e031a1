#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_stream.hpp"
#include "base/result.hpp"
#include "quic/send_limits.hpp"

namespace pelmor::quic {

namespace detail {
class ConnectionAnchor;
}

// The sending half of a QUIC stream. Move-only; one task uses it at a time (it may be any
// thread of the pool). Holding it keeps the connection open.
//
// Dropping the half without finish() or reset() finishes the stream: bytes already written are
// still delivered, then FIN.
//
// What a stream may hold depends on its kind (SendKind, paced unless set): a paced stream
// keeps about two of its largest writes unsent, a bulk one up to the stream send buffer.
class SendStream : public base::WriteStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnectionAnchor> anchor, std::int64_t id);
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream() override;

  // Copies as much of `bytes` into the stream's send buffer as fits under its bounds (see
  // SendKind; TransportSettings::stream_send_buffer and connection_send_buffer unacknowledged
  // bytes) and returns how many; waits while the buffer is full. Space comes back as data is
  // sent (paced streams) and as the peer acknowledges it.
  // Errors: the peer stopped the stream (Errc::stream_stopped), the half was finished or reset
  // (Errc::stream_closed), the connection ended (its error). Cancellable: a cancelled wait
  // completes with operation_aborted, having buffered nothing.
  asio::awaitable<base::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override;
  // Writes all of `bytes` (several write_some calls).
  asio::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes);
  // Ends the stream after the buffered bytes (FIN). Does not wait for acknowledgement.
  asio::awaitable<base::Result<void>> finish();
  // Abandons the stream: unsent bytes are dropped, the peer receives RESET_STREAM(code).
  asio::awaitable<base::Result<void>> reset(std::uint64_t code);

  // Sets how the stream's writes share the connection; applies to later writes.
  asio::awaitable<base::Result<void>> set_send_kind(SendKind kind);

  // What the stream holds on our side now.
  struct Buffered {
    std::uint64_t unsent = 0;   // written, not yet sent
    std::uint64_t unacked = 0;  // written, not yet acknowledged (includes unsent)
  };
  asio::awaitable<base::Result<Buffered>> buffered();

  [[nodiscard]] std::int64_t id() const { return id_; }
  [[nodiscard]] bool valid() const { return anchor_ != nullptr; }

 private:
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
  std::int64_t id_ = -1;
};

// The receiving half of a QUIC stream. Move-only; holding it keeps the connection open.
//
// Dropping the half before the peer's FIN was read asks the peer to stop (STOP_SENDING 0) and
// discards what arrives.
class RecvStream : public base::ReadStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnectionAnchor> anchor, std::int64_t id);
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream() override;

  // Copies received bytes (at least one) into `buffer`, waiting until some arrive; 0 once the
  // peer finished the stream and everything was read. Flow-control credit goes back to the
  // peer as bytes are read here. Errors: the peer reset the stream (Errc::stream_reset, with
  // its code in the message; unread bytes are discarded), the half was stopped
  // (Errc::stream_closed), the connection ended (its error). Cancellable: a cancelled read
  // completes with operation_aborted and consumes nothing; the stream stays usable.
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Asks the peer to stop sending (STOP_SENDING(code)); later reads fail.
  asio::awaitable<base::Result<void>> stop(std::uint64_t code);

  [[nodiscard]] std::int64_t id() const { return id_; }
  [[nodiscard]] bool valid() const { return anchor_ != nullptr; }

 private:
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
  std::int64_t id_ = -1;
};

// Both halves of a bidirectional stream (same id).
struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace pelmor::quic
