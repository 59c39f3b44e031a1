#pragma once

#include <asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>

#include "base/result.hpp"
#include "support/wt_test_client.hpp"

namespace pelmor::testing {

// A viewer of a direct door that has read some pictures and stays connected while held.
struct HeldViewer {
  WtClientSession session;
  quic::BiStream stream;
  ViewerCapture capture;
};

// Connects `client` to the door on 127.0.0.1:`port`, opens the stream and reads the
// description and `pictures` pictures; bounded to 30 s.
base::Result<HeldViewer> hold_viewer(asio::thread_pool& pool, WtTestClient& client,
                                     std::uint16_t port, std::size_t pictures);

}  // namespace pelmor::testing
