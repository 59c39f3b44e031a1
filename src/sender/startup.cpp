/*
 * Takes the process from nothing to serving: a runtime is built, logging, crypto and the command
 * line are set up, then the ways to reach viewers are brought up and waited for. The direct door
 * comes first because the viewer page and the registration both take its result. A failure of the
 * door or the page ends start-up with status 1, while the uplink and registration calls give no
 * result to check. Long-running work is gathered in one TaskList, whose stop list is what a signal
 * closes.
 */
#include "sender/startup.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/console.hpp"
#include "protocol/stream_meta.hpp"
#include "sender/command_line.hpp"
#include "sender/direct_door.hpp"
#include "sender/logging.hpp"
#include "sender/registration.hpp"
#include "sender/runtime.hpp"
#include "sender/shutdown.hpp"
#include "sender/started_at.hpp"
#include "sender/task_list.hpp"
#include "sender/uplink.hpp"
#include "sender/viewer_page.hpp"
#include "transport/crypto_provider.hpp"

namespace pelmor::sender {
namespace {

// Built once per run and shared, so the door, the page and the uplink all carry the same start
// time.
std::shared_ptr<const protocol::StreamMeta> make_stream_meta(const Args& args) {
  return std::make_shared<const protocol::StreamMeta>(protocol::StreamMeta{
      .name = args.name,
      .started_at = format_rfc3339(std::chrono::system_clock::now()),
      .kind = "video only",
      .width = args.width,
      .height = args.height,
      .fps = args.fps,
  });
}

video::PictureSettings picture_settings(const Args& args) {
  return {args.width, args.height, args.fps, args.quality};
}

// Start-up proper, after the runtime exists. Returns the exit status.
int start_and_serve(const asio::any_io_executor& executor, std::span<const char* const> argv) {
  install_logging();
  if (auto crypto = transport::install_crypto_provider(); !crypto) {
    base::print_err(crypto.error().report());
    return 1;
  }

  auto parsed = parse_command_line(argv);
  if (const auto* exit = std::get_if<ExitNow>(&parsed)) {
    return exit->status;
  }
  // A reference into parsed, which must therefore stay in place while start-up uses it.
  const Args& args = std::get<Args>(parsed);
  const auto meta = make_stream_meta(args);

  base::print_out("pelmor sender ready.");
  base::print_out(fmt::format("  name   : {}", args.name));
  base::print_out(fmt::format("  source : {}x{} @ {}fps jpeg q{} (encode on demand)", args.width,
                              args.height, args.fps, args.quality));

  TaskList tasks;
  // Viewers and pictures are counted only for the page that shows them.
  const auto stats = args.page_port ? std::make_shared<SenderStats>() : nullptr;
  auto direct = bring_up_direct_door(executor, args, meta, tasks, stats);
  if (!direct) {
    base::print_err(direct.error().report());
    return 1;
  }
  std::optional<ViewerPage> page;
  // The page is opened here but started last, so a failure to open it ends start-up before the
  // uplink and the registration begin.
  if (args.page_port) {
    auto opened = open_viewer_page(executor, args, {meta, picture_settings(args), *direct}, stats);
    if (!opened) {
      base::print_err(opened.error().report());
      return 1;
    }
    page = std::move(*opened);
  }

  if (args.relay_host) {
    bring_up_uplink(executor, args, meta, tasks, stats);
  }
  if (args.directory_url) {
    bring_up_registration(executor, args, *direct, tasks);
  }
  if (page) {
    start_viewer_page(executor, std::move(*page), tasks);
  }

  base::print_out("");
  base::print_out("Serving (Ctrl-C to quit)...");
  // The list is shared and read only when the signal comes, so an endpoint the uplink loop adds
  // later is closed too.
  stop_on_signal(executor, tasks.stop_list());
  tasks.wait_all();
  return 0;
}

// One worker per processor this process may run on (its affinity mask, which taskset or a
// container narrows), unless PELMOR_WORKER_THREADS names another positive count.
unsigned worker_threads() {
  if (const char* text = std::getenv("PELMOR_WORKER_THREADS")) {
    unsigned count = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, count);
    // The whole text must be one number in range: 8 is used, while +8, 8x and 0 fall through to
    // the affinity mask.
    if (ec == std::errc() && ptr == end && count > 0) {
      return count;
    }
  }
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

int run_sender(std::span<const char* const> argv) {
  auto runtime = Runtime::create(worker_threads());
  if (!runtime) {
    base::print_err(fmt::format("Failed building the Runtime: {}", runtime.error().message()));
    return 1;
  }
  const int status = start_and_serve((*runtime)->executor(), argv);
  // Detached viewer tasks may still be running; the process ends without an orderly shutdown.
  std::fflush(nullptr);
  // _Exit runs no destructors and need not flush stdio, which is why the flush comes first.
  std::_Exit(status);
}

}  // namespace pelmor::sender
