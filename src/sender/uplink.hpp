#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/stream_meta.hpp"
#include "quic/endpoint.hpp"
#include "sender/args.hpp"
#include "sender/sender_stats.hpp"
#include "sender/task_list.hpp"
#include "sender/uplink_timings.hpp"
#include "video/picture_settings.hpp"

namespace pelmor::sender {

// What the uplink loop keeps for its whole life.
struct UplinkConfig {
  // Resolved afresh on every attempt, and the TLS server name of every
  // connection.
  std::string relay_host;
  std::uint16_t relay_port = 0;
  bool insecure = false;
  // Sent in every hello.
  std::string name;
  std::shared_ptr<const protocol::StreamMeta> meta;
  video::PictureSettings picture;
  // Where relay-viewer tasks run (the runtime's pool, not the loop's own
  // strand, so that their renders and encodes run in parallel).
  asio::any_io_executor viewer_executor;
  // Where relay viewers are counted; none when nothing asks.
  std::shared_ptr<SenderStats> stats;
};

// Makes the loop's QUIC client endpoint; transport::uplink_client_endpoint in
// production.
using UplinkEndpointFactory = std::function<base::Result<std::shared_ptr<quic::Endpoint>>(
    const asio::any_io_executor& executor, bool insecure)>;

// Start-up's bring-up of the uplink (only when a relay host is given): prints
// the banner line and starts uplink_loop in `tasks`, on a strand of `executor`.
// Cannot fail: every failure of the uplink happens later, inside the loop.
// Timings come from uplink_timings_from_environment.
void bring_up_uplink(const asio::any_io_executor& executor, const Args& args,
                     std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks,
                     std::shared_ptr<SenderStats> stats = {});

// Makes the client endpoint once, then runs one session after another, each
// ended by a line on standard error and followed by the reconnect delay, for
// ever. Ends only when the endpoint cannot be made (after one line), or when
// the awaiting task is cancelled.
//
// Run it on a strand: the heartbeat and the viewer acceptor of a session take
// turns on the loop's executor.
asio::awaitable<void> uplink_loop(UplinkConfig config, UplinkTimings timings,
                                  UplinkEndpointFactory make_endpoint);

// One attempt: resolve, connect, handshake, open the control stream, say hello,
// then serve relay viewers and keep the heartbeat until one of them fails.
// Returns why it ended; there is no successful end.
asio::awaitable<base::Error> uplink_session(std::shared_ptr<quic::Endpoint> endpoint,
                                            const UplinkConfig& config,
                                            const UplinkTimings& timings);

// A socket address as the uplink's lines show it: 192.0.2.7:4434,
// [2001:db8::1]:4434.
std::string socket_address_text(const asio::ip::udp::endpoint& address);

}  // namespace pelmor::sender
