#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "quic/endpoint.hpp"
#include "relay/source_table.hpp"

namespace pelmor::relay {

struct ViewerLimits {
  // How long a viewer's request waits for a stream on its source's uplink (the sender allows
  // 100 at a time).
  std::chrono::milliseconds open_deadline = std::chrono::seconds(10);
  // How long the relay keeps a connection after its last answer (a refusal, the end of the
  // stream) so that the browser reads it, unless the browser closes first.
  std::chrono::milliseconds linger = std::chrono::seconds(5);
};

// Accepts WebTransport sessions on `door` until it closes. A session for "/<name>" of a listed
// source gets a stream opened on that source's uplink, and bytes are copied both ways until
// either side ends; any other path is refused with 404. Prints "+ [viewer] ..." and one
// "- [viewer] ..." per session that was accepted, one "- [viewer] ..." line on standard error
// for each refused or failed one.
asio::awaitable<void> accept_viewers(std::shared_ptr<quic::Endpoint> door,
                                     std::shared_ptr<SourceTable> sources, ViewerLimits limits);

}  // namespace pelmor::relay
