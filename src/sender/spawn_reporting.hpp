#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace pelmor::sender {

// Told the text of an exception that escaped a spawned task.
using EscapeReport = std::function<void(std::string_view what)>;

// The text of an escaped exception: its what() for a standard exception, else a note saying
// it was none.
std::string escaped_text(const std::exception_ptr& escaped);

// Starts `task` on `executor` as a task of its own that nobody waits for. An exception that
// escapes it is handed to `report`, never dropped; `ended`, when given, runs after the task
// has ended in any way (after `report`).
void spawn_reporting(const asio::any_io_executor& executor, asio::awaitable<void> task,
                     EscapeReport report, std::function<void()> ended = {});

}  // namespace pelmor::sender
