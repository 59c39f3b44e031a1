// The glibc candidate with the tuning a server would give it: at most two arenas, and every
// second a trim that hands the free pages of every arena back to the system. Linked into the
// benchmark's glibc-trim sender only.
#include <malloc.h>

#include <chrono>
#include <thread>

namespace {

struct TrimEverySecond {
  TrimEverySecond() {
    mallopt(M_ARENA_MAX, 2);
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        malloc_trim(0);
      }
    }).detach();
  }
};

const TrimEverySecond trim_every_second;

}  // namespace
