#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "video/second_offer_cache.hpp"
#include "video/strip_compressor.hpp"

namespace pelmor::video {

// Codings of restart intervals that the change-aware encoders of one picture size and coding
// share. Many pixels come back in every pump's pictures: the sweep bar passes each place in
// each band again every second, and the low digits of the timecode repeat; what one encoder
// coded, another whose interval comes to hold the same pixels takes instead of coding it
// again. A restart interval's coding depends only on its pixels and the coding (each interval
// starts its DC prediction afresh), so a coding is found by the fingerprint of its pixels and
// the interval's place: the pumps draw the same pixels at the same places, and a fingerprint
// is trusted only among the pictures that one interval of the layout showed.
//
// Bounded by a byte budget, kept from their second offer (see SecondOfferCache). Safe to use
// from any thread.
class SharedCodings {
 public:
  // An interval's pixels: their fingerprint and the interval's index in the picture.
  struct Key {
    std::uint64_t fingerprint = 0;
    std::uint64_t interval = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // The budget counts the coded bytes and a fixed overhead per coding.
  explicit SharedCodings(std::size_t budget_bytes);

  // Looks up every key under one lock: appends the coding of each key held to `bytes`, in the
  // order of the keys, and sets sizes[k] to its size, or to 0 for a key not held (a coding has
  // at least one byte). The codings found are marked used.
  void find_all(std::span<const Key> keys, std::vector<std::uint8_t>& bytes,
                std::vector<std::size_t>& sizes);
  // Offers the coding of `key`, kept if the key was offered before and fits the budget.
  void offer(const Key& key, std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::size_t bytes_held() const;
  [[nodiscard]] std::size_t codings_held() const;

  // The codings in use for pictures of this size and coding, or new ones when no encoder
  // holds them: they live as long as one does.
  static std::shared_ptr<SharedCodings> in_use(std::size_t width, std::size_t height,
                                               const CodingSettings& coding);

  // Bytes charged per coding beyond its own: its list node, index entry and buffer header.
  static constexpr std::size_t overhead_per_coding = 96;
  // The budget of the codings in_use hands out.
  static constexpr std::size_t default_budget = std::size_t{1} << 20;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return static_cast<std::size_t>(key.fingerprint ^ (key.interval * 0x9E3779B97F4A7C15ULL));
    }
  };
  mutable std::mutex mutex_;
  SecondOfferCache<Key, KeyHash> kept_;
};

}  // namespace pelmor::video
