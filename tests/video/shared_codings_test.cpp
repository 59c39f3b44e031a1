#include "video/shared_codings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace pelmor::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = SharedCodings::Key;

Bytes found(SharedCodings& codings, const Key& key) {
  Bytes into;
  std::vector<std::size_t> sizes;
  codings.find_all(std::span(&key, 1), into, sizes);
  EXPECT_EQ(sizes, std::vector<std::size_t>{into.size()});
  return into;
}

TEST(SharedCodings, KeepsACodingOfferedTheSecondTime) {
  SharedCodings codings(1 << 16);
  const Key key{0x1234, 8};
  codings.offer(key, Bytes{1, 2, 3});
  EXPECT_EQ(found(codings, key), Bytes{});
  codings.offer(key, Bytes{1, 2, 3});
  EXPECT_EQ(found(codings, key), (Bytes{1, 2, 3}));
  // The same pixels filling fewer MCUs (a short last interval) are another interval.
  EXPECT_EQ(found(codings, Key{0x1234, 5}), Bytes{});
  EXPECT_EQ(codings.codings_held(), 1U);
  EXPECT_EQ(codings.bytes_held(), 3 + SharedCodings::overhead_per_coding);
}

// Past the budget the oldest coding goes, unless it was used since it was kept: that one is
// passed over once.
TEST(SharedCodings, DropsTheOldestUnusedPastItsBudget) {
  const std::size_t each = 100 + SharedCodings::overhead_per_coding;
  SharedCodings codings(3 * each);
  const auto keep = [&](std::uint64_t fingerprint) {
    const Key key{fingerprint, 8};
    codings.offer(key, Bytes(100, static_cast<std::uint8_t>(fingerprint)));
    codings.offer(key, Bytes(100, static_cast<std::uint8_t>(fingerprint)));
  };
  keep(1);
  keep(2);
  keep(3);
  EXPECT_FALSE(found(codings, Key{1, 8}).empty());  // the oldest, but used
  keep(4);
  EXPECT_TRUE(found(codings, Key{2, 8}).empty());
  keep(5);  // 1 had its second chance; 3 was not used
  EXPECT_TRUE(found(codings, Key{3, 8}).empty());
  for (const std::uint64_t kept : {1, 4, 5}) {
    EXPECT_EQ(found(codings, Key{kept, 8}), Bytes(100, static_cast<std::uint8_t>(kept))) << kept;
  }
  EXPECT_EQ(codings.bytes_held(), 3 * each);
  // A coding larger than the whole budget is not kept, and pushes nothing out.
  codings.offer(Key{6, 8}, Bytes(3 * each));
  codings.offer(Key{6, 8}, Bytes(3 * each));
  EXPECT_TRUE(found(codings, Key{6, 8}).empty());
  EXPECT_EQ(codings.codings_held(), 3U);
}

TEST(SharedCodings, FindsManyKeysAtOnceInTheirOrder) {
  SharedCodings codings(1 << 16);
  for (const std::uint64_t fingerprint : {1, 2}) {
    for (int offer = 0; offer < 2; ++offer) {
      codings.offer(Key{fingerprint, 8},
                    Bytes(fingerprint + 1, static_cast<std::uint8_t>(fingerprint)));
    }
  }
  const std::vector<Key> keys{Key{2, 8}, Key{3, 8}, Key{1, 8}, Key{2, 8}};
  Bytes bytes{9};  // appended to
  std::vector<std::size_t> sizes{7};
  codings.find_all(keys, bytes, sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0, 2, 3}));
  EXPECT_EQ(bytes, (Bytes{9, 2, 2, 2, 1, 1, 2, 2, 2}));
}

TEST(SharedCodings, InUseIsOneSetPerSizeAndCodingWhileHeld) {
  const CodingSettings coding = CodingSettings::for_quality(90, 8);
  auto a = SharedCodings::in_use(64, 48, coding);
  auto b = SharedCodings::in_use(64, 48, coding);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, SharedCodings::in_use(64, 49, coding));
  EXPECT_NE(a, SharedCodings::in_use(64, 48, CodingSettings::for_quality(89, 8)));
  EXPECT_NE(a, SharedCodings::in_use(64, 48, CodingSettings::for_quality(90, 4)));
  const Key key{7, 8};
  a->offer(key, Bytes{9});
  a->offer(key, Bytes{9});
  a.reset();
  b.reset();
  // Once no one holds the set, a new one starts empty.
  EXPECT_EQ(SharedCodings::in_use(64, 48, coding)->codings_held(), 0U);
}

}  // namespace
}  // namespace pelmor::video
