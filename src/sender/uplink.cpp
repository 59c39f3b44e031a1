#include "sender/uplink.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <variant>

#include "base/console.hpp"
#include "protocol/messages.hpp"
#include "quic/connection.hpp"
#include "quic/stream.hpp"
#include "quic/transport_settings.hpp"
#include "sender/relay_viewer.hpp"
#include "transport/endpoints.hpp"

namespace pelmor::sender {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Waits for each stream the relay opens and hands it to a relay-viewer task of
// its own, which nothing keeps or waits for. Ends only when waiting fails: the
// connection is gone.
asio::awaitable<base::Error> accept_relay_viewers(quic::Connection connection,
                                                  const UplinkConfig& config) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return stream.error().context("uplink closed");
    }
    spawn_relay_viewer(config.viewer_executor, std::move(*stream), config.meta, config.picture,
                       config.stats);
  }
}

// Ping, wait for one message as the reply, pause, ping again. The control
// stream is read only right after a ping, so whatever the relay sent unasked is
// taken as the next reply. Ends only with a failure.
asio::awaitable<base::Error> keep_heartbeat(quic::BiStream& control, const UplinkTimings& timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(timings.ping_delay);
    const auto [waited] = co_await timer.async_wait(use_tuple);
    if (waited) {
      co_return base::Error::from_code(waited);
    }
    // Messages are named locals: GCC 12 mishandles temporaries of a co_await full-expression
    // in an if-statement's initialiser.
    const protocol::UplinkMsg ping = protocol::Ping{};
    const auto pinged = co_await protocol::write_json(control.send, ping);
    if (!pinged) {
      co_return pinged.error().context("uplink ping");
    }
    timer.expires_after(timings.pong_deadline);
    auto reply = co_await (protocol::read_json(control.recv) || timer.async_wait(use_tuple));
    if (reply.index() == 1) {
      co_return base::Error(
          fmt::format("uplink heartbeat: no pong within {}", delay_text(timings.pong_deadline)));
    }
    if (auto& message = std::get<0>(reply); !message) {
      co_return message.error().context("uplink pong");
    }
    // Any message counts as the reply; its content is not looked at.
  }
}

}  // namespace

std::string socket_address_text(const asio::ip::udp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

asio::awaitable<base::Error> uplink_session(std::shared_ptr<quic::Endpoint> endpoint,
                                            const UplinkConfig& config,
                                            const UplinkTimings& timings) {
  const auto relay = fmt::format("{}:{}", config.relay_host, config.relay_port);

  // An empty name does not resolve: the resolver would take it for the loopback address.
  if (config.relay_host.empty()) {
    co_return base::Error::from_code(asio::error::host_not_found).context("resolving " + relay);
  }
  // Resolved afresh on every attempt; only the first address is ever tried.
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  const auto [resolve_error, addresses] =
      co_await resolver.async_resolve(config.relay_host, std::to_string(config.relay_port),
                                      asio::ip::resolver_base::numeric_service, use_tuple);
  if (resolve_error) {
    co_return base::Error::from_code(resolve_error).context("resolving " + relay);
  }
  if (addresses.empty()) {
    co_return base::Error("no address for " + relay);
  }
  const auto address = addresses.begin()->endpoint();
  spdlog::debug("uplink: attempt to {} at {}", relay, socket_address_text(address));

  auto connecting = endpoint->connect(address, config.relay_host);
  if (!connecting) {
    co_return connecting.error().context("connecting uplink to " + socket_address_text(address));
  }
  auto connection = co_await connecting->wait();
  if (!connection) {
    co_return connection.error().context("uplink handshake");
  }
  base::print_out(fmt::format("  [relay ] uplink connected -> {}", socket_address_text(address)));

  auto control = co_await connection->open_bi();
  if (!control) {
    co_return control.error();
  }
  // The heartbeat keeps a share of the connection credit: viewer streams the relay does not
  // read cannot take it all and starve the ping.
  if (auto kind = co_await control->send.set_send_kind(quic::SendKind::control); !kind) {
    co_return kind.error();
  }
  // Nothing is read in answer to the hello; serving starts at once.
  const protocol::UplinkMsg hello = protocol::Hello{config.name};
  const auto greeted = co_await protocol::write_json(control->send, hello);
  if (!greeted) {
    co_return greeted.error();
  }

  // The first activity to fail ends the session; the other is cancelled where
  // it stands.
  auto ended =
      co_await (accept_relay_viewers(*connection, config) || keep_heartbeat(*control, timings));
  co_return std::visit([](base::Error& error) { return std::move(error); }, ended);
  // The control stream and the connection handle go here; relay viewers still
  // streaming keep the connection open until their own writes fail.
}

asio::awaitable<void> uplink_loop(UplinkConfig config, UplinkTimings timings,
                                  UplinkEndpointFactory make_endpoint) {
  const auto executor = co_await asio::this_coro::executor;
  auto endpoint = make_endpoint(executor, config.insecure);
  if (!endpoint) {
    base::print_err(fmt::format("[relay] client endpoint failed: {}", endpoint.error().message()));
    co_return;
  }
  asio::steady_timer pause(executor);
  for (;;) {
    const auto ended = co_await uplink_session(*endpoint, config, timings);
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return;
    }
    base::print_err(fmt::format("[relay] uplink ended: {} (reconnecting in {})", ended.message(),
                                delay_text(timings.reconnect_delay)));
    pause.expires_after(timings.reconnect_delay);
    const auto [waited] = co_await pause.async_wait(use_tuple);
    if (waited) {
      co_return;
    }
  }
}

void bring_up_uplink(const asio::any_io_executor& executor, const Args& args,
                     std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks,
                     std::shared_ptr<SenderStats> stats) {
  const std::string host = args.relay_host.value_or("");
  base::print_out(
      fmt::format("  [relay ] uplink : {}:{} (fallback path)", host, args.relay_uplink_port));
  UplinkConfig config{
      .relay_host = host,
      .relay_port = args.relay_uplink_port,
      .insecure = args.relay_insecure,
      .name = args.name,
      .meta = std::move(meta),
      .picture = {.width = args.width,
                  .height = args.height,
                  .fps = args.fps,
                  .quality = args.quality},
      .viewer_executor = executor,
      .stats = std::move(stats),
  };
  UplinkEndpointFactory factory =
      [stops = tasks.stop_list()](const asio::any_io_executor& endpoint_executor, bool insecure) {
        auto endpoint = transport::uplink_client_endpoint(endpoint_executor, insecure, {},
                                                          quic::TransportSettings::for_sending());
        if (endpoint) {
          stops->add(*endpoint);
        }
        return endpoint;
      };
  // The loop's two activities take turns on one strand; relay viewers run on
  // the pool.
  tasks.start(asio::make_strand(executor),
              uplink_loop(std::move(config), uplink_timings_from_environment(), std::move(factory)),
              "[relay] uplink loop ended");
}

}  // namespace pelmor::sender
