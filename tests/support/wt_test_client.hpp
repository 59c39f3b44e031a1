#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/result.hpp"
#include "h3/qpack.hpp"
#include "h3/settings.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/transport_settings.hpp"

namespace pelmor::testing {

// The SETTINGS current Chromium sends for WebTransport (plus a QPACK table it may offer).
std::vector<h3::Setting> browser_settings();

// How the test client behaves; the defaults make a well-formed browser-like session. Each
// switch turns one step into a faulty or unusual one.
struct WtCase {
  std::vector<h3::Setting> settings = browser_settings();
  // A reserved-type frame on the control stream before SETTINGS, and on the request stream
  // before HEADERS.
  bool grease_frames = false;
  // A reserved setting identifier inside SETTINGS.
  bool grease_setting = false;
  // The first unidirectional stream is a QPACK encoder stream (type 0x02), the control stream
  // comes second.
  bool first_uni_not_control = false;
  // The control stream's first frame is HEADERS instead of SETTINGS.
  bool control_starts_with_headers = false;
  // SETTINGS / HEADERS frames with payloads over 65,536 bytes.
  bool oversized_settings = false;
  bool oversized_headers = false;
  // The request's :protocol (none when empty optional) and whether it has an :authority.
  std::optional<std::string> protocol = std::string("webtransport");
  bool with_authority = true;
  std::string path = "/";
  std::vector<h3::Header> extra_headers;
  // Opens the QPACK encoder and decoder streams (and writes "Set Dynamic Table Capacity 0"),
  // as Chromium does.
  bool qpack_streams = true;
};

// One client-side session (or the state reached before the server gave up).
struct WtClientSession {
  quic::Connection connection;
  std::vector<quic::SendStream> uni_streams;  // control and QPACK streams, held open
  quic::BiStream request;
  std::uint64_t id = 0;
  h3::HeaderList response;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Opens a WebTransport bidirectional stream in the session (preamble written).
  asio::awaitable<base::Result<quic::BiStream>> open_stream();
};

// A WebTransport client on our QUIC client endpoint (ALPN "h3"), for driving the direct door
// through every good and bad handshake.
class WtTestClient {
 public:
  // `certhash`: when not empty, the server certificate must have this hash (as a browser pins
  // it); otherwise every certificate is accepted.
  static base::Result<WtTestClient> create(const asio::any_io_executor& executor,
                                           quic::TransportSettings settings = {},
                                           std::string certhash = {},
                                           const asio::ip::udp::endpoint& bind = {
                                               asio::ip::address_v4::loopback(), 0});

  // The QUIC handshake only.
  asio::awaitable<base::Result<quic::Connection>> handshake(asio::ip::udp::endpoint server,
                                                            std::string server_name = "localhost");

  // Handshake, control stream, request as `how` says, then waits for the answer HEADERS.
  // A server that refuses shows as the error of that wait (the connection ends).
  asio::awaitable<base::Result<WtClientSession>> connect(asio::ip::udp::endpoint server,
                                                         WtCase how);
  // A well-formed session. (No default argument: GCC 12 destroys a defaulted by-value
  // argument of a coroutine twice.)
  asio::awaitable<base::Result<WtClientSession>> connect(asio::ip::udp::endpoint server);

  [[nodiscard]] const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }

 private:
  explicit WtTestClient(std::shared_ptr<quic::Endpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}
  std::shared_ptr<quic::Endpoint> endpoint_;
};

// What a viewer stream carried: the description (JSON text) and the pictures read.
struct ViewerCapture {
  std::string meta_json;
  std::vector<std::vector<std::uint8_t>> pictures;
};
// Reads the description and then `pictures` picture frames.
asio::awaitable<base::Result<ViewerCapture>> read_viewer_stream(base::ReadStream& stream,
                                                                std::size_t pictures);

// Whether `jpeg` is a JPEG image that decodes completely, at `width` × `height`.
bool decodes_as_jpeg(const std::vector<std::uint8_t>& jpeg, int width, int height);

// Standard padded base64 of the SHA-256 of `der`.
std::string certificate_hash(const std::vector<std::uint8_t>& der);

}  // namespace pelmor::testing
