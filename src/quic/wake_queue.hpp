#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pelmor::quic::detail {

class ConnectionCore;

// The near deadlines of an endpoint's connection timers (mostly pacing: when the next burst
// may go). Under load the steady timer of a connection fires late, after the scheduler got
// round to its reactor; work that runs anyway on the endpoint (a receive batch, any
// connection's flush) takes the due entries from here and wakes their connections at once.
// The connection's own timer stays armed for when nothing else runs, and whichever comes
// first serves the expiry. Thread safe; entries of connections gone or re-armed are dropped
// when taken.
class WakeQueue {
 public:
  struct Entry {
    ngtcp2_tstamp deadline;
    std::weak_ptr<ConnectionCore> conn;
  };

  void add(ngtcp2_tstamp deadline, std::weak_ptr<ConnectionCore> conn);
  // Moves the entries due at `now` to `due` (cheap when none is: no lock taken).
  void take_due(ngtcp2_tstamp now, std::vector<Entry>& due);

 private:
  std::mutex mutex_;
  std::vector<Entry> heap_;  // a min-heap by deadline
  std::atomic<ngtcp2_tstamp> earliest_{UINT64_MAX};
};

}  // namespace pelmor::quic::detail
