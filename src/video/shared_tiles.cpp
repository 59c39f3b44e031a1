#include "video/shared_tiles.hpp"

#include <iterator>

namespace pelmor::video {
namespace {

constexpr std::size_t offered_slots = 1024;

std::uint64_t hash_of(const SharedTiles::Key& key) {
  std::uint64_t state = 0x243F6A8885A308D3ULL;
  for (const std::uint64_t word : key) {
    state = (state ^ word) * 0x9E3779B97F4A7C15ULL;
    state ^= state >> 29;
  }
  return state;
}

}  // namespace

SharedTiles::SharedTiles(std::size_t budget_bytes)
    : budget_(budget_bytes), offered_(offered_slots) {}

bool SharedTiles::find(const Key& key, std::vector<std::uint8_t>& into) {
  const std::scoped_lock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) {
    return false;
  }
  found->second->used = true;
  into.assign(found->second->pixels.begin(), found->second->pixels.end());
  return true;
}

void SharedTiles::offer(const Key& key, std::span<const std::uint8_t> tile) {
  const std::scoped_lock lock(mutex_);
  const std::uint64_t hash = hash_of(key);
  std::uint64_t& slot = offered_[hash % offered_.size()];
  if (slot != hash) {
    slot = hash;  // the first offer: only remembered
    return;
  }
  const std::size_t charge = tile.size() + overhead_per_tile;
  if (charge > budget_ || index_.contains(key)) {
    return;
  }
  order_.push_front(Tile{key, std::vector<std::uint8_t>(tile.begin(), tile.end())});
  index_.emplace(key, order_.begin());
  held_ += charge;
  while (held_ > budget_) {
    Tile& oldest = order_.back();
    if (oldest.used && &oldest != &order_.front()) {
      oldest.used = false;  // a second chance, at the front
      order_.splice(order_.begin(), order_, std::prev(order_.end()));
      continue;
    }
    held_ -= oldest.pixels.size() + overhead_per_tile;
    index_.erase(oldest.key);
    order_.pop_back();
  }
}

std::size_t SharedTiles::tiles_held() const {
  const std::scoped_lock lock(mutex_);
  return order_.size();
}

}  // namespace pelmor::video
