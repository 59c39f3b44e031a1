// The public handle types: thin wrappers that forward to the connection core.
#include <utility>

#include "quic/connection.hpp"
#include "quic/connection_core.hpp"
#include "quic/errors.hpp"
#include "quic/stream.hpp"

namespace pelmor::quic {

namespace {

// The answer of an empty handle, one that was moved from or built on a null anchor. Connection,
// Incoming and Connecting report it with stream_closed too, not only the streams.
base::Error invalid_handle() {
  return base::Error("invalid handle", make_error_code(Errc::stream_closed));
}

}  // namespace

// --- Connection

Connection::Connection(std::shared_ptr<detail::ConnectionAnchor> anchor)
    : anchor_(std::move(anchor)) {}

// The body starts only when awaited and reads anchor_ through the handle, so the Connection must
// still exist at that point. An empty handle gives an error result instead of dereferencing null.
asio::awaitable<base::Result<BiStream>> Connection::open_bi() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().open_bi(anchor_);
}

asio::awaitable<base::Result<SendStream>> Connection::open_uni() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().open_uni(anchor_);
}

asio::awaitable<base::Result<BiStream>> Connection::accept_bi() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().accept_bi(anchor_);
}

asio::awaitable<base::Result<RecvStream>> Connection::accept_uni() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().accept_uni(anchor_);
}

// Does nothing on an empty handle. The reason is copied into a string here, so the caller's view
// need only last for this call.
void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  if (anchor_) {
    anchor_->core().close(app_error_code, std::string(reason));
  }
}

// The result is a plain Error, not a Result, so an empty handle completes at once with the
// invalid-handle error as its value.
asio::awaitable<base::Error> Connection::closed() {
  if (!anchor_) {
    co_return invalid_handle();
  }
  co_return co_await anchor_->core().closed();
}

asio::ip::udp::endpoint Connection::remote_endpoint() const {
  return anchor_ ? anchor_->core().remote_endpoint() : asio::ip::udp::endpoint{};
}

// Work run through this executor is serialised with the connection's own strand. An empty handle
// gives an empty executor, which can't run anything, so test it before posting to it.
asio::any_io_executor Connection::executor() const {
  return anchor_ ? asio::any_io_executor(anchor_->core().strand()) : asio::any_io_executor{};
}

std::string Connection::alpn() const {
  return anchor_ ? anchor_->core().alpn() : std::string{};
}

std::vector<Der> Connection::peer_certificate_chain() const {
  return anchor_ ? anchor_->core().peer_certificate_chain() : std::vector<Der>{};
}

// --- Incoming / Connecting

Incoming::Incoming(std::shared_ptr<detail::ConnectionAnchor> anchor) : anchor_(std::move(anchor)) {}

asio::ip::udp::endpoint Incoming::remote_endpoint() const {
  return anchor_ ? anchor_->core().remote_endpoint() : asio::ip::udp::endpoint{};
}

asio::any_io_executor Incoming::executor() const {
  return anchor_ ? asio::any_io_executor(anchor_->core().strand()) : asio::any_io_executor{};
}

asio::awaitable<base::Result<Connection>> Incoming::accept() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  // The attempt's anchor moves into the connection: dropping the Incoming afterwards is fine.
  auto anchor = anchor_;
  // The local copy lives in the coroutine frame and keeps the core alive while suspended; from
  // here on the coroutine no longer touches the Incoming.
  co_return co_await anchor->core().wait_established(anchor);
}

Connecting::Connecting(std::shared_ptr<detail::ConnectionAnchor> anchor)
    : anchor_(std::move(anchor)) {}

asio::ip::udp::endpoint Connecting::remote_endpoint() const {
  return anchor_ ? anchor_->core().remote_endpoint() : asio::ip::udp::endpoint{};
}

asio::awaitable<base::Result<Connection>> Connecting::wait() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  // Held in the frame for the same reason as in Incoming::accept(): the wait no longer depends on
  // this handle.
  auto anchor = anchor_;
  co_return co_await anchor->core().wait_established(anchor);
}

// --- SendStream

SendStream::SendStream(std::shared_ptr<detail::ConnectionAnchor> anchor, std::int64_t id)
    : anchor_(std::move(anchor)), id_(id) {}

// Leaves the source with a null anchor and id -1, so its destructor skips the release and the
// stream is released once, by the new owner.
SendStream::SendStream(SendStream&& other) noexcept
    : anchor_(std::move(other.anchor_)), id_(std::exchange(other.id_, -1)) {}

// Lets go of the stream held so far before taking over the other. Without the self check,
// assigning a handle to itself would release a stream still in use.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (anchor_) {
      anchor_->core().release_send(id_);
    }
    anchor_ = std::move(other.anchor_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

// anchor_ is destroyed only after this body, so the core is still there for the release.
SendStream::~SendStream() {
  if (anchor_) {
    anchor_->core().release_send(id_);
  }
}

// May take only part of the bytes and returns how many. The span isn't copied here, so its memory
// must stay valid until the await ends.
asio::awaitable<base::Result<std::size_t>> SendStream::write_some(
    std::span<const std::uint8_t> bytes) {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().write_some(id_, bytes);
}

// Repeats write_some() until nothing is left: with 10 bytes of which 4 are taken first, the next
// round offers the remaining 6. An empty span succeeds without looking at the anchor, even on an
// empty handle. After an error the caller doesn't learn how many bytes were already taken, so
// starting again from the beginning could send some twice.
asio::awaitable<base::Result<void>> SendStream::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await write_some(bytes);
    if (!n) {
      co_return base::fail(n.error());
    }
    bytes = bytes.subspan(*n);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> SendStream::set_send_kind(SendKind kind) {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().set_send_kind(id_, kind);
}

asio::awaitable<base::Result<SendStream::Buffered>> SendStream::buffered() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().buffered(id_);
}

// The handle keeps its anchor and id afterwards, so the destructor still calls release_send().
asio::awaitable<base::Result<void>> SendStream::finish() {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().finish(id_);
}

asio::awaitable<base::Result<void>> SendStream::reset(std::uint64_t code) {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().reset(id_, code);
}

// --- RecvStream

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionAnchor> anchor, std::int64_t id)
    : anchor_(std::move(anchor)), id_(id) {}

RecvStream::RecvStream(RecvStream&& other) noexcept
    : anchor_(std::move(other.anchor_)), id_(std::exchange(other.id_, -1)) {}

// Same order as for SendStream: release the old stream, then take over the new one and empty the
// source.
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (anchor_) {
      anchor_->core().release_recv(id_);
    }
    anchor_ = std::move(other.anchor_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (anchor_) {
    anchor_->core().release_recv(id_);
  }
}

// One read per call, with no loop to fill the buffer, so the count may be below its size. The
// buffer must outlive the await.
asio::awaitable<base::Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().read_some(id_, buffer);
}

// Doesn't empty the handle: release_recv() still follows when it is destroyed or assigned over.
asio::awaitable<base::Result<void>> RecvStream::stop(std::uint64_t code) {
  if (!anchor_) {
    co_return base::fail(invalid_handle());
  }
  co_return co_await anchor_->core().stop(id_, code);
}

}  // namespace pelmor::quic
