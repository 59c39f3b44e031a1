/*
 * Runs a coroutine detached and turns its end into callbacks: the completion handler gets the
 * escaped exception, or null after a normal end.
 */
#include "sender/spawn_reporting.hpp"

#include <asio/co_spawn.hpp>
#include <utility>

namespace pelmor::sender {

// Must not be given null, which std::rethrow_exception does not allow; spawn_reporting checks
// before it calls.
std::string escaped_text(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& fault) {
    return fault.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void spawn_reporting(const asio::any_io_executor& executor, asio::awaitable<void> task,
                     EscapeReport report, std::function<void()> ended) {
  asio::co_spawn(
      executor, std::move(task),
      [report = std::move(report), ended = std::move(ended)](const std::exception_ptr& escaped) {
        if (escaped) {
          report(escaped_text(escaped));
        }
        if (ended) {
          ended();
        }
      });
}

}  // namespace pelmor::sender
