/*
 * Holds stream bytes in pieces, for both directions. On the send side append moves end_, sending
 * moves sent_ and ack_until moves acked_, in the order acked_ <= sent_ <= end_. unsent_vecs lends
 * out pointers into the blocks, so written bytes must stay in place until acknowledged. On the
 * receive side append fills chunks at the back and take empties them from the front.
 */
#include "quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace pelmor::quic::detail {

std::size_t SendBuffer::append(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    if (blocks_.empty() || blocks_.back().used == kBlockSize) {
      Block block;
      if (!spare_.empty()) {
        block.data = std::move(spare_.back());
        spare_.pop_back();
      } else {
        block.data = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
      }
      block.start = end_;
      blocks_.push_back(std::move(block));
    }
    Block& tail = blocks_.back();
    const std::size_t n = std::min(kBlockSize - tail.used, bytes.size() - taken);
    std::memcpy(tail.data.get() + tail.used, bytes.data() + taken, n);
    tail.used += n;
    taken += n;
    end_ += n;
  }
  return taken;
}

std::size_t SendBuffer::unsent_vecs(ngtcp2_vec* vecs, std::size_t max) const {
  std::size_t count = 0;
  for (const Block& block : blocks_) {
    if (count == max) {
      break;
    }
    const std::uint64_t block_end = block.start + block.used;
    if (block_end <= sent_) {
      continue;
    }
    // With 65536-byte blocks and sent_ at 70000, the first block is passed over and the second
    // starts 4464 bytes in.
    const std::size_t skip =
        sent_ > block.start ? static_cast<std::size_t>(sent_ - block.start) : 0;
    vecs[count].base = block.data.get() + skip;
    vecs[count].len = block.used - skip;
    ++count;
  }
  return count;
}

void SendBuffer::ack_until(std::uint64_t offset) {
  // ngtcp2 reports acknowledged ranges in order and only of bytes it was handed; an offset past
  // them must not free bytes still to be sent.
  acked_ = std::max(acked_, std::min(offset, sent_));
  while (!blocks_.empty()) {
    Block& front = blocks_.front();
    // Keep the tail block while it still has room, so appends do not start a new one.
    if (front.start + front.used > acked_ || (blocks_.size() == 1 && front.used < kBlockSize)) {
      break;
    }
    // Keeps at most four blocks (256 KiB) for append to reuse; further ones are freed.
    if (spare_.size() < 4) {
      spare_.push_back(std::move(front.data));
    }
    blocks_.pop_front();
  }
}

void SendBuffer::clear() {
  blocks_.clear();
  spare_.clear();
  // Offsets are stream positions, so they meet at end_ instead of returning to 0; unacked() and
  // unsent() both become 0.
  acked_ = sent_ = end_;
}

void SendBuffer::drop_unsent() {
  while (!blocks_.empty() && blocks_.back().start >= sent_) {
    blocks_.pop_back();
  }
  if (!blocks_.empty()) {
    // Cuts the block that straddles sent_. With 100000 bytes written and 50000 sent, the second
    // block is gone and the first keeps 50000, so the next append continues at sent_.
    blocks_.back().used = static_cast<std::size_t>(sent_ - blocks_.back().start);
  }
  spare_.clear();
  end_ = sent_;
}

void RecvBuffer::append(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (chunks_.empty() || chunks_.back().bytes.size() == chunks_.back().bytes.capacity()) {
      Chunk chunk;
      // Reserving up front makes the capacity the chunk's limit; the inserts below stay within it
      // and never reallocate.
      chunk.bytes.reserve(kChunkSize);
      chunks_.push_back(std::move(chunk));
    }
    auto& tail = chunks_.back().bytes;
    const std::size_t n = std::min(tail.capacity() - tail.size(), bytes.size() - done);
    tail.insert(tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  size_ += bytes.size();
}

std::size_t RecvBuffer::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    const std::size_t n = std::min(out.size() - copied, front.bytes.size() - front.read);
    std::memcpy(out.data() + copied, front.bytes.data() + front.read, n);
    front.read += n;
    copied += n;
    // A chunk read to its end goes even if it had room left; a partly read one keeps its position
    // for the next take.
    if (front.read == front.bytes.size()) {
      chunks_.pop_front();
    }
  }
  size_ -= copied;
  return copied;
}

std::size_t RecvBuffer::clear() {
  const std::size_t dropped = size_;
  chunks_.clear();
  size_ = 0;
  return dropped;
}

}  // namespace pelmor::quic::detail
