/*
 * Keeps sources by name in a map guarded by one mutex, which record(), expire() and live() hold
 * for their whole run. They share one test of age, so a lapsed entry counts as gone even before
 * expire() erases it.
 */
#include "directory/registry.hpp"

#include <utility>

namespace pelmor::directory {

base::Result<Registry::Change> Registry::record(Registration registration, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto at = sources_.find(registration.name);
  if (at == sources_.end() || expired(at->second, now)) {
    // A lapsed entry still in the map is replaced and reported as added. It reuses its own slot,
    // so the limit applies only to names not in the map.
    if (at == sources_.end() && sources_.size() >= kMostSources) {
      return base::fail("the directory is full");
    }
    // The key is copied first because the registration, name included, is moved into the entry.
    std::string name = registration.name;
    sources_.insert_or_assign(std::move(name), Listed{std::move(registration), now});
    return Change::added;
  }
  at->second.last_seen = now;
  if (at->second.registration == registration) {
    return Change::refreshed;
  }
  at->second.registration = std::move(registration);
  return Change::updated;
}

std::vector<std::string> Registry::expire(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> gone;
  for (auto at = sources_.begin(); at != sources_.end();) {
    if (expired(at->second, now)) {
      gone.push_back(at->first);
      // erase() invalidates the iterator and returns the next one, so the loop must not advance
      // again.
      at = sources_.erase(at);
    } else {
      ++at;
    }
  }
  return gone;
}

std::vector<Registry::Listed> Registry::live(Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  std::vector<Listed> listed;
  for (const auto& [name, entry] : sources_) {
    if (!expired(entry, now)) {
      listed.push_back(entry);
    }
  }
  return listed;
}

}  // namespace pelmor::directory
