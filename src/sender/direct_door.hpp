#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "protocol/stream_meta.hpp"
#include "sender/args.hpp"
#include "sender/direct_info.hpp"
#include "sender/task_list.hpp"

namespace pelmor::sender {

// Brings up the direct door: prints its banner lines, starts its accept loop in `tasks` and
// returns its advertisement; with --no-direct prints the "disabled" line and returns none.
base::Result<std::optional<DirectInfo>> bring_up_direct_door(
    const asio::any_io_executor& executor, const Args& args,
    std::shared_ptr<const protocol::StreamMeta> meta, TaskList& tasks);

}  // namespace pelmor::sender
