#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "video/second_offer_cache.hpp"

namespace pelmor::video {

// Pieces of the timecode as drawn that the timecode sources of one size and rate share. Every
// source draws the same low digits (its time counts from its own start, a picture interval
// apart), so the columns of the digits that changed, drawn once as grey over the black plate,
// are copied by the others instead of scaled from the raster again. A tile is found by
// everything its pixels depend on (its place, the target's and the raster's geometry, and the
// glyphs whose ink reaches the raster columns it reads), compared whole.
//
// Bounded by a byte budget, kept from their second offer (see SecondOfferCache). Safe to use
// from any thread.
class SharedTiles {
 public:
  using Key = std::vector<std::uint64_t>;

  explicit SharedTiles(std::size_t budget_bytes);

  // Copies the tile of `key` into `into` (replacing its contents) and returns true when one is
  // held; it is marked used.
  bool find(const Key& key, std::vector<std::uint8_t>& into);
  // Offers the tile of `key`, kept if the key was offered before and fits the budget.
  void offer(const Key& key, std::span<const std::uint8_t> tile);

  [[nodiscard]] std::size_t tiles_held() const;

  // Bytes charged per tile beyond its pixels: its key, list node and index entry.
  static constexpr std::size_t overhead_per_tile = 256;

 private:
  mutable std::mutex mutex_;
  SecondOfferCache<Key> kept_;
};

}  // namespace pelmor::video
