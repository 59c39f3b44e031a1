/*
 * Keeps a directory informed of this sender by posting one fixed JSON body again and again.
 * bring_up_registration decides whether to start and with what pause, then hands register_loop to
 * the task list. The loop posts, lets attempt_line turn the outcome into an error line or silence,
 * waits and repeats. A failed post does not end it, so the next attempt is also the retry.
 */
#include "sender/registration.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>

#include "base/console.hpp"
#include "net/http_client.hpp"
#include "sender/http_status.hpp"
#include "sender/register_req.hpp"

namespace pelmor::sender {
namespace {

// The pause the test hook asks for, when it is set to a decimal number.
std::optional<std::chrono::milliseconds> pause_from_environment() {
  const char* text = std::getenv("PELMOR_TEST_REGISTER_PAUSE_MS");
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits(text);
  std::chrono::milliseconds::rep value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "250" gives 250 ms, while "250ms", "-5", empty text and an
  // overflowing number give nullopt and keep the default pause. "0" is accepted.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || value < 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

std::string registration_url(std::string_view base_url) {
  // "dir//" becomes "dir/register"; a base of slashes alone becomes "/register".
  while (base_url.ends_with('/')) {
    base_url.remove_suffix(1);
  }
  return fmt::format("{}/register", base_url);
}

std::optional<std::string> attempt_line(const base::Result<long>& outcome) {
  if (!outcome) {
    return fmt::format("[reg] {}", outcome.error().message());
  }
  if (*outcome >= 200 && *outcome <= 299) {
    return std::nullopt;
  }
  return fmt::format("[reg] directory returned {}", status_text(*outcome));
}

asio::awaitable<void> register_loop(std::string directory_url, std::string name,
                                    std::optional<DirectInfo> direct, bool relay_ok,
                                    RegistrationTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  // URL, client and body are made once; every attempt sends the very same request.
  const std::string url = registration_url(directory_url);
  auto client = net::HttpClient::create(executor);
  if (!client) {
    base::print_err(fmt::format("[reg] client build failed: {}", client.error().message()));
    co_return;
  }
  const std::string body = to_json(
      RegisterReq{.name = std::move(name), .direct = std::move(direct), .relay_ok = relay_ok});

  asio::steady_timer pause(executor);
  while (true) {
    const auto outcome = co_await (*client)->post_json(url, body);
    if (const auto line = attempt_line(outcome)) {
      base::print_err(*line);
    }
    // Set only after the post has ended, so attempts never overlap: with the 15 s pause, a post
    // taking 2 s puts 17 s between starts.
    pause.expires_after(timings.pause);
    // A cancelled wait throws here, which leaves the otherwise endless loop.
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void bring_up_registration(const asio::any_io_executor& executor, const Args& args,
                           std::optional<DirectInfo> direct, TaskList& tasks) {
  if (!args.directory_url) {
    return;
  }
  base::print_out(fmt::format(
      "  reg    : {} (heartbeat {}s)", *args.directory_url,
      std::chrono::duration_cast<std::chrono::seconds>(RegistrationTimings::kPause).count()));
  RegistrationTimings timings;
  if (const auto pause = pause_from_environment()) {
    timings.pause = *pause;
  }
  // register_loop takes its parameters by value, so the coroutine holds its own copies and does
  // not need args to outlive this call.
  tasks.start(executor,
              register_loop(*args.directory_url, args.name, std::move(direct),
                            args.relay_host.has_value(), timings),
              "[reg] registration ended");
}

}  // namespace pelmor::sender
