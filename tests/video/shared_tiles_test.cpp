#include "video/shared_tiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelmor::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = SharedTiles::Key;

Bytes found(SharedTiles& tiles, const Key& key) {
  Bytes into{0xEE};  // replaced by what is found
  return tiles.find(key, into) ? into : Bytes{};
}

// Kept from the second offer; keys are compared whole (a key that is a prefix of another is
// another); past the budget the oldest goes unless it was used since it was kept.
TEST(SharedTiles, KeepsTilesOfferedTwiceWithinTheBudget) {
  const std::size_t each = 100 + SharedTiles::overhead_per_tile;
  SharedTiles tiles(2 * each);
  const auto offer_twice = [&](const Key& key, std::uint8_t value) {
    tiles.offer(key, Bytes(100, value));
    tiles.offer(key, Bytes(100, value));
  };
  tiles.offer(Key{1, 2}, Bytes(100, 1));
  EXPECT_EQ(found(tiles, Key{1, 2}), Bytes{});
  tiles.offer(Key{1, 2}, Bytes(100, 1));
  EXPECT_EQ(found(tiles, Key{1, 2}), Bytes(100, 1));
  EXPECT_EQ(found(tiles, Key{1}), Bytes{});
  offer_twice(Key{1}, 2);
  offer_twice(Key{1, 2, 3}, 3);  // {1, 2} was used, so {1} goes
  EXPECT_EQ(found(tiles, Key{1}), Bytes{});
  EXPECT_EQ(found(tiles, Key{1, 2}), Bytes(100, 1));
  EXPECT_EQ(found(tiles, Key{1, 2, 3}), Bytes(100, 3));
  EXPECT_EQ(tiles.tiles_held(), 2U);
}

}  // namespace
}  // namespace pelmor::video
