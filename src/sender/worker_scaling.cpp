/*
 * Clamps the count of active workers into range, then moves it at most one step up or down by the
 * measured load.
 */
#include "sender/worker_scaling.hpp"

#include <algorithm>

namespace pelmor::sender {

unsigned WorkerScaling::next(unsigned active, unsigned most, double busy) const {
  most = std::max(most, 1U);
  active = std::clamp(active, 1U, most);
  // With 2 of 4 active and the default shares, busy above 1.2 gives 3 and below 0.4 gives 1.
  if (active < most && busy > raise_above * active) {
    return active + 1;
  }
  if (active > 1 && busy < lower_below * (active - 1)) {
    return active - 1;
  }
  return active;
}

}  // namespace pelmor::sender
