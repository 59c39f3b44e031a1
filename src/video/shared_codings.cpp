#include "video/shared_codings.hpp"

#include <tuple>

#include "video/in_use.hpp"

namespace pelmor::video {
namespace {

// Slots remembering keys offered once: several times the codings a budget holds, so that a
// key offered again within a few seconds of pictures is still remembered.
constexpr std::size_t offered_slots = 1 << 14;

}  // namespace

SharedCodings::SharedCodings(std::size_t budget_bytes)
    : kept_(budget_bytes, overhead_per_coding, offered_slots) {}

void SharedCodings::find_all(std::span<const Key> keys, std::vector<std::uint8_t>& bytes,
                             std::vector<std::size_t>& sizes) {
  sizes.assign(keys.size(), 0);
  const std::scoped_lock lock(mutex_);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (const std::vector<std::uint8_t>* coding = kept_.find(keys[k])) {
      bytes.insert(bytes.end(), coding->begin(), coding->end());
      sizes[k] = coding->size();
    }
  }
}

void SharedCodings::offer(const Key& key, std::span<const std::uint8_t> bytes) {
  const std::scoped_lock lock(mutex_);
  kept_.offer(key, KeyHash{}(key), bytes);
}

std::size_t SharedCodings::bytes_held() const {
  const std::scoped_lock lock(mutex_);
  return kept_.bytes_held();
}

std::size_t SharedCodings::codings_held() const {
  const std::scoped_lock lock(mutex_);
  return kept_.size();
}

std::shared_ptr<SharedCodings> SharedCodings::in_use(std::size_t width, std::size_t height,
                                                     const CodingSettings& coding) {
  // Which codings are in use, so that every encoder of the same size and coding shares one
  // set; the last encoder to let go frees it.
  static InUse<std::tuple<std::size_t, std::size_t, int, bool, unsigned>, SharedCodings> in_use;
  return in_use.find_or_make(
      {width, height, coding.quality, coding.subsample_420, coding.restart_interval},
      [] { return std::make_shared<SharedCodings>(default_budget); });
}

}  // namespace pelmor::video
