#pragma once

namespace pelmor::sender {

// How many workers take tasks, from how busy they were. A worker left idle on a lightly loaded
// sender is no help: every handler that another worker takes wakes it too, and each such
// wake-up costs about what the handler does. So the runtime keeps as few workers active as
// carry the load, with room to spare, and adds one as soon as they run short.
struct WorkerScaling {
  // One more worker once the active ones were busy more than this share of the time.
  double raise_above = 0.6;
  // One fewer once the same work would keep one fewer worker busy less than this share.
  double lower_below = 0.4;

  // `busy` is the CPU time the workers used over the interval, in intervals (2.0: two workers'
  // worth); the result stays within 1..`most`.
  [[nodiscard]] unsigned next(unsigned active, unsigned most, double busy) const;
};

}  // namespace pelmor::sender
