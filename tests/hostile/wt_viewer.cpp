/*
 * Plays the browser's side of a WebTransport session over QUIC. A client endpoint yields a
 * connection, connect_viewer runs the handshake and the HTTP/3 exchange on it, and next_frame then
 * reads whole frames from the resulting viewer. The exchange has a fixed order: the viewer
 * stream's preamble names the CONNECT stream, so that stream must be opened and accepted first. A
 * step that fails ends the coroutine with its error.
 */
#include "hostile/wt_viewer.hpp"

#include "h3/connect_request.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"
#include "h3/settings.hpp"
#include "h3/wt_stream.hpp"
#include "protocol/frame_codec.hpp"
#include "transport/endpoints.hpp"

namespace pelmor::hostile {

base::Result<std::shared_ptr<quic::Endpoint>> viewer_client_endpoint(
    const asio::any_io_executor& executor, std::uint64_t stream_receive_window) {
  quic::TransportSettings settings;
  settings.keep_alive = std::chrono::nanoseconds::zero();
  settings.stream_receive_window = stream_receive_window;
  // Four streams can fill their windows before the connection window holds them back. The floor of
  // 1 MiB takes over for small values: the default 4 MiB gives 16 MiB, while 64 KiB gives 1 MiB
  // rather than 256 KiB.
  settings.connection_receive_window = std::max<std::uint64_t>(stream_receive_window * 4, 1u << 20);
  return transport::client_endpoint(executor, {asio::ip::address_v4::loopback(), 0}, {"h3"},
                                    {.insecure = true}, settings);
}

asio::awaitable<base::Result<quic::Connection>> quic_connect(std::shared_ptr<quic::Endpoint> client,
                                                             asio::ip::udp::endpoint remote,
                                                             std::chrono::milliseconds limit) {
  auto connecting = client->connect(remote, "localhost");
  if (!connecting) {
    co_return base::fail(connecting.error());
  }
  co_return co_await within(
      [](quic::Connecting attempt) -> asio::awaitable<base::Result<quic::Connection>> {
        co_return co_await attempt.wait();
      }(std::move(*connecting)),
      limit, "QUIC handshake");
}

asio::awaitable<base::Result<WtViewer>> open_viewer(quic::Connection connection,
                                                    std::string authority) {
  WtViewer viewer{.connection = connection};
  auto control = co_await connection.open_uni();
  if (!control) {
    co_return base::fail(control.error());
  }
  // HTTP/3 treats a closed control stream as a connection error, so the stream is kept in the
  // viewer instead of a local.
  viewer.control = std::move(*control);
  const auto opening = h3::our_control_stream_opening();
  if (auto sent = co_await viewer.control.write(opening); !sent) {
    co_return base::fail(sent.error());
  }

  auto request = co_await connection.open_bi();
  if (!request) {
    co_return base::fail(request.error());
  }
  viewer.request = std::move(*request);
  // The :protocol field makes this an extended CONNECT. HTTP/3 requires the pseudo-header fields,
  // those with a colon, to come before ordinary ones such as origin.
  const std::vector<h3::Header> headers{
      {":method", "CONNECT"}, {":protocol", "webtransport"},
      {":scheme", "https"},   {":authority", std::move(authority)},
      {":path", "/"},         {"origin", "https://localhost"}};
  auto block = h3::encode_header_block(headers);
  if (!block) {
    co_return base::fail(block.error());
  }
  auto frame = h3::encode_frame(h3::frame_type::headers, *block);
  if (!frame) {
    co_return base::fail(frame.error());
  }
  if (auto sent = co_await viewer.request.send.write(*frame); !sent) {
    co_return base::fail(sent.error());
  }
  auto answer = co_await h3::read_first_frame(
      viewer.request.recv, {"the answer", h3::frame_type::headers, /*limit_reserved=*/true});
  if (!answer) {
    co_return base::fail(answer.error());
  }
  auto answer_headers = h3::decode_header_block(answer->payload);
  if (!answer_headers) {
    co_return base::fail(answer_headers.error());
  }
  // Only the exact text 200 passes: a 204, or an answer with no :status at all, is refused.
  const bool ok =
      std::any_of(answer_headers->begin(), answer_headers->end(),
                  [](const h3::Header& h) { return h.name == ":status" && h.value == "200"; });
  if (!ok) {
    co_return base::fail("session not accepted with status 200");
  }

  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return base::fail(stream.error());
  }
  viewer.stream = std::move(*stream);
  // A session is known by the id of its CONNECT stream. On a fresh connection that is 0, the first
  // bidirectional stream a client opens, and this stream is 4, so the preamble written to stream 4
  // carries 0.
  auto preamble = h3::encode_wt_bidi_preamble(static_cast<std::uint64_t>(viewer.request.send.id()));
  if (!preamble) {
    co_return base::fail(preamble.error());
  }
  if (auto sent = co_await viewer.stream.send.write(*preamble); !sent) {
    co_return base::fail(sent.error());
  }
  co_return std::move(viewer);
}

asio::awaitable<base::Result<WtViewer>> connect_viewer(std::shared_ptr<quic::Endpoint> client,
                                                       asio::ip::udp::endpoint remote,
                                                       std::chrono::milliseconds limit) {
  // The limit bounds the handshake and also the whole, so the steps share it: with 15 s, a
  // handshake of 10 s leaves 5 s for open_viewer.
  co_return co_await within(
      [](std::shared_ptr<quic::Endpoint> endpoint, asio::ip::udp::endpoint to,
         std::chrono::milliseconds handshake_limit) -> asio::awaitable<base::Result<WtViewer>> {
        auto connection = co_await quic_connect(endpoint, to, handshake_limit);
        if (!connection) {
          co_return base::fail(connection.error());
        }
        co_return co_await open_viewer(std::move(*connection),
                                       "localhost:" + std::to_string(to.port()));
      }(std::move(client), remote, limit),
      limit, "opening a viewer");
}

asio::awaitable<base::Result<std::vector<std::uint8_t>>> next_frame(WtViewer& viewer) {
  auto frame = co_await protocol::read_frame(viewer.stream.recv);
  if (!frame) {
    co_return base::fail(frame.error());
  }
  // A good Result can still hold no frame, so both layers are checked before the double
  // dereference below.
  if (!*frame) {
    co_return base::fail("viewer stream ended");
  }
  co_return std::move(**frame);
}

}  // namespace pelmor::hostile
