#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quic/endpoint.hpp"
#include "quic/tls_context.hpp"
#include "quic/transport_settings.hpp"

namespace pelmor::transport {

// The application protocol of the direct door (HTTP/3, carrying WebTransport).
inline constexpr std::string_view kWebTransportAlpn = "h3";
// The application protocol of the relay uplink.
inline constexpr std::string_view kUplinkAlpn = "pelmor-uplink/1";

// Context messages of the builders' steps.
inline constexpr std::string_view kTls13SetupFailed = "setting up TLS 1.3 only";
inline constexpr std::string_view kSingleCertSetupFailed = "setting up the single certificate";
inline constexpr std::string_view kQuicServerConfig = "quic server config";
inline constexpr std::string_view kQuicClientConfig = "quic client config";

// A QUIC server listening on `bind` (TLS 1.3 only, no client authentication), serving `chain`
// (DER, leaf first) with its PKCS#8 DER key for every server name and accepting only clients
// that offer one of `alpn`. Must run with the runtime alive; no packet is exchanged here.
// Errors: under kTls13SetupFailed, kSingleCertSetupFailed (a chain or key that cannot be
// loaded, or a key that is not the leaf's), kQuicServerConfig, or the endpoint's own
// "binding server endpoint" (address in use, no permission).
base::Result<std::shared_ptr<quic::Endpoint>> server_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::vector<quic::Der> chain, quic::Der pkcs8_key, std::vector<std::string> alpn,
    quic::TransportSettings settings = {});

// The direct door's endpoint: server_endpoint with the one ALPN "h3". An unspecified bind
// address (0.0.0.0 or ::) serves every interface of both address families ([::] with
// IPV6_V6ONLY off, or 0.0.0.0 where the system has no IPv6), so that browsers that resolve
// "localhost" to ::1 reach it too; any other address binds exactly that address.
base::Result<std::shared_ptr<quic::Endpoint>> wt_server_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::vector<quic::Der> chain, quic::Der pkcs8_key, quic::TransportSettings settings = {});

// How a client checks the server's certificate.
struct ServerVerification {
  // Accept every certificate (SkipServerVerify).
  bool insecure = false;
  // Further trusted roots (PEM), next to the public Web PKI roots, when not insecure.
  std::string extra_roots_pem;
};

// A QUIC client bound at `bind` (TLS 1.3 only, no client certificate) offering only `alpn`,
// checking servers as `verification` says: by default against the embedded public roots and
// the server name given to connect(). Errors: under kTls13SetupFailed, kQuicClientConfig, or
// the endpoint's own "binding client endpoint".
base::Result<std::shared_ptr<quic::Endpoint>> client_endpoint(
    const asio::any_io_executor& executor, const asio::ip::udp::endpoint& bind,
    std::vector<std::string> alpn, const ServerVerification& verification,
    quic::TransportSettings settings = {});

// The relay uplink's client: ALPN "pelmor-uplink/1", bound at 0.0.0.0:0 (IPv4, a port the
// system picks), verifying against the public roots, or accepting everything when `insecure`.
base::Result<std::shared_ptr<quic::Endpoint>> uplink_client_endpoint(
    const asio::any_io_executor& executor, bool insecure);
// The same, trusting `extra_roots_pem` as well (for relays with a private authority).
base::Result<std::shared_ptr<quic::Endpoint>> uplink_client_endpoint(
    const asio::any_io_executor& executor, bool insecure, std::string_view extra_roots_pem,
    quic::TransportSettings settings = {});

}  // namespace pelmor::transport
