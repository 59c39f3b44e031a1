#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace pelmor::video {

// Pieces of the timecode as drawn that the timecode sources of one size and rate share. Every
// source draws the same low digits (its time counts from its own start, a picture interval
// apart), so the columns of the digits that changed, drawn once as grey over the black plate,
// are copied by the others instead of scaled from the raster again. A tile is found by
// everything its pixels depend on (its place, the target's and the raster's geometry, and the
// glyphs whose ink reaches the raster columns it reads), compared whole.
//
// Bounded like SharedCodings: a tile is kept from its second offer, and past the budget the
// oldest goes, one used since it was kept or last passed over being passed over once. Safe to
// use from any thread.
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
  struct Tile {
    Key key;
    std::vector<std::uint8_t> pixels;
    bool used = false;
  };
  using Order = std::list<Tile>;  // newest first

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::size_t held_ = 0;
  Order order_;
  std::map<Key, Order::iterator> index_;
  std::vector<std::uint64_t> offered_;  // hashes of keys offered once, by a slot of the hash
};

}  // namespace pelmor::video
