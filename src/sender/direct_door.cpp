#include "sender/direct_door.hpp"

#include "base/console.hpp"

namespace pelmor::sender {

base::Result<std::optional<DirectInfo>> bring_up_direct_door(
    const asio::any_io_executor& /*executor*/, const Args& args,
    std::shared_ptr<const protocol::StreamMeta> /*meta*/, TaskList& /*tasks*/) {
  if (args.no_direct) {
    base::print_out("  [direct] disabled (--no-direct) — viewers go via the relay");
    return std::nullopt;
  }
  return base::fail(base::Error("the direct door is not part of this build yet")
                        .context("starting WebTransport endpoint"));
}

}  // namespace pelmor::sender
