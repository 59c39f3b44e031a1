// How many workers the runtime keeps taking tasks, from how busy they were.
#include "sender/worker_scaling.hpp"

#include <gtest/gtest.h>

namespace pelmor::sender {
namespace {

struct Case {
  const char* what;
  unsigned active;
  unsigned most;
  double busy;
  unsigned next;
};

TEST(WorkerScaling, AddsOneWhenShortRemovesOneWhenTheRestWouldStayLightAndElseKeeps) {
  const WorkerScaling scaling;
  const Case cases[] = {
      {"idle keeps the one", 1, 4, 0.0, 1},
      {"one light worker stays alone", 1, 4, 0.5, 1},
      {"one busy worker gets help", 1, 4, 0.7, 2},
      {"two busy workers get a third", 2, 4, 1.3, 3},
      {"none beyond the threads built", 4, 4, 3.9, 4},
      {"two half-busy stay two: one alone would be over the raise line", 2, 4, 0.9, 2},
      {"two lightly busy become one", 2, 4, 0.3, 1},
      {"four whose work three carry lightly become three", 4, 4, 1.1, 3},
      {"just below the lowering line", 3, 4, 0.79, 2},
      {"just above the raising line", 3, 4, 1.81, 4},
      {"an active count beyond the threads is brought back", 6, 4, 0.0, 3},
      {"no threads counts as one", 0, 0, 5.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scaling.next(c.active, c.most, c.busy), c.next);
  }
}

// Whatever the load, a count raised for it is not lowered again by that same load: the two
// lines leave a gap, so the count settles instead of going back and forth.
TEST(WorkerScaling, ASteadyLoadSettlesOnOneCount) {
  const WorkerScaling scaling;
  for (double busy = 0.0; busy < 4.0; busy += 0.05) {
    SCOPED_TRACE(busy);
    unsigned active = 1;
    for (int step = 0; step < 10; ++step) {
      active = scaling.next(active, 4, busy);
    }
    EXPECT_EQ(scaling.next(active, 4, busy), active);
  }
}

}  // namespace
}  // namespace pelmor::sender
