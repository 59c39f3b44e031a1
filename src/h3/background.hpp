#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>

namespace pelmor::h3 {

// Tasks that belong to one session and end with it: each runs on one strand with its own
// cancellation signal, and stop() cancels every running task (and refuses new ones). A task
// waiting on a QUIC stream that is cancelled releases that stream, so the connection can close
// once its owner lets go.
class Background : public std::enable_shared_from_this<Background> {
 public:
  static std::shared_ptr<Background> create(const asio::any_io_executor& executor);

  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts `task`; it is dropped unstarted once stop() ran.
  void spawn(asio::awaitable<void> task);
  // Cancels every task (terminal cancellation). Safe from any thread; idempotent.
  void stop();

 private:
  explicit Background(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand_;
  // Touched only on strand_.
  bool stopped_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running_;
};

}  // namespace pelmor::h3
