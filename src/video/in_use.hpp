#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pelmor::video {

// Objects that every caller asking with the same key shares while one of them holds it: made
// on the first ask, freed when the last holder lets go (the entries only observe). Callers on
// any thread.
template <class Key, class T>
class InUse {
 public:
  // The object held under `key`, else what `make()` returns (a std::shared_ptr<T>, or a
  // base::Result of one), which is then remembered under `key` unless it is an error.
  template <class Make>
  std::invoke_result_t<Make> find_or_make(const Key& key, Make&& make) {
    const std::scoped_lock lock(mutex_);
    std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = held_.find(key); found != held_.end()) {
      if (auto held = found->second.lock()) {
        return held;
      }
    }
    auto made = std::forward<Make>(make)();
    if constexpr (std::is_same_v<decltype(made), std::shared_ptr<T>>) {
      held_[key] = made;
    } else if (made) {
      held_[key] = *made;
    }
    return made;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<T>> held_;
};

}  // namespace pelmor::video
