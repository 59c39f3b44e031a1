/*
 * Pairs each spawned task with a promise whose future the list keeps, so waiting also covers tasks
 * that end by an exception.
 */
#include "sender/task_list.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/console.hpp"

namespace pelmor::sender {

void TaskList::start(const asio::any_io_executor& executor, asio::awaitable<void> task,
                     std::string ending) {
  // Shared because std::function needs a copyable callable, and a std::promise cannot be copied.
  auto done = std::make_shared<std::promise<void>>();
  tasks_.push_back(done->get_future());
  spawn_reporting(
      executor, std::move(task),
      [ending = std::move(ending)](std::string_view what) {
        base::print_err(fmt::format("{}: {}", ending, what));
      },
      [done] { done->set_value(); });
}

}  // namespace pelmor::sender
