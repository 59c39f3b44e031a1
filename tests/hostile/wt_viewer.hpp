#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"

namespace pelmor::hostile {

// `task`, or an error named `what` when it has not finished after `limit`.
template <class T>
asio::awaitable<base::Result<T>> within(asio::awaitable<base::Result<T>> task,
                                        std::chrono::milliseconds limit, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return base::fail(what + ": no result in time");
  }
  co_return std::get<0>(std::move(outcome));
}

// A client endpoint on 127.0.0.1 offering "h3" and accepting any certificate, without
// keep-alive (so that a test decides when the client is silent).
base::Result<std::shared_ptr<quic::Endpoint>> viewer_client_endpoint(
    const asio::any_io_executor& executor, std::uint64_t stream_receive_window = 4u << 20);

// The QUIC handshake with `remote`, bounded by `limit`.
asio::awaitable<base::Result<quic::Connection>> quic_connect(std::shared_ptr<quic::Endpoint> client,
                                                             asio::ip::udp::endpoint remote,
                                                             std::chrono::milliseconds limit);

// A browser's side of a direct-door viewer: its HTTP/3 control stream and CONNECT stream (held
// open for the session's life) and the WebTransport stream the pictures arrive on.
struct WtViewer {
  quic::Connection connection;
  quic::SendStream control;
  quic::BiStream request;
  quic::BiStream stream;
};

// Over an established connection: sends our SETTINGS and a WebTransport CONNECT for
// `authority`, waits for status 200, opens the viewer stream and sends its preamble.
asio::awaitable<base::Result<WtViewer>> open_viewer(quic::Connection connection,
                                                    std::string authority);

// Connects and opens a viewer, bounded by `limit` in all.
asio::awaitable<base::Result<WtViewer>> connect_viewer(std::shared_ptr<quic::Endpoint> client,
                                                       asio::ip::udp::endpoint remote,
                                                       std::chrono::milliseconds limit);

// Reads the next frame of the viewer stream; an error also when the stream ended.
asio::awaitable<base::Result<std::vector<std::uint8_t>>> next_frame(WtViewer& viewer);

}  // namespace pelmor::hostile
