// The stream send and receive buffers on their own: bytes in order across block boundaries,
// unsent ranges as ngtcp2 vectors, and storage released as the peer acknowledges.
#include "quic/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace pelmor::quic::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBlock = SendBuffer::kBlockSize;
constexpr std::size_t kChunk = RecvBuffer::kChunkSize;

// The byte at stream offset `i`: differs between neighbouring offsets and between blocks, so a
// byte out of place or from the wrong block shows.
std::uint8_t byte_at(std::uint64_t i) {
  return static_cast<std::uint8_t>(((i * 2654435761u) >> 13) ^ (i >> 16));
}

Bytes pattern(std::uint64_t offset, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = byte_at(offset + i);
  }
  return b;
}

// Appends `sizes` bytes after one another, each write checked to be taken whole.
void write(SendBuffer& buf, const std::vector<std::size_t>& sizes) {
  for (const std::size_t n : sizes) {
    const std::uint64_t at = buf.end();
    const Bytes b = pattern(at, n);
    ASSERT_EQ(buf.append(b), n);
    ASSERT_EQ(buf.end(), at + n);
  }
}

// Sends the unsent bytes the way the connection does: up to `vec_slots` vectors a round, of
// which `packet` bytes go out; returns the bytes in the order handed out.
Bytes send_all(SendBuffer& buf, std::size_t vec_slots, std::size_t packet) {
  Bytes out;
  std::vector<ngtcp2_vec> vecs(vec_slots);
  while (buf.unsent() > 0) {
    const std::size_t n = buf.unsent_vecs(vecs.data(), vecs.size());
    EXPECT_GT(n, 0u);
    if (n == 0) {
      break;
    }
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n && taken < packet; ++i) {
      const std::size_t k = std::min<std::size_t>(vecs[i].len, packet - taken);
      EXPECT_GT(k, 0u) << "empty vector " << i;
      out.insert(out.end(), vecs[i].base, vecs[i].base + k);
      taken += k;
    }
    buf.mark_sent(taken);
  }
  return out;
}

std::size_t total(const std::vector<std::size_t>& sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
}

struct WriteCase {
  std::string name;
  std::vector<std::size_t> sizes;
};

std::vector<WriteCase> write_cases() {
  return {
      {"nothing", {0}},
      {"one_byte", {1}},
      {"block_less_one", {kBlock - 1}},
      {"exactly_a_block", {kBlock}},
      {"block_and_one", {kBlock + 1}},
      {"fills_the_block_then_one_more", {kBlock - 1, 1, 1}},
      {"empty_writes_between", {5, 0, kBlock, 0, 3}},
      {"straddles_each_boundary", {kBlock / 2, kBlock, kBlock, kBlock / 2 + 7}},
      {"many_blocks_in_one_write", {5 * kBlock + 17}},
      {"many_small_writes", std::vector<std::size_t>(700, 1000)},
  };
}

class SendBufferWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SendBufferWrites, SendsEveryByteOnceInOrder) {
  const auto& sizes = GetParam().sizes;
  const std::size_t n = total(sizes);
  // Two vector slots make the sender come back for later blocks; 1200-byte packets end inside
  // blocks; one packet with many slots takes everything at once.
  for (const auto& [slots, packet] :
       {std::pair<std::size_t, std::size_t>{2, 1200}, {1, 1}, {64, SIZE_MAX}}) {
    SCOPED_TRACE("slots " + std::to_string(slots) + ", packet " + std::to_string(packet));
    SendBuffer buf;
    write(buf, sizes);
    EXPECT_EQ(buf.unsent(), n);
    EXPECT_EQ(buf.unacked(), n);
    EXPECT_EQ(buf.blocks(), (n + kBlock - 1) / kBlock);
    if (packet == 1 && n > 3 * kBlock) {
      continue;  // byte by byte takes too long for nothing more
    }
    EXPECT_EQ(send_all(buf, slots, packet), pattern(0, n));
    EXPECT_EQ(buf.sent(), n);
    EXPECT_EQ(buf.unsent(), 0u);
    EXPECT_EQ(buf.unacked(), n);
    buf.ack_until(n);
    EXPECT_EQ(buf.unacked(), 0u);
    // Only a tail block with room is kept once everything is acknowledged.
    EXPECT_EQ(buf.blocks(), n % kBlock != 0 ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendBufferWrites, ::testing::ValuesIn(write_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(SendBuffer, UnsentVecsFillsOnlyTheSlotsGivenFromTheFirstUnsentByte) {
  SendBuffer buf;
  write(buf, {3 * kBlock + kBlock / 2});
  ngtcp2_vec vecs[8]{};
  EXPECT_EQ(buf.unsent_vecs(vecs, 0), 0u);

  buf.mark_sent(kBlock + 1000);  // in the middle of the second block
  ASSERT_EQ(buf.unsent_vecs(vecs, 2), 2u);
  EXPECT_EQ(Bytes(vecs[0].base, vecs[0].base + vecs[0].len), pattern(kBlock + 1000, kBlock - 1000));
  EXPECT_EQ(Bytes(vecs[1].base, vecs[1].base + vecs[1].len), pattern(2 * kBlock, kBlock));

  ASSERT_EQ(buf.unsent_vecs(vecs, 8), 3u);
  EXPECT_EQ(vecs[2].len, kBlock / 2);
  EXPECT_EQ(Bytes(vecs[2].base, vecs[2].base + vecs[2].len), pattern(3 * kBlock, kBlock / 2));

  buf.mark_sent(0);
  EXPECT_EQ(buf.unsent(), 2 * kBlock + kBlock / 2 - 1000);
  buf.mark_sent(buf.unsent());
  EXPECT_EQ(buf.unsent_vecs(vecs, 8), 0u);
}

TEST(SendBuffer, SentBytesStayInPlaceWhileMoreIsWritten) {
  // ngtcp2 keeps the pointers it was given until the bytes are acknowledged.
  SendBuffer buf;
  write(buf, {kBlock / 2});
  ngtcp2_vec vecs[1]{};
  ASSERT_EQ(buf.unsent_vecs(vecs, 1), 1u);
  const ngtcp2_vec in_flight = vecs[0];
  buf.mark_sent(in_flight.len);
  write(buf, {kBlock / 2, 6 * kBlock, 1});
  buf.ack_until(100);  // a part of the first block: nothing may be released
  EXPECT_EQ(Bytes(in_flight.base, in_flight.base + in_flight.len), pattern(0, kBlock / 2));
  EXPECT_EQ(send_all(buf, 4, 1200), pattern(kBlock / 2, kBlock / 2 + 6 * kBlock + 1));
}

TEST(SendBuffer, ReleasesABlockOnlyOnceAllOfItIsAcknowledged) {
  SendBuffer buf;
  write(buf, {3 * kBlock + 10});
  ASSERT_EQ(send_all(buf, 8, SIZE_MAX).size(), 3 * kBlock + 10);
  ASSERT_EQ(buf.blocks(), 4u);

  buf.ack_until(kBlock - 1);
  EXPECT_EQ(buf.blocks(), 4u);
  EXPECT_EQ(buf.unacked(), 2 * kBlock + 11);
  buf.ack_until(kBlock);
  EXPECT_EQ(buf.blocks(), 3u);
  buf.ack_until(3 * kBlock + 5);
  EXPECT_EQ(buf.blocks(), 1u);
  EXPECT_EQ(buf.unacked(), 5u);
  // The spare blocks kept for reuse stay few, whatever has been released.
  EXPECT_LE(buf.spare_blocks(), 4u);

  // The acknowledged tail block keeps its room for the next bytes.
  buf.ack_until(3 * kBlock + 10);
  EXPECT_EQ(buf.unacked(), 0u);
  EXPECT_EQ(buf.blocks(), 1u);
  write(buf, {kBlock - 10});
  EXPECT_EQ(buf.blocks(), 1u);
  EXPECT_EQ(send_all(buf, 8, 1200), pattern(3 * kBlock + 10, kBlock - 10));
  // Now full and acknowledged, it goes too.
  buf.ack_until(4 * kBlock);
  EXPECT_EQ(buf.blocks(), 0u);
  EXPECT_EQ(buf.unacked(), 0u);
}

TEST(SendBuffer, DuplicateAndOlderAcknowledgementsChangeNothing) {
  // ngtcp2 reports acknowledged ranges in increasing order without overlap; the buffer takes
  // a repeated or older offset as already known rather than moving back.
  SendBuffer buf;
  write(buf, {2 * kBlock + 1});
  send_all(buf, 8, SIZE_MAX);
  buf.ack_until(kBlock + 5);
  for (const std::uint64_t offset : {kBlock + 5, std::size_t{0}, kBlock - 1}) {
    buf.ack_until(offset);
    EXPECT_EQ(buf.unacked(), kBlock - 4) << offset;
    EXPECT_EQ(buf.blocks(), 2u) << offset;
  }
  // A FIN acknowledged on its own comes as an empty range at the end.
  buf.ack_until(2 * kBlock + 1);
  buf.ack_until(2 * kBlock + 1);
  EXPECT_EQ(buf.unacked(), 0u);
  EXPECT_EQ(buf.blocks(), 1u);
}

TEST(SendBuffer, AnAcknowledgementPastTheSentBytesReleasesNothingUnsent) {
  // The peer cannot acknowledge bytes never handed out; should such an offset come, the bytes
  // still to be sent must stay, and stay counted.
  SendBuffer buf;
  write(buf, {2 * kBlock + 100});
  ngtcp2_vec vecs[1]{};
  ASSERT_EQ(buf.unsent_vecs(vecs, 1), 1u);
  buf.mark_sent(kBlock / 2);
  buf.ack_until(buf.end() + 5000);
  EXPECT_EQ(buf.unacked(), buf.unsent());
  EXPECT_EQ(buf.blocks(), 3u);
  EXPECT_EQ(send_all(buf, 8, 1200), pattern(kBlock / 2, kBlock / 2 + kBlock + 100));
  buf.ack_until(buf.end());
  EXPECT_EQ(buf.unacked(), 0u);
}

TEST(SendBuffer, DropUnsentKeepsTheBytesInFlight) {
  SendBuffer buf;
  write(buf, {3 * kBlock + 123});
  ngtcp2_vec vecs[2]{};
  ASSERT_EQ(buf.unsent_vecs(vecs, 2), 2u);
  const std::size_t in_flight = kBlock + kBlock / 2;
  buf.mark_sent(in_flight);

  buf.drop_unsent();
  EXPECT_EQ(buf.end(), in_flight);
  EXPECT_EQ(buf.unsent(), 0u);
  EXPECT_EQ(buf.unacked(), in_flight);
  EXPECT_EQ(buf.blocks(), 2u);
  EXPECT_EQ(buf.spare_blocks(), 0u);
  EXPECT_EQ(buf.unsent_vecs(vecs, 2), 0u);
  // The pointers handed out still hold their bytes.
  EXPECT_EQ(Bytes(vecs[0].base, vecs[0].base + kBlock), pattern(0, kBlock));
  EXPECT_EQ(Bytes(vecs[1].base, vecs[1].base + kBlock / 2), pattern(kBlock, kBlock / 2));

  // Later bytes follow the in-flight ones, the first of them in the truncated block.
  write(buf, {kBlock});
  EXPECT_EQ(buf.blocks(), 3u);
  EXPECT_EQ(send_all(buf, 8, 1200), pattern(in_flight, kBlock));
  buf.ack_until(buf.end());
  EXPECT_EQ(buf.unacked(), 0u);
  EXPECT_EQ(buf.blocks(), 1u);
}

TEST(SendBuffer, DropUnsentAtABlockBoundaryOrWithNothingSent) {
  SendBuffer at_boundary;
  write(at_boundary, {2 * kBlock + 1});
  at_boundary.mark_sent(kBlock);
  at_boundary.drop_unsent();
  EXPECT_EQ(at_boundary.blocks(), 1u);
  EXPECT_EQ(at_boundary.unacked(), kBlock);
  write(at_boundary, {10});
  EXPECT_EQ(at_boundary.blocks(), 2u);
  EXPECT_EQ(send_all(at_boundary, 8, 1200), pattern(kBlock, 10));

  SendBuffer unsent;
  write(unsent, {kBlock + 1});
  unsent.drop_unsent();
  EXPECT_EQ(unsent.end(), 0u);
  EXPECT_EQ(unsent.unacked(), 0u);
  EXPECT_EQ(unsent.blocks(), 0u);
}

TEST(SendBuffer, ClearGivesBackAllStorageAndKeepsTheOffset) {
  SendBuffer buf;
  write(buf, {4 * kBlock + 9});
  send_all(buf, 8, 3 * kBlock);
  buf.ack_until(3 * kBlock);  // some blocks go to the spares
  buf.clear();
  EXPECT_EQ(buf.blocks(), 0u);
  EXPECT_EQ(buf.spare_blocks(), 0u);
  EXPECT_EQ(buf.unacked(), 0u);
  EXPECT_EQ(buf.unsent(), 0u);
  EXPECT_EQ(buf.end(), 4 * kBlock + 9);
  // Acknowledgements of the forgotten bytes are harmless; new bytes continue the offsets.
  buf.ack_until(kBlock);
  write(buf, {20});
  EXPECT_EQ(buf.unacked(), 20u);
  EXPECT_EQ(send_all(buf, 8, 1200), pattern(4 * kBlock + 9, 20));
}

// The receive buffer, written in one set of sizes and read through buffers of another.
struct RecvCase {
  std::string name;
  std::vector<std::size_t> appends;
};

class RecvBufferTakes
    : public ::testing::TestWithParam<std::tuple<RecvCase, std::size_t /*read buffer*/>> {};

TEST_P(RecvBufferTakes, GivesBackEveryByteInOrder) {
  const auto& [c, read_size] = GetParam();
  RecvBuffer buf;
  std::uint64_t at = 0;
  for (const std::size_t n : c.appends) {
    buf.append(pattern(at, n));
    at += n;
  }
  EXPECT_EQ(buf.size(), at);
  EXPECT_EQ(buf.empty(), at == 0);
  Bytes out;
  Bytes chunk(read_size);
  while (!buf.empty()) {
    const std::size_t before = buf.size();
    const std::size_t n = buf.take(chunk);
    ASSERT_EQ(n, std::min(read_size, before));
    EXPECT_EQ(buf.size(), before - n);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(out, pattern(0, at));
  EXPECT_EQ(buf.take(chunk), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecvBufferTakes,
    ::testing::Combine(::testing::Values(RecvCase{"nothing", {0}}, RecvCase{"one_byte", {1}},
                                         RecvCase{"chunk_less_one", {kChunk - 1, 0}},
                                         RecvCase{"exactly_a_chunk", {kChunk}},
                                         RecvCase{"chunk_and_one", {kChunk + 1}},
                                         RecvCase{"across_chunks", {kChunk - 3, 7, kChunk, 2}},
                                         RecvCase{"many_chunks", {4 * kChunk + 5}},
                                         RecvCase{"packets", std::vector<std::size_t>(200, 1200)}),
                       ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{1000},
                                         kChunk + 3)),
    [](const auto& param_info) {
      return std::get<0>(param_info.param).name + "_into_" +
             std::to_string(std::get<1>(param_info.param));
    });

TEST(RecvBuffer, TakeInterleavedWithAppendKeepsTheOrder) {
  RecvBuffer buf;
  Bytes out;
  Bytes chunk(5000);
  std::uint64_t in = 0;
  for (const std::size_t n : {kChunk - 10, std::size_t{30}, kChunk, std::size_t{1}}) {
    buf.append(pattern(in, n));
    in += n;
    const std::size_t got = buf.take(chunk);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  while (const std::size_t got = buf.take(chunk)) {
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  EXPECT_EQ(out, pattern(0, in));
  EXPECT_EQ(buf.take(std::span<std::uint8_t>{}), 0u);
}

TEST(RecvBuffer, ClearReturnsTheUnreadCount) {
  RecvBuffer buf;
  EXPECT_EQ(buf.clear(), 0u);
  buf.append(pattern(0, 2 * kChunk + 50));
  Bytes chunk(kChunk + 20);
  ASSERT_EQ(buf.take(chunk), kChunk + 20);
  EXPECT_EQ(buf.clear(), kChunk + 30);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.take(chunk), 0u);
  // Bytes after a clear come out alone.
  buf.append(pattern(7, 3));
  ASSERT_EQ(buf.take(chunk), 3u);
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 3), pattern(7, 3));
}

}  // namespace
}  // namespace pelmor::quic::detail
