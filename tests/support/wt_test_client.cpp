/*
 * Plays the client half of a WebTransport handshake over HTTP/3, building the stream bytes by hand
 * so that a WtCase can bend single steps. create sets up a QUIC endpoint with the certificate
 * check. connect then runs the handshake, opens the unidirectional streams, sends the CONNECT
 * request and waits for the answer, in that order, and gathers the result in a WtClientSession.
 * open_stream uses the session id stored there, so it needs a finished connect. The remaining
 * functions read a viewer stream, test a picture and hash a certificate for the pin check.
 */
#include "support/wt_test_client.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <turbojpeg.h>

#include <array>
#include <memory>

#include "h3/frame.hpp"
#include "h3/varint.hpp"
#include "h3/wt_stream.hpp"
#include "protocol/frame_codec.hpp"
#include "quic/tls_context.hpp"

namespace pelmor::testing {
namespace {

// Accepts a server whose certificate has the pinned hash, or any server when none is pinned.
class PinnedVerifier final : public quic::CertificateVerifier {
 public:
  explicit PinnedVerifier(std::string certhash) : certhash_(std::move(certhash)) {}
  [[nodiscard]] std::string_view name() const override { return "PinnedVerifier"; }
  [[nodiscard]] base::Result<void> verify(std::span<const quic::Der> chain,
                                          std::string_view /*server_name*/) const override {
    if (certhash_.empty()) {
      return {};
    }
    // The emptiness test comes first because front() on an empty span is undefined. Just the first
    // certificate is hashed; an empty hash from a failed encoding cannot equal the pin, which is
    // not empty here.
    if (chain.empty() || certificate_hash(chain.front()) != certhash_) {
      return base::fail("server certificate does not have the pinned hash");
    }
    return {};
  }

 private:
  std::string certhash_;
};

std::vector<std::uint8_t> varint_bytes(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  (void)h3::append_varint(out, value);
  return out;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::vector<std::uint8_t> frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
  return h3::encode_frame(type, payload).value();
}

// A QPACK stream opening: its stream type, and for the encoder stream the one instruction
// Chromium sends ("Set Dynamic Table Capacity 0").
std::vector<std::uint8_t> qpack_stream(std::uint64_t type) {
  auto bytes = varint_bytes(type);
  if (type == 0x02) {
    bytes.push_back(0x20);
  }
  return bytes;
}

std::vector<std::uint8_t> control_stream(const WtCase& how) {
  auto bytes = varint_bytes(h3::kControlStreamType);
  if (how.grease_frames) {
    // Reserved types have the form 0x1f * N + 0x21. N = 3 gives 126, too large for a one-byte
    // varint (up to 63), so the receiver must skip a longer type.
    append(bytes, frame(0x21 + 0x1f * 3, std::vector<std::uint8_t>{1, 2, 3}));
  }
  if (how.control_starts_with_headers) {
    // The two zero bytes are a QPACK prefix with no header fields after it. Returning here means
    // that no SETTINGS frame follows.
    append(bytes, frame(h3::frame_type::headers, std::vector<std::uint8_t>{0, 0}));
    return bytes;
  }
  std::vector<h3::Setting> settings = how.settings;
  if (how.grease_setting) {
    // The middle position puts real settings on both sides: the seven defaults give index 3,
    // between 0x07 and h3_datagram.
    settings.insert(settings.begin() + static_cast<std::ptrdiff_t>(settings.size() / 2),
                    h3::Setting{0x1f * 5 + 0x21, 77});
  }
  auto payload = h3::encode_settings_payload(settings).value();
  if (how.oversized_settings) {
    // Reserved settings (which a receiver would skip) until the frame is over the limit.
    while (payload.size() <= h3::kMaxFramePayload) {
      // 0x21 and 0 each take one byte, so a round adds two bytes and the payload ends one or two
      // bytes over the limit.
      append(payload, h3::encode_settings_payload(std::vector<h3::Setting>{{0x21, 0}}).value());
    }
  }
  append(bytes, frame(h3::frame_type::settings, payload));
  return bytes;
}

std::vector<std::uint8_t> request_bytes(const WtCase& how) {
  // HTTP/3 wants pseudo-headers ahead of regular ones, so the optional ones are added in place and
  // extra_headers come later.
  h3::HeaderList headers{{":method", "CONNECT"}};
  if (how.protocol) {
    headers.push_back({":protocol", *how.protocol});
  }
  headers.push_back({":scheme", "https"});
  if (how.with_authority) {
    headers.push_back({":authority", "localhost"});
  }
  headers.push_back({":path", how.path});
  headers.push_back({"origin", "http://127.0.0.1"});
  headers.push_back({"sec-webtransport-http3-draft02", "1"});
  headers.insert(headers.end(), how.extra_headers.begin(), how.extra_headers.end());
  if (how.oversized_headers) {
    // Stays over 65,536 bytes even with Huffman coding: 'p' takes 6 bits, so 100,000 of them make
    // 75,000 bytes.
    headers.push_back({"x-padding", std::string(100000, 'p')});
  }
  std::vector<std::uint8_t> bytes;
  if (how.grease_frames) {
    append(bytes, frame(0x21, std::vector<std::uint8_t>(10, 0)));
  }
  append(bytes, frame(h3::frame_type::headers, h3::encode_header_block(headers).value()));
  return bytes;
}

// bytes is taken by value so the coroutine owns it while suspended. The stream comes back
// unfinished, and the caller decides how long it stays open.
asio::awaitable<base::Result<quic::SendStream>> open_uni_with(quic::Connection& connection,
                                                              std::vector<std::uint8_t> bytes) {
  auto stream = co_await connection.open_uni();
  if (!stream) {
    co_return base::fail(stream.error().context("opening a unidirectional stream"));
  }
  if (auto written = co_await stream->write(bytes); !written) {
    co_return base::fail(written.error().context("writing a unidirectional stream"));
  }
  co_return std::move(*stream);
}

}  // namespace

std::vector<h3::Setting> browser_settings() {
  return {{0x01, 0}, {0x06, 16384},   {0x07, 100},      {h3::setting_id::h3_datagram, 1},
          {0x08, 1}, {0x2b603742, 1}, {0xc671706a, 100}};
}

// Returns the first exact match, so names must be given in lower case, as HTTP/3 sends them.
std::optional<std::string> WtClientSession::header(std::string_view name) const {
  for (const auto& h : response) {
    if (h.name == name) {
      return h.value;
    }
  }
  return std::nullopt;
}

asio::awaitable<base::Result<quic::BiStream>> WtClientSession::open_stream() {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return base::fail(stream.error().context("opening a session stream"));
  }
  // The preamble carries the session id and has to come first on the stream, as it ties the stream
  // to its session.
  const auto preamble = h3::encode_wt_bidi_preamble(id).value();
  if (auto written = co_await stream->send.write(preamble); !written) {
    co_return base::fail(written.error().context("writing the stream preamble"));
  }
  co_return std::move(*stream);
}

base::Result<WtTestClient> WtTestClient::create(const asio::any_io_executor& executor,
                                                quic::TransportSettings settings,
                                                std::string certhash,
                                                const asio::ip::udp::endpoint& bind) {
  auto tls = quic::ClientTlsContext::with_verifier(
      {"h3"}, std::make_shared<PinnedVerifier>(std::move(certhash)));
  if (!tls) {
    return base::fail(tls.error());
  }
  auto endpoint = quic::Endpoint::client(executor, bind, *tls, settings);
  if (!endpoint) {
    return base::fail(endpoint.error());
  }
  return WtTestClient(std::move(*endpoint));
}

asio::awaitable<base::Result<quic::Connection>> WtTestClient::handshake(
    asio::ip::udp::endpoint server, std::string server_name) {
  auto connecting = endpoint_->connect(server, server_name);
  if (!connecting) {
    co_return base::fail(connecting.error());
  }
  co_return co_await connecting->wait();
}

asio::awaitable<base::Result<WtClientSession>> WtTestClient::connect(asio::ip::udp::endpoint server,
                                                                     WtCase how) {
  auto connection = co_await handshake(server);
  if (!connection) {
    co_return base::fail(connection.error());
  }
  WtClientSession session;
  session.connection = *connection;

  std::vector<std::vector<std::uint8_t>> uni;
  // By default the order is control, 0x02, 0x03; with this switch it is 0x02, control, 0x03. The
  // encoder stream is then sent even when qpack_streams is off, and the test below keeps it from
  // being opened twice.
  if (how.first_uni_not_control) {
    uni.push_back(qpack_stream(0x02));
  }
  uni.push_back(control_stream(how));
  if (how.qpack_streams && !how.first_uni_not_control) {
    uni.push_back(qpack_stream(0x02));
  }
  if (how.qpack_streams) {
    uni.push_back(qpack_stream(0x03));
  }
  for (auto& bytes : uni) {
    auto stream = co_await open_uni_with(session.connection, std::move(bytes));
    if (!stream) {
      co_return base::fail(stream.error());
    }
    // HTTP/3 treats the closing of a control or QPACK stream as a connection error, so the session
    // holds them.
    session.uni_streams.push_back(std::move(*stream));
  }

  auto request = co_await session.connection.open_bi();
  if (!request) {
    co_return base::fail(request.error().context("opening the request stream"));
  }
  session.request = std::move(*request);
  session.id = static_cast<std::uint64_t>(session.request.send.id());
  // The request stream is not finished after the write, since the session lasts only as long as it
  // is open.
  if (auto written = co_await session.request.send.write(request_bytes(how)); !written) {
    co_return base::fail(written.error().context("writing the request"));
  }
  auto answer = co_await h3::read_first_frame(
      session.request.recv, {"the response stream", h3::frame_type::headers, true});
  if (!answer) {
    co_return base::fail(answer.error());
  }
  auto headers = h3::decode_header_block(answer->payload);
  if (!headers) {
    co_return base::fail(headers.error());
  }
  // The :status is not checked: a refusal that arrives as HEADERS still yields a session, and the
  // caller must look at header(":status").
  session.response = std::move(*headers);
  co_return session;
}

asio::awaitable<base::Result<WtClientSession>> WtTestClient::connect(
    asio::ip::udp::endpoint server) {
  return connect(std::move(server), WtCase{});
}

asio::awaitable<base::Result<ViewerCapture>> read_viewer_stream(base::ReadStream& stream,
                                                                std::size_t pictures) {
  ViewerCapture capture;
  // Runs pictures + 1 times, as the description is frame 0: for two pictures it reads three
  // frames, for none just the description.
  for (std::size_t i = 0; i <= pictures; ++i) {
    auto payload = co_await protocol::read_frame(stream);
    if (!payload) {
      co_return base::fail(payload.error());
    }
    if (!*payload) {
      co_return base::fail("the viewer stream ended");
    }
    if (i == 0) {
      capture.meta_json.assign((*payload)->begin(), (*payload)->end());
    } else {
      capture.pictures.push_back(std::move(**payload));
    }
  }
  co_return capture;
}

bool decodes_as_jpeg(const std::vector<std::uint8_t>& jpeg, int width, int height) {
  const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
  int w = 0;
  int h = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &w, &h, &subsampling,
                          &colorspace) != 0) {
    return false;
  }
  if (w != width || h != height) {
    return false;
  }
  // Allocated after the size check, so the caller's width and height bound it: 640 × 480 needs
  // 921,600 bytes. A picture cut short could still have a good header, hence the full decode.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  return tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) ==
         0;
}

std::string certificate_hash(const std::vector<std::uint8_t>& der) {
  std::array<std::uint8_t, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data());
  const gnutls_datum_t in{digest.data(), static_cast<unsigned>(digest.size())};
  gnutls_datum_t out{};
  if (gnutls_base64_encode2(&in, &out) < 0) {
    return {};
  }
  // Copied before gnutls_free releases the buffer that GnuTLS allocated. The 32-byte digest gives
  // 44 characters, the last one '='.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace pelmor::testing
