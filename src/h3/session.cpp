#include "h3/session.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "h3/background.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"
#include "h3/stream_reader.hpp"
#include "h3/wrap_error.hpp"
#include "h3/wt_stream.hpp"
#include "quic/address_text.hpp"

namespace pelmor::h3 {
namespace {

// H3_REQUEST_REJECTED: used to reset bidirectional streams we do not serve.
constexpr std::uint64_t kRequestRejected = 0x10b;

// Carries a step's failure out of a parallel group, which only recognises exceptions.
struct StepFailure {
  base::Error error;
};

asio::awaitable<void> send_our_settings(quic::Connection& connection, quic::SendStream& out) {
  auto stream = co_await connection.open_uni();
  if (!stream) {
    throw StepFailure{wrap_error(stream.error(), "opening our control stream")};
  }
  const auto opening = our_control_stream_opening();
  if (auto written = co_await stream->write(opening); !written) {
    throw StepFailure{wrap_error(written.error(), "writing our SETTINGS")};
  }
  out = std::move(*stream);
}

asio::awaitable<base::Result<Settings>> read_peer_settings(quic::RecvStream& stream) {
  auto type = co_await read_varint(stream);
  if (!type) {
    co_return base::fail(
        wrap_error(type.error(), "reading the peer's first unidirectional stream"));
  }
  if (!*type) {
    co_return base::fail("the peer's first unidirectional stream ended before its type");
  }
  if (**type != kControlStreamType) {
    co_return base::fail(fmt::format(
        "the peer's first unidirectional stream is of type {:#x}, not a control stream (0x0)",
        **type));
  }
  auto frame = co_await read_first_frame(
      stream, {"the peer's control stream", frame_type::settings, /*limit_reserved=*/false});
  if (!frame) {
    co_return base::fail(frame.error());
  }
  auto settings = decode_settings(frame->payload);
  if (!settings) {
    co_return base::fail(settings.error());
  }
  if (auto checked = check_peer_settings(*settings); !checked) {
    co_return base::fail(checked.error());
  }
  co_return std::move(*settings);
}

asio::awaitable<void> receive_peer_settings(quic::Connection& connection, quic::RecvStream& in,
                                            Settings& settings) {
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    throw StepFailure{wrap_error(stream.error(), "waiting for the peer's control stream")};
  }
  auto got = co_await read_peer_settings(*stream);
  if (!got) {
    throw StepFailure{got.error()};
  }
  settings = std::move(*got);
  in = std::move(*stream);
}

base::Error failure_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StepFailure& step) {
    return step.error;
  } catch (const std::exception& other) {
    return base::Error(fmt::format("SETTINGS exchange failed: {}", other.what()));
  }
}

asio::awaitable<base::Result<ConnectRequest>> read_connect_request(quic::RecvStream& stream) {
  auto frame = co_await read_first_frame(
      stream, {"the request stream", frame_type::headers, /*limit_reserved=*/true});
  if (!frame) {
    co_return base::fail(frame.error());
  }
  auto headers = decode_header_block(frame->payload);
  if (!headers) {
    co_return base::fail(headers.error());
  }
  co_return parse_connect_request(*headers);
}

asio::awaitable<void> drain_stream(quic::RecvStream stream) {
  (void)co_await drain(stream);
}

// Watches the CONNECT stream without interpreting it (capsules are read and dropped). The
// browser ends a session by finishing or resetting that stream (after a close capsule), and
// may then leave the connection without closing it; since a connection carries one session,
// the connection is closed here at once rather than at the idle time-out, so writers on the
// session's streams fail now.
asio::awaitable<void> watch_connect_stream(quic::RecvStream stream, quic::Connection connection) {
  const auto ended = co_await drain(stream);
  if (!ended && ended.error().any_code() == asio::error::operation_aborted) {
    co_return;  // the session was dropped
  }
  connection.close(0, "");
}

// Takes every further unidirectional stream of the peer and discards what arrives on it.
asio::awaitable<void> drain_peer_streams(quic::Connection connection,
                                         std::shared_ptr<Background> background) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) {
      co_return;
    }
    background->spawn(drain_stream(std::move(*stream)));
  }
}

}  // namespace

struct PendingSession::State {
  quic::Connection connection;
  quic::SendStream control_out;
  quic::RecvStream control_in;
  Settings peer_settings;
  quic::BiStream request_stream;
  ConnectRequest request;
};

struct Session::State {
  quic::Connection connection;
  quic::SendStream control_out;
  // The CONNECT stream: its send half is held here, its receive half watched in the background.
  quic::BiStream request_stream;
  ConnectRequest request;
  std::uint64_t id = 0;
  std::shared_ptr<Background> background;

  // The session is the connection's only use: ending it closes the connection (code 0, no
  // reason, as when the last handle goes), which also ends the background readers however
  // far they got.
  ~State() {
    spdlog::debug("webtransport: session {} ended", id);
    if (background) {
      background->stop();
    }
    if (connection.valid()) {
      connection.close(0, "");
    }
  }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const ConnectRequest& Session::request() const {
  return state_->request;
}
std::uint64_t Session::id() const {
  return state_->id;
}
const quic::Connection& Session::connection() const {
  return state_->connection;
}

asio::awaitable<base::Result<quic::BiStream>> Session::accept_bi() {
  for (;;) {
    auto stream = co_await state_->connection.accept_bi();
    if (!stream) {
      co_return base::fail(wrap_error(stream.error(), "waiting for a stream"));
    }
    auto session = co_await read_wt_bidi_preamble(stream->recv);
    if (session && *session == state_->id) {
      co_return std::move(*stream);
    }
    // Not ours: refuse it both ways and wait for the next one.
    (void)co_await stream->send.reset(kRequestRejected);
    (void)co_await stream->recv.stop(kRequestRejected);
  }
}

PendingSession::PendingSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingSession::PendingSession(PendingSession&&) noexcept = default;
PendingSession& PendingSession::operator=(PendingSession&&) noexcept = default;
PendingSession::~PendingSession() = default;

const ConnectRequest& PendingSession::request() const {
  return state_->request;
}
const Settings& PendingSession::peer_settings() const {
  return state_->peer_settings;
}
const quic::Connection& PendingSession::connection() const {
  return state_->connection;
}

asio::awaitable<base::Result<Session>> PendingSession::accept() {
  auto pending = std::move(state_);
  const auto answer = encode_session_accept();
  if (auto written = co_await pending->request_stream.send.write(answer); !written) {
    co_return base::fail(wrap_error(written.error(), "answering the session request"));
  }
  auto state = std::make_unique<Session::State>();
  state->connection = pending->connection;
  state->control_out = std::move(pending->control_out);
  state->id = static_cast<std::uint64_t>(pending->request_stream.recv.id());
  state->request_stream.send = std::move(pending->request_stream.send);
  state->request = std::move(pending->request);
  state->background = Background::create(co_await asio::this_coro::executor);
  state->background->spawn(
      watch_connect_stream(std::move(pending->request_stream.recv), pending->connection));
  state->background->spawn(drain_stream(std::move(pending->control_in)));
  state->background->spawn(drain_peer_streams(pending->connection, state->background));
  spdlog::debug("webtransport: session {} started with {} for {}", state->id,
                quic::address_text(state->connection.remote_endpoint()), state->request.url());
  co_return Session(std::move(state));
}

asio::awaitable<base::Result<PendingSession>> receive_session_request(quic::Connection connection) {
  auto state = std::make_unique<PendingSession::State>();
  state->connection = connection;

  // Both directions of the SETTINGS exchange at once; the first to fail cancels the other.
  // They share the caller's executor (a strand), so a cancellation is never emitted into one
  // half while that half completes on another thread.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, outgoing_failure, incoming_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, send_our_settings(state->connection, state->control_out),
                         asio::experimental::deferred),
          asio::co_spawn(
              executor,
              receive_peer_settings(state->connection, state->control_in, state->peer_settings),
              asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr first = order[0] == 0 ? outgoing_failure : incoming_failure;
  const std::exception_ptr second = order[0] == 0 ? incoming_failure : outgoing_failure;
  if (first || second) {
    co_return base::fail(failure_of(first ? first : second));
  }

  auto request_stream = co_await state->connection.accept_bi();
  if (!request_stream) {
    co_return base::fail(wrap_error(request_stream.error(), "waiting for the request stream"));
  }
  auto request = co_await read_connect_request(request_stream->recv);
  if (!request) {
    co_return base::fail(request.error());
  }
  state->request_stream = std::move(*request_stream);
  state->request = std::move(*request);
  co_return PendingSession(std::move(state));
}

asio::awaitable<base::Result<void>> PendingSession::refuse(std::string status) {
  auto pending = std::move(state_);
  auto answer = encode_session_refusal(status);
  if (!answer) {
    co_return base::fail(answer.error());
  }
  if (auto written = co_await pending->request_stream.send.write(*answer); !written) {
    co_return base::fail(wrap_error(written.error(), "refusing the session request"));
  }
  if (auto finished = co_await pending->request_stream.send.finish(); !finished) {
    co_return base::fail(wrap_error(finished.error(), "refusing the session request"));
  }
  co_return base::Result<void>{};
}

}  // namespace pelmor::h3
