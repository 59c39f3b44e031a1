#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "h3/connect_request.hpp"
#include "h3/settings.hpp"
#include "quic/connection.hpp"
#include "quic/stream.hpp"

namespace pelmor::h3 {

class Background;

// A WebTransport session: the connection together with its CONNECT request stream, which
// stays open for the whole session. While the session lives, the peer's control stream, its
// other unidirectional streams (QPACK encoder and decoder, ...) and the rest of the CONNECT
// stream are read and discarded in the background; when the peer ends the CONNECT stream
// (closing the session), the connection is closed, so that the session's streams fail at once.
// Dropping the session ends it: the connection is closed (code 0, no reason) and every
// stream of it, including those handed out, fails from then on.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The next WebTransport bidirectional stream the peer opens in this session, its preamble
  // (0x41 and the session ID) already read. Bidirectional streams of another session or that
  // are no WebTransport streams are reset and skipped. Fails when the connection ends.
  // One caller at a time.
  asio::awaitable<base::Result<quic::BiStream>> accept_bi();

  [[nodiscard]] const ConnectRequest& request() const;
  // The session ID: the stream ID of the CONNECT request.
  [[nodiscard]] std::uint64_t id() const;
  [[nodiscard]] const quic::Connection& connection() const;

  struct State;
  explicit Session(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// A received, checked and not yet answered session request.
class PendingSession {
 public:
  PendingSession(PendingSession&&) noexcept;
  PendingSession& operator=(PendingSession&&) noexcept;
  ~PendingSession();

  [[nodiscard]] const ConnectRequest& request() const;
  [[nodiscard]] const Settings& peer_settings() const;
  [[nodiscard]] const quic::Connection& connection() const;

  // Answers with success (one HEADERS frame: status 200 and the draft header) and returns the
  // session. Fails when the answer cannot be written. Consumes the pending request.
  asio::awaitable<base::Result<Session>> accept();
  // Refuses the request: one HEADERS frame with `status` (for example "404"), then the end of
  // the request stream. The connection stays open while a handle to it is held, so the caller
  // decides how long the peer has to read the answer. Consumes the pending request.
  asio::awaitable<base::Result<void>> refuse(std::string status);

  struct State;
  explicit PendingSession(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Over an established HTTP/3 connection: exchanges SETTINGS (ours out on a new control
// stream, the peer's in on its first unidirectional stream, both at once; the first failure
// of either ends the step), then reads the CONNECT request from the peer's first
// bidirectional stream and checks it. Nothing is answered.
// The two halves run on the awaiting coroutine's executor, and the end of one cancels the
// other: that executor must run one handler at a time (a strand, or a one-thread context).
asio::awaitable<base::Result<PendingSession>> receive_session_request(quic::Connection connection);

}  // namespace pelmor::h3
