/*
 * Puts one mutex around the tile cache, held for the whole of each lookup, offer and count.
 */
#include "video/shared_tiles.hpp"

namespace pelmor::video {
namespace {

constexpr std::size_t offered_slots = 1024;

// Used only to remember first offers; find compares whole keys, so a collision can keep a tile
// early but cannot return the wrong one.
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
    : kept_(budget_bytes, overhead_per_tile, offered_slots) {}

bool SharedTiles::find(const Key& key, std::vector<std::uint8_t>& into) {
  const std::scoped_lock lock(mutex_);
  const std::vector<std::uint8_t>* tile = kept_.find(key);
  if (tile == nullptr) {
    return false;
  }
  // Copied under the lock, since another thread's offer could free the found bytes.
  into.assign(tile->begin(), tile->end());
  return true;
}

void SharedTiles::offer(const Key& key, std::span<const std::uint8_t> tile) {
  const std::scoped_lock lock(mutex_);
  kept_.offer(key, hash_of(key), tile);
}

std::size_t SharedTiles::tiles_held() const {
  const std::scoped_lock lock(mutex_);
  return kept_.size();
}

}  // namespace pelmor::video
