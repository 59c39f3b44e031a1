#include "video/shared_codings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelmor::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = SharedCodings::Key;

Bytes found(SharedCodings& codings, const Key& key) {
  Bytes into{0xEE};  // found bytes are appended
  if (!codings.find(key, into)) {
    return {};
  }
  return Bytes(into.begin() + 1, into.end());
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

TEST(SharedCodings, DropsTheLeastRecentlyUsedPastItsBudget) {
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
  EXPECT_FALSE(found(codings, Key{1, 8}).empty());  // 1 is now the most recently used
  keep(4);
  EXPECT_TRUE(found(codings, Key{2, 8}).empty());
  for (const std::uint64_t kept : {1, 3, 4}) {
    EXPECT_EQ(found(codings, Key{kept, 8}), Bytes(100, static_cast<std::uint8_t>(kept))) << kept;
  }
  EXPECT_EQ(codings.bytes_held(), 3 * each);
  // A coding larger than the whole budget is not kept, and pushes nothing out.
  codings.offer(Key{5, 8}, Bytes(3 * each));
  codings.offer(Key{5, 8}, Bytes(3 * each));
  EXPECT_TRUE(found(codings, Key{5, 8}).empty());
  EXPECT_EQ(codings.codings_held(), 3U);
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
