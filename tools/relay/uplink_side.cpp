/*
 * Runs the sender side of the relay: an accept loop spawns one task per incoming connection, and
 * that task takes it from handshake to removal from the shared table. The first message on the
 * control stream supplies the name, and the ping loop then holds the task until the uplink ends.
 * Entries are added and removed by the same task, matched by the generation that add returned.
 */
#include "relay/uplink_side.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "base/console.hpp"
#include "protocol/messages.hpp"
#include "relay/rethrow.hpp"
#include "relay/within.hpp"

namespace pelmor::relay {
namespace {

// Whole seconds print as seconds: 10000 ms gives "10s", 1500 ms gives "1500ms".
std::string millis_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) {
    return fmt::format("{}s", delay.count() / 1000);
  }
  return fmt::format("{}ms", delay.count());
}

// Reads the hello; the source name, or why there is none.
asio::awaitable<base::Result<std::string>> read_hello(quic::BiStream& control,
                                                      const UplinkLimits& limits) {
  auto message = co_await within(protocol::read_json(control.recv), limits.hello_deadline);
  // Two layers to unwrap: an empty optional means that the deadline passed, and a failed result
  // inside it means that the read itself failed.
  if (!message) {
    co_return base::fail(fmt::format("no hello within {}", millis_text(limits.hello_deadline)));
  }
  if (!*message) {
    co_return base::fail(message->error().context("reading the hello"));
  }
  const auto* hello = std::get_if<protocol::Hello>(&**message);
  if (hello == nullptr) {
    co_return base::fail("the first control message is not a hello");
  }
  if (hello->name.empty()) {
    co_return base::fail("the hello names no source");
  }
  co_return hello->name;
}

// Answers every ping with a pong until the control stream ends, fails or stays silent too
// long; returns why it ended.
asio::awaitable<base::Error> answer_pings(quic::BiStream& control, const UplinkLimits& limits) {
  const protocol::UplinkMsg pong = protocol::Pong{};
  for (;;) {
    // The limit starts afresh for each message, so it measures silence and not the uplink's total
    // age.
    auto message = co_await within(protocol::read_json(control.recv), limits.silence_limit);
    if (!message) {
      co_return base::Error(fmt::format("nothing heard for {}", millis_text(limits.silence_limit)));
    }
    if (!*message) {
      co_return message->error();
    }
    // Other messages get no answer, but they still count as a sign of life.
    if (!std::holds_alternative<protocol::Ping>(**message)) {
      continue;
    }
    if (auto answered = co_await protocol::write_json(control.send, pong); !answered) {
      co_return answered.error().context("answering a ping");
    }
  }
}

// Takes its arguments by value because the spawned task outlives the loop iteration that created
// it. Before the name is listed, each failure prints one line and returns, leaving the table
// untouched.
asio::awaitable<void> serve_uplink(quic::Incoming incoming, std::shared_ptr<SourceTable> sources,
                                   UplinkLimits limits) {
  const std::string peer = address_text(incoming.remote_endpoint());
  auto connection = co_await incoming.accept();
  if (!connection) {
    base::print_err(
        fmt::format("- [uplink] {} handshake failed: {}", peer, connection.error().message()));
    co_return;
  }
  auto control = co_await within(connection->accept_bi(), limits.hello_deadline);
  // The order of the test matters: the inner result may be looked at only when the deadline did
  // not pass.
  if (!control || !*control) {
    base::print_err(
        fmt::format("- [uplink] {} opened no control stream: {}", peer,
                    control ? (*control).error().message() : "none within the deadline"));
    connection->close(0, "no control stream");
    co_return;
  }
  // Refers into `control`, which has to stay alive as long as the stream is used.
  quic::BiStream& stream = **control;
  auto name = co_await read_hello(stream, limits);
  if (!name) {
    base::print_err(fmt::format("- [uplink] {} refused: {}", peer, name.error().message()));
    connection->close(0, "no hello");
    co_return;
  }

  // The new entry is in place before the old connection is closed. When the old task wakes and
  // calls remove with its own generation, it gets false and leaves this entry alone.
  auto added = sources->add(*name, *connection);
  if (added.replaced) {
    // Its own task prints its "-" line when it notices.
    added.replaced->close(0, "replaced by a newer uplink with the same name");
  }
  base::print_out(fmt::format("+ [uplink] {} from {}", *name, peer));

  const auto ended = co_await answer_pings(stream, limits);
  // Unlisting comes before closing, so that new viewers stop finding this connection. The result
  // also picks the reason printed below: false means that a newer uplink took the name.
  const bool still_listed = sources->remove(*name, added.generation);
  // Closing ends the viewer streams on this uplink at once.
  connection->close(0, "uplink ended");
  base::print_out(fmt::format("- [uplink] {} from {} ended: {}", *name, peer,
                              still_listed ? ended.message() : "replaced by a newer uplink"));
}

}  // namespace

std::string address_text(const asio::ip::udp::endpoint& address) {
  // A dual-stack socket shows IPv4 peers as mapped IPv6 addresses.
  if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    // A mapped address also counts as IPv6, so this case must come before the bracketed one.
    return fmt::format(
        "{}:{}",
        asio::ip::make_address_v4(asio::ip::v4_mapped, address.address().to_v6()).to_string(),
        address.port());
  }
  // The brackets keep the address's own colons apart from the one before the port.
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

asio::awaitable<void> accept_uplinks(std::shared_ptr<quic::Endpoint> endpoint,
                                     std::shared_ptr<SourceTable> sources, UplinkLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    // A failed accept ends only this loop; uplinks already being served go on in their own tasks.
    if (!incoming) {
      co_return;
    }
    asio::co_spawn(executor, serve_uplink(std::move(*incoming), sources, limits), rethrow);
  }
}

}  // namespace pelmor::relay
