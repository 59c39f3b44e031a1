#pragma once
// Small helpers the connection core's files share: error values and socket address copies. Internal
// to the QUIC layer.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "quic/errors.hpp"

namespace pelmor::quic::detail {

// Packets of one flush once the handshake is done.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Until the handshake completes a flight is a few packets (the amplification limit holds a
// server to three times what it received): an attempt that never completes holds this much.
constexpr std::size_t kHandshakePacketsPerFlush = 8;

inline base::Error quic_error(Errc code, std::string message) {
  return base::Error(std::move(message), make_error_code(code));
}

inline std::string code_text(std::uint64_t code) {
  return std::to_string(code);
}

inline void copy_endpoint(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

// The peer's STOP_SENDING code is known only when ngtcp2 reports the stream closed.
inline base::Error stopped_error(std::optional<std::uint64_t> code) {
  std::string text = "stream stopped by peer";
  if (code) {
    text += " (code " + code_text(*code) + ")";
  }
  return quic_error(Errc::stream_stopped, std::move(text));
}

}  // namespace pelmor::quic::detail
