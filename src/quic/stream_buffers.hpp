#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace pelmor::quic::detail {

// Bytes written to one stream, kept from the first unacknowledged byte to the last written one.
// Storage never moves once written (ngtcp2 keeps pointers into it until the peer acknowledges),
// so it is a list of fixed-size blocks, freed from the front as acknowledgements arrive.
class SendBuffer {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  // Appends up to `bytes.size()` bytes; returns how many were taken (all of them).
  std::size_t append(std::span<const std::uint8_t> bytes);
  // Bytes written and not yet acknowledged.
  [[nodiscard]] std::uint64_t unacked() const { return end_ - acked_; }
  [[nodiscard]] std::uint64_t unsent() const { return end_ - sent_; }
  [[nodiscard]] std::uint64_t end() const { return end_; }
  [[nodiscard]] std::uint64_t sent() const { return sent_; }
  // Storage held: blocks with unacknowledged or unsent bytes (the last one may have room left),
  // and freed blocks kept for the next appends.
  [[nodiscard]] std::size_t blocks() const { return blocks_.size(); }
  [[nodiscard]] std::size_t spare_blocks() const { return spare_.size(); }
  // Up to `max` vectors covering the unsent bytes in order; returns how many were filled.
  std::size_t unsent_vecs(ngtcp2_vec* vecs, std::size_t max) const;
  void mark_sent(std::uint64_t n) { sent_ += n; }
  // The peer acknowledged everything below `offset` (at most what was sent counts).
  void ack_until(std::uint64_t offset);
  void clear();
  // Forgets the bytes never handed out for sending (ngtcp2 holds no pointers into them).
  void drop_unsent();

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t start = 0;  // stream offset of data[0]
    std::size_t used = 0;
  };
  std::deque<Block> blocks_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
};

// Bytes received on one stream and not yet read by the application, in order.
class RecvBuffer {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  void append(std::span<const std::uint8_t> bytes);
  // Moves up to `out.size()` bytes into `out`; returns how many.
  std::size_t take(std::span<std::uint8_t> out);
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Drops everything; returns how many bytes were dropped.
  std::size_t clear();

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t read = 0;
  };
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace pelmor::quic::detail
