// A stream's send and receive halves driven through their events without a connection: where
// each sequence of events leaves the half, and which events still change anything (a half the
// peer stopped or reset stays so).
#include "quic/stream_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pelmor::quic::detail {
namespace {

// One event; apply() returns whether it changed the half (true for the events that do not say).
struct Step {
  std::string name;
  std::function<bool(StreamState&)> apply;
};

const Step kRequestFin{"request_fin", [](StreamState& s) { return s.request_fin(); }};
const Step kFinHandedOut{"fin_handed_out", [](StreamState& s) {
                           s.fin_handed_out();
                           return true;
                         }};
const Step kReset{"reset_sending", [](StreamState& s) { return s.reset_sending(); }};
const Step kPeerStop{"stopped_by_peer", [](StreamState& s) {
                       s.stopped_by_peer();
                       return true;
                     }};
const Step kFinReceived{"fin_received", [](StreamState& s) {
                          s.fin_received();
                          return true;
                        }};
const Step kFinRead{"fin_read", [](StreamState& s) {
                      s.fin_read();
                      return true;
                    }};
const Step kResetReceived{"reset_received", [](StreamState& s) {
                            s.reset_received();
                            return true;
                          }};
const Step kStopReading{"stop_reading", [](StreamState& s) { return s.stop_reading(); }};

StreamState open_bidi() {
  StreamState s;
  s.life = StreamLife::open;
  s.send_half = SendHalf::send;
  s.recv_half = RecvHalf::recv;
  return s;
}

struct SendCase {
  std::vector<Step> steps;
  bool last_changed;
  SendHalf half;
};

TEST(StreamState, SendHalfFollowsItsEvents) {
  const std::vector<SendCase> cases = {
      {{kRequestFin}, true, SendHalf::finishing},
      {{kRequestFin, kRequestFin}, false, SendHalf::finishing},
      {{kRequestFin, kFinHandedOut}, true, SendHalf::data_sent},
      {{kRequestFin, kFinHandedOut, kRequestFin}, false, SendHalf::data_sent},
      {{kRequestFin, kFinHandedOut, kReset}, true, SendHalf::reset_sent},
      {{kReset}, true, SendHalf::reset_sent},
      {{kReset, kReset}, false, SendHalf::reset_sent},
      {{kReset, kRequestFin}, false, SendHalf::reset_sent},
      {{kRequestFin, kPeerStop}, true, SendHalf::stopped},
      // The peer's stop already reset the half: ours changes nothing, nor does a FIN.
      {{kPeerStop, kReset}, false, SendHalf::stopped},
      {{kPeerStop, kRequestFin}, false, SendHalf::stopped},
  };
  for (const auto& c : cases) {
    StreamState s = open_bidi();
    std::string trace;
    bool changed = false;
    for (const auto& step : c.steps) {
      trace += step.name + " ";
      changed = step.apply(s);
    }
    EXPECT_EQ(changed, c.last_changed) << trace;
    EXPECT_EQ(s.send_half, c.half) << trace;
    // Only a half that is still sending may be stopped by a STOP_SENDING seen later.
    EXPECT_EQ(s.fin_pending(), c.half == SendHalf::send || c.half == SendHalf::finishing) << trace;
    EXPECT_EQ(s.send_finished(), c.half == SendHalf::reset_sent || c.half == SendHalf::stopped)
        << trace;
  }
}

struct RecvCase {
  std::vector<Step> steps;
  bool last_changed;
  RecvHalf half;
};

TEST(StreamState, RecvHalfFollowsItsEvents) {
  const std::vector<RecvCase> cases = {
      {{kFinReceived}, true, RecvHalf::size_known},
      {{kFinReceived, kFinRead}, true, RecvHalf::data_read},
      {{kStopReading}, true, RecvHalf::stopped},
      {{kStopReading, kStopReading}, false, RecvHalf::stopped},
      // The FIN arrived but was not read: stopping still tells the peer.
      {{kFinReceived, kStopReading}, true, RecvHalf::stopped},
      // Everything was read: there is nothing left to stop.
      {{kFinReceived, kFinRead, kStopReading}, false, RecvHalf::data_read},
      {{kResetReceived, kStopReading}, false, RecvHalf::reset_recvd},
      // A reader told the half was stopped is not told of a reset later.
      {{kStopReading, kResetReceived}, true, RecvHalf::stopped},
      {{kFinReceived, kResetReceived}, true, RecvHalf::reset_recvd},
      {{kFinReceived, kFinRead, kResetReceived}, true, RecvHalf::reset_recvd},
      {{kResetReceived, kFinReceived}, true, RecvHalf::reset_recvd},
  };
  for (const auto& c : cases) {
    StreamState s = open_bidi();
    std::string trace;
    bool changed = false;
    for (const auto& step : c.steps) {
      trace += step.name + " ";
      changed = step.apply(s);
    }
    EXPECT_EQ(changed, c.last_changed) << trace;
    EXPECT_EQ(s.recv_half, c.half) << trace;
  }
}

TEST(StreamState, WantsSendOnlyWhileNgtcp2KnowsTheStreamAndItHasSomethingToSend) {
  StreamState s = open_bidi();
  EXPECT_FALSE(s.wants_send());  // nothing written, no FIN
  s.request_fin();
  EXPECT_TRUE(s.wants_send());  // the FIN alone is something to send
  s.life = StreamLife::implicit;
  EXPECT_FALSE(s.wants_send());
  s.opened();
  s.blocked = true;
  EXPECT_FALSE(s.wants_send());
  s.blocked = false;
  s.fin_handed_out();
  EXPECT_FALSE(s.wants_send());
  s.closed();
  EXPECT_TRUE(s.send_finished());
}

}  // namespace
}  // namespace pelmor::quic::detail
