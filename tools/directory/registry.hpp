#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "directory/registration.hpp"

namespace pelmor::directory {

// The live sources: each registration is kept for `keep` after it last arrived. Thread safe;
// the time is passed in, so tests need no clock.
class Registry {
 public:
  using Clock = std::chrono::steady_clock;

  // Sources listed at most at once; a new name beyond that is refused (a registration of a
  // listed name always passes).
  static constexpr std::size_t kMostSources = 1024;

  enum class Change {
    added,      // a name not listed before
    updated,    // a listed name with other details (a sender that restarted)
    refreshed,  // the same registration again: only its time moves on
  };

  struct Listed {
    Registration registration;
    Clock::time_point last_seen;
  };

  explicit Registry(Clock::duration keep) : keep_(keep) {}

  [[nodiscard]] Clock::duration keep() const { return keep_; }

  // Records a registration at `now`. Fails when the registry is full.
  base::Result<Change> record(Registration registration, Clock::time_point now);
  // Drops every source whose last registration is `keep` or more before `now`; their names.
  std::vector<std::string> expire(Clock::time_point now);
  // The sources still live at `now`, by name.
  [[nodiscard]] std::vector<Listed> live(Clock::time_point now) const;

 private:
  [[nodiscard]] bool expired(const Listed& listed, Clock::time_point now) const {
    return now - listed.last_seen >= keep_;
  }

  Clock::duration keep_;
  mutable std::mutex mutex_;
  std::map<std::string, Listed, std::less<>> sources_;
};

}  // namespace pelmor::directory
