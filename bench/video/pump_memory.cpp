// The heap one running pump holds at its peak: every malloc of the process (ours, FreeType's,
// TurboJPEG's) is counted while one pump sends pictures into a stream that discards them.
// Prints the peak above the level before the pump started, per picture size: for the first pump,
// which makes the picture parts all pumps of its settings share, and for each further pump.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/console.hpp"
#include "video/still_layers.hpp"
#include "video/stream_video.hpp"

// glibc's own allocator entry points, which the counting malloc below forwards to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};

void* counted(void* pointer) {
  if (pointer != nullptr) {
    const auto now = heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
                     static_cast<std::int64_t>(malloc_usable_size(pointer));
    auto peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return pointer;
}

void uncounted(void* pointer) {
  if (pointer != nullptr) {
    heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
  }
}

}  // namespace

// The process's allocator, wrapped so every allocation is counted.
extern "C" {
void* malloc(std::size_t size) {
  return counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) {
  return counted(__libc_calloc(count, size));
}
void* realloc(void* pointer, std::size_t size) {
  uncounted(pointer);
  void* moved = __libc_realloc(pointer, size);
  if (moved == nullptr && size != 0 && pointer != nullptr) {
    return counted(pointer);  // failed: the old block stays
  }
  return counted(moved);
}
void free(void* pointer) {
  uncounted(pointer);
  __libc_free(pointer);
}
void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) {
    return ENOMEM;
  }
  *out = counted(pointer);
  return 0;
}
}

namespace {

using namespace pelmor;

// Takes every byte and keeps none; fails once `pictures` frames after the metadata went out,
// which ends the pump as a departing viewer would.
class DiscardStream final : public base::WriteStream {
 public:
  explicit DiscardStream(std::size_t pictures) : writes_left_(2 * (pictures + 1)) {}
  asio::awaitable<base::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override {
    if (writes_left_ == 0) {
      co_return base::fail("viewer left");
    }
    --writes_left_;
    co_return bytes.size();
  }

 private:
  std::size_t writes_left_;
};

std::int64_t peak_of_one_pump(const video::PictureSettings& settings, std::size_t pictures) {
  asio::io_context io;
  const auto meta = std::make_shared<const protocol::StreamMeta>(
      protocol::StreamMeta{"bench", "2026-12-20T00:00:00Z", "video only", settings.width,
                           settings.height, settings.fps});
  DiscardStream stream(pictures);
  const std::int64_t before = heap_now.load();
  heap_peak.store(before);
  auto done = asio::co_spawn(io, video::stream_video(stream, meta, settings), asio::use_future);
  io.run();
  if (!done.get()) {
    std::abort();
  }
  return heap_peak.load() - before;
}

}  // namespace

// A benchmark that meets an exception ends with std::terminate's report of it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main() {
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{640, 480}, {1280, 720}}) {
    for (const std::uint8_t q : {90, 85}) {
      const video::PictureSettings settings{.width = w, .height = h, .fps = 1000, .quality = q};
      const std::int64_t peak = peak_of_one_pump(settings, 60);
      // Another pump of these settings holding the shared parts already.
      const auto shared = video::StillLayers::shared(w, h, settings.fps);
      const std::int64_t further = peak_of_one_pump(settings, 60);
      base::print_out(fmt::format(
          "pump {}x{} q{}: peak heap {:.2f} MiB ({} bytes) for the first pump, {:.2f} MiB ({} "
          "bytes) for each further one; shared by all: {} bytes",
          w, h, q, static_cast<double>(peak) / (1024.0 * 1024.0), peak,
          static_cast<double>(further) / (1024.0 * 1024.0), further,
          shared ? (*shared)->bytes_held() : 0));
    }
  }
  // At 30 fps the sweep bar crosses the picture in about a second: two seconds let every
  // interval the bar and the timecode touch keep its earlier codings, as a long-lived pump does.
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{640, 480}, {1280, 720}}) {
    const video::PictureSettings settings{.width = w, .height = h, .fps = 30, .quality = 90};
    const std::int64_t peak = peak_of_one_pump(settings, 60);
    base::print_out(fmt::format("pump {}x{} q90 at 30 fps for 2 s: peak heap {:.2f} MiB ({} bytes)",
                                w, h, static_cast<double>(peak) / (1024.0 * 1024.0), peak));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  base::print_out(
      fmt::format("process peak RSS {:.1f} MiB", static_cast<double>(usage.ru_maxrss) / 1024.0));
  return 0;
}
