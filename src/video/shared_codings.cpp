#include "video/shared_codings.hpp"

#include <iterator>
#include <map>
#include <tuple>

namespace pelmor::video {
namespace {

// Slots remembering keys offered once: several times the codings a budget holds, so that a
// key offered again within a few seconds of pictures is still remembered.
constexpr std::size_t offered_slots = 1 << 14;

}  // namespace

SharedCodings::SharedCodings(std::size_t budget_bytes)
    : budget_(budget_bytes), offered_(offered_slots) {}

std::size_t SharedCodings::charge(const Coding& coding) const {
  return coding.bytes.size() + overhead_per_coding;
}

void SharedCodings::find_all(std::span<const Key> keys, std::vector<std::uint8_t>& bytes,
                             std::vector<std::size_t>& sizes) {
  sizes.assign(keys.size(), 0);
  const std::scoped_lock lock(mutex_);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto found = index_.find(keys[k]);
    if (found == index_.end()) {
      continue;
    }
    // Marked rather than moved to the front: a hit then writes only what it reads.
    Coding& coding = *found->second;
    coding.used = true;
    bytes.insert(bytes.end(), coding.bytes.begin(), coding.bytes.end());
    sizes[k] = coding.bytes.size();
  }
}

void SharedCodings::offer(const Key& key, std::span<const std::uint8_t> bytes) {
  const std::scoped_lock lock(mutex_);
  const std::uint64_t hash = KeyHash{}(key);
  std::uint64_t& slot = offered_[hash % offered_.size()];
  if (slot != hash) {
    slot = hash;  // the first offer: only remembered
    return;
  }
  if (bytes.size() + overhead_per_coding > budget_ || index_.contains(key)) {
    return;
  }
  order_.push_front(Coding{key, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  index_.emplace(key, order_.begin());
  held_ += charge(order_.front());
  while (held_ > budget_) {
    Coding& oldest = order_.back();
    if (oldest.used && &oldest != &order_.front()) {
      oldest.used = false;  // a second chance, at the front
      order_.splice(order_.begin(), order_, std::prev(order_.end()));
      continue;
    }
    held_ -= charge(oldest);
    index_.erase(oldest.key);
    order_.pop_back();
  }
}

std::size_t SharedCodings::bytes_held() const {
  const std::scoped_lock lock(mutex_);
  return held_;
}

std::size_t SharedCodings::codings_held() const {
  const std::scoped_lock lock(mutex_);
  return order_.size();
}

std::shared_ptr<SharedCodings> SharedCodings::in_use(std::size_t width, std::size_t height,
                                                     const CodingSettings& coding) {
  // Which codings are in use, so that every encoder of the same size and coding shares one
  // set. Encoders start on any worker thread, hence the lock; entries only observe, so the last
  // encoder to let go frees the codings.
  using Key = std::tuple<std::size_t, std::size_t, int, bool, unsigned>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<SharedCodings>> in_use;

  const std::scoped_lock lock(mutex);
  std::erase_if(in_use, [](const auto& entry) { return entry.second.expired(); });
  const Key key{width, height, coding.quality, coding.subsample_420, coding.restart_interval};
  if (const auto found = in_use.find(key); found != in_use.end()) {
    if (auto codings = found->second.lock()) {
      return codings;
    }
  }
  auto made = std::make_shared<SharedCodings>(default_budget);
  in_use[key] = made;
  return made;
}

}  // namespace pelmor::video
