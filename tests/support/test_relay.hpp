#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/uplink_msg.hpp"
#include "quic/transport_settings.hpp"

namespace pelmor::quic {
class Endpoint;
}

namespace pelmor::testing {

// A relay for uplink tests: a QUIC server on 127.0.0.1 with a self-signed certificate, that
// takes the sender's control stream, answers (or not) as its script says, opens viewer
// streams and reads them, and records everything it saw. It runs on a thread of its own;
// every method may be called from the test's thread.
class TestRelay {
 public:
  // What the relay does with each ping it reads.
  enum class Reply {
    pong,      // answers with a pong (after reply_delay)
    silent,    // answers nothing
    not_json,  // answers with a frame that is not JSON
    finish,    // finishes its side of the control stream
    close,     // closes the connection
  };

  // How a scripted stop ends a viewer stream.
  enum class StopHow {
    stop_and_reset,  // STOP_SENDING, then RESET_STREAM of the relay's half
    stop_only,       // STOP_SENDING; the relay's half stays open
    reset_only,      // RESET_STREAM of the relay's half; reading goes on
  };

  // The behaviour on one connection.
  struct Script {
    Reply reply = Reply::pong;
    // Pings answered with a pong before `reply` takes over.
    std::size_t pongs_first = 0;
    std::chrono::milliseconds reply_delay{0};
    // Sends a pong right after the hello, unasked.
    bool pong_after_hello = false;
    // Viewer streams opened after the hello, `viewer_spacing` apart.
    std::size_t viewers = 0;
    std::chrono::milliseconds viewer_spacing{0};
    // With `stop_at_random`, each viewer stream is stopped (STOP_SENDING) and reset at a random
    // moment up to `stop_within` after it was opened, whatever it received by then. The delays
    // come from `stop_seed`, so a run repeats.
    bool stop_at_random = false;
    std::chrono::milliseconds stop_within{0};
    std::uint32_t stop_seed = 1;
    StopHow stop_how = StopHow::stop_and_reset;
    // False: viewer streams are opened but never read (they hold what arrives, granting no
    // more credit) until the connection ends.
    bool read_viewers = true;
  };

  struct Options {
    // The script of the n-th connection; the last one serves every later connection.
    std::vector<Script> scripts{Script{}};
    // Offered application protocols.
    std::vector<std::string> alpn{"pelmor-uplink/1"};
    // 0 picks a free port.
    std::uint16_t port = 0;
    quic::TransportSettings settings{};
  };

  using Clock = std::chrono::steady_clock;

  struct ControlMessage {
    protocol::UplinkMsg message;
    Clock::time_point at;
  };

  struct Viewer {
    Clock::time_point opened;
    // The first frame, as received.
    std::optional<std::string> meta_json;
    // Every later frame that was a JPEG whose header decodes to the size in the metadata.
    std::size_t pictures = 0;
    // Later frames that were not such a JPEG.
    std::size_t bad_pictures = 0;
    std::vector<Clock::time_point> picture_times;
    // The first few pictures, as received.
    std::vector<std::vector<std::uint8_t>> first_pictures;
    // Set when the stream ended: "stopped" when the test or the script stopped it, else what
    // ended it.
    std::optional<std::string> ended;
    // When the relay stopped and reset the stream.
    std::optional<Clock::time_point> stopped_at;
  };

  struct Connection {
    Clock::time_point accepted;
    std::vector<ControlMessage> control;
    // When each reply to a ping was written.
    std::vector<Clock::time_point> replies;
    // Set when reading the control stream ended, with the reason.
    std::optional<std::string> control_ended;
    std::vector<Viewer> viewers;
  };

  // Pictures kept per viewer in Viewer::first_pictures.
  static constexpr std::size_t kKeptPictures = 64;

  // Starts listening; aborts the test when that fails.
  explicit TestRelay(Options options);
  TestRelay() : TestRelay(Options{}) {}
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Closes every connection and the socket; records are kept.
  void stop();
  // Listens again on the same port with the same options (after stop()).
  void restart();

  // Asks the relay to stop viewer stream `viewer` of connection `connection`: it stops reading
  // (STOP_SENDING) and resets its own half at the next frame that arrives.
  void stop_viewer(std::size_t connection, std::size_t viewer);

  // A copy of everything recorded so far, one entry per accepted connection.
  [[nodiscard]] std::vector<Connection> connections() const;
  // Waits until `done` holds for the records; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                  std::chrono::milliseconds timeout) const;

  // The records and controls shared with the relay's coroutines (internal).
  struct Shared;

 private:
  void listen(std::uint16_t port);

  Options options_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::thread thread_;
  std::future<void> io_finished_;
};

// The size of a JPEG image from its header, or nullopt when it is no JPEG.
struct JpegSize {
  int width = 0;
  int height = 0;
};
std::optional<JpegSize> jpeg_size(const std::vector<std::uint8_t>& jpeg);
// The image decoded to RGB, 3 bytes a pixel, or nullopt when it does not decode.
std::optional<std::vector<std::uint8_t>> decode_jpeg_rgb(const std::vector<std::uint8_t>& jpeg);

}  // namespace pelmor::testing
