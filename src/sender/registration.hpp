#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sender/args.hpp"
#include "sender/direct_info.hpp"
#include "sender/task_list.hpp"

namespace pelmor::sender {

struct RegistrationTimings {
  // The pause after the end of each attempt, whatever its outcome.
  static constexpr std::chrono::milliseconds kPause{15000};
  std::chrono::milliseconds pause{kPause};
};

// The base URL with every trailing slash removed, then "/register". Plain text: nothing else
// of the base is looked at.
std::string registration_url(std::string_view base_url);

// The standard-error line an attempt's outcome calls for: none for a 2xx status, "[reg]
// directory returned 404 Not Found" for any other status, "[reg] <error>" when no response came.
std::optional<std::string> attempt_line(const base::Result<long>& outcome);

// Registers with the directory at `directory_url` every `timings.pause` after the end of the
// previous attempt, for ever. Ends by itself only when the HTTP client cannot be made.
asio::awaitable<void> register_loop(std::string directory_url, std::string name,
                                    std::optional<DirectInfo> direct, bool relay_ok,
                                    RegistrationTimings timings = {});

// Prints the registration's banner line and starts register_loop in `tasks`; does nothing
// without --directory-url. relay_ok is whether --relay-host was given.
//
// Test hook: the environment variable PELMOR_TEST_REGISTER_PAUSE_MS (a decimal number of
// milliseconds) replaces the pause, so that process tests need not wait 15 s per attempt. The
// banner line still announces the heartbeat of 15 s.
void bring_up_registration(const asio::any_io_executor& executor, const Args& args,
                           std::optional<DirectInfo> direct, TaskList& tasks);

}  // namespace pelmor::sender
