#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "relay/source_table.hpp"

namespace pelmor::relay {

struct UplinkLimits {
  // The hello must arrive this soon after the handshake.
  std::chrono::milliseconds hello_deadline = std::chrono::seconds(10);
  // An uplink that sends nothing on its control stream for this long is dropped, with its
  // viewers. Senders ping every 5 s and give up after 10 s without a pong, so a live one is
  // never this quiet; a sender that was killed (and sent no close) is noticed here rather than
  // at the transport's 30 s idle time-out.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(20);
};

// "127.0.0.1:4433", "[::1]:4433".
std::string address_text(const asio::ip::udp::endpoint& address);

// Accepts sender uplinks on `endpoint` until it closes; each one is served by its own task:
// handshake, hello (the name it is listed under), then a pong for every ping until the uplink
// ends. Prints "+ [uplink] ..." when a source is listed and one "- [uplink] ..." when it goes.
asio::awaitable<void> accept_uplinks(std::shared_ptr<quic::Endpoint> endpoint,
                                     std::shared_ptr<SourceTable> sources, UplinkLimits limits);

}  // namespace pelmor::relay
