#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace pelmor::video {

// Byte strings kept by key within a byte budget: the rule the caches the pumps share follow.
// A string is kept only from the second offer of its key (a slot per hash remembers the first;
// a later key in the same slot replaces it), since most pixels seen once are not seen again
// and would push out those that are. Past the budget the oldest goes, except that one found
// since it was kept, or since it was last passed over, is passed over once more. Each string is
// charged its size and `overhead` more. Not thread safe: its owner locks. With `Hash` void the
// keys are ordered in a std::map, else hashed with it.
template <class Key, class Hash = void>
class SecondOfferCache {
 public:
  SecondOfferCache(std::size_t budget, std::size_t overhead, std::size_t slots)
      : budget_(budget), overhead_(overhead), offered_(slots) {}

  // The bytes kept for `key`, marked found, or null; valid until the next offer.
  const std::vector<std::uint8_t>* find(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) {
      return nullptr;
    }
    // Marked rather than moved to the front: a hit then writes only what it reads.
    found->second->found = true;
    return &found->second->bytes;
  }

  // Offers the bytes of `key`, whose hash is `hash`: kept if the key was offered before and
  // the bytes fit the budget.
  void offer(const Key& key, std::uint64_t hash, std::span<const std::uint8_t> bytes) {
    std::uint64_t& slot = offered_[hash % offered_.size()];
    if (slot != hash) {
      slot = hash;  // the first offer: only remembered
      return;
    }
    if (bytes.size() + overhead_ > budget_ || index_.contains(key)) {
      return;
    }
    order_.push_front(Entry{key, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    index_.emplace(key, order_.begin());
    held_ += charge(order_.front());
    while (held_ > budget_) {
      Entry& oldest = order_.back();
      if (oldest.found && &oldest != &order_.front()) {
        oldest.found = false;  // a second chance, at the front
        order_.splice(order_.begin(), order_, std::prev(order_.end()));
        continue;
      }
      held_ -= charge(oldest);
      index_.erase(oldest.key);
      order_.pop_back();
    }
  }

  [[nodiscard]] std::size_t bytes_held() const { return held_; }
  [[nodiscard]] std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    Key key;
    std::vector<std::uint8_t> bytes;
    bool found = false;
  };
  using Order = std::list<Entry>;  // newest first
  using Index = std::conditional_t<std::is_void_v<Hash>, std::map<Key, typename Order::iterator>,
                                   std::unordered_map<Key, typename Order::iterator, Hash>>;

  [[nodiscard]] std::size_t charge(const Entry& entry) const {
    return entry.bytes.size() + overhead_;
  }

  std::size_t budget_;
  std::size_t overhead_;
  std::size_t held_ = 0;
  Order order_;
  Index index_;
  std::vector<std::uint64_t> offered_;  // hashes of keys offered once, by a slot of the hash
};

}  // namespace pelmor::video
