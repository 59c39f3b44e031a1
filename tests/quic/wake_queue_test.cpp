// The endpoint's queue of near timer deadlines: what is due comes out in deadline order, and
// nothing before its time.
#include "quic/wake_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor::quic::detail {
namespace {

std::vector<ngtcp2_tstamp> take(WakeQueue& q, ngtcp2_tstamp now) {
  std::vector<WakeQueue::Entry> due;
  q.take_due(now, due);
  std::vector<ngtcp2_tstamp> deadlines;
  deadlines.reserve(due.size());
  for (const auto& e : due) {
    deadlines.push_back(e.deadline);
  }
  return deadlines;
}

TEST(WakeQueue, GivesWhatIsDueInDeadlineOrderAndKeepsTheRest) {
  WakeQueue q;
  for (const ngtcp2_tstamp d : {50, 10, 40, 20, 30, 20}) {
    q.add(d, {});
  }
  EXPECT_TRUE(take(q, 9).empty());
  EXPECT_EQ(take(q, 20), (std::vector<ngtcp2_tstamp>{10, 20, 20}));
  EXPECT_TRUE(take(q, 29).empty());
  // One added after a take, earlier than what is left, is due first.
  q.add(25, {});
  EXPECT_EQ(take(q, 45), (std::vector<ngtcp2_tstamp>{25, 30, 40}));
  EXPECT_EQ(take(q, 1000), (std::vector<ngtcp2_tstamp>{50}));
  EXPECT_TRUE(take(q, UINT64_MAX).empty());
}

}  // namespace
}  // namespace pelmor::quic::detail
