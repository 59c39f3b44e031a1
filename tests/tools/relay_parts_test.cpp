// The relay's parts in-process: the path a viewer asks for, the table of sources, and the
// one-way copy that carries a viewer's bytes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/byte_pipe.hpp"
#include "relay/source_path.hpp"
#include "relay/source_table.hpp"
#include "support/memory_stream.hpp"

namespace pelmor::relay {
namespace {

using namespace std::chrono_literals;
using testing::MemoryPipe;

struct PathCase {
  const char* path;
  std::optional<std::string> name;
};

TEST(SourcePath, NamesTheSourceOrNothing) {
  // The table fixes the order of the steps: the raw path is split before it is decoded. So /a%2fb
  // names the source a/b, because its slash appears only after decoding, while the plain slash in
  // /a/b starts a second segment and gives nothing. A cut-off or non-hex escape refuses the whole
  // path instead of passing through as text.
  const std::vector<PathCase> cases{
      {"/cam-1", "cam-1"},     {"/cam-1?x=1", "cam-1"},     {"/cam-1#top", "cam-1"},
      {"/my%20cam", "my cam"}, {"/b%C3%A4r", "b\xc3\xa4r"}, {"/a%2fb", "a/b"},
      {"/", std::nullopt},     {"/?x", std::nullopt},       {"", std::nullopt},
      {"cam-1", std::nullopt}, {"/a/b", std::nullopt},      {"/cam%2", std::nullopt},
      {"/cam%", std::nullopt}, {"/cam%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_name_of_path(c.path), c.name) << c.path;
  }
}

TEST(SourceTable, NewerUplinkReplacesOlderAndOnlyTheCurrentOneRemoves) {
  SourceTable table;
  EXPECT_FALSE(table.find("cam"));
  const auto first = table.add("cam", quic::Connection{});
  EXPECT_FALSE(first.replaced);
  EXPECT_TRUE(table.find("cam"));
  const auto second = table.add("cam", quic::Connection{});
  EXPECT_TRUE(second.replaced);
  // The replaced uplink's task ends later and must not remove its successor.
  EXPECT_FALSE(table.remove("cam", first.generation));
  EXPECT_TRUE(table.find("cam"));
  EXPECT_TRUE(table.remove("cam", second.generation));
  EXPECT_FALSE(table.find("cam"));
  EXPECT_FALSE(table.remove("cam", second.generation));
}

// Runs copy_stream on its own thread, so the test can watch and drive both pipes meanwhile.
class Copy {
 public:
  // buffer_ is declared before io_ and so destroyed after it: a copy still suspended when the
  // context goes away does not outlive its buffer. The copy is spawned before the thread starts,
  // since run() returns at once when it finds no work.
  Copy(MemoryPipe& from, MemoryPipe& to) : buffer_(kCopyChunk) {
    result_ =
        asio::co_spawn(io_, copy_stream(from.reader(), to.writer(), buffer_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() is needed because a copy may still be waiting on a pipe, which would keep run() from
  // returning and join() from finishing.
  ~Copy() {
    io_.stop();
    thread_.join();
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  // Gives nothing when the copy is still running at the limit, and may then be called again. Once
  // it has returned an end, the future is used up and must not be waited on again.
  std::optional<CopyEnd> wait(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      return std::nullopt;
    }
    return result_.get();
  }

 private:
  std::vector<std::uint8_t> buffer_;
  asio::io_context io_;
  std::future<CopyEnd> result_;
  std::thread thread_;
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CopyStream, ASlowReceiverHoldsBackTheSourceAndEveryByteArrivesInOrder) {
  constexpr std::size_t kTotal = 1u << 20;
  constexpr std::size_t kRoom = 16 * 1024;
  std::vector<std::uint8_t> sent(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) {
    // The term i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so that a
    // lost or swapped block shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the
    // cast.
    sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  MemoryPipe from;
  MemoryPipe to(MemoryPipe::Options{.capacity = kRoom});
  // The source is filled and ended before the copy starts, so from.buffered() can only shrink, and
  // kTotal minus it is what the copy has taken.
  from.feed(sent);
  from.finish();
  Copy copy(from, to);

  std::vector<std::uint8_t> received;
  while (received.size() < kTotal) {
    ASSERT_TRUE(eventually([&] { return to.writer_waiting() || to.buffered() > 0; }));
    if (to.writer_waiting()) {
      // Stalled on the receiver: what left the source is what the receiver holds plus at most
      // one chunk in the copy's hands.
      const std::size_t taken_from_source = kTotal - from.buffered();
      EXPECT_LE(taken_from_source, received.size() + to.buffered() + kCopyChunk);
    }
    const auto chunk = to.take();
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  const auto end = copy.wait(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, CopyEnd::Kind::finished);
  EXPECT_EQ(end->bytes, kTotal);
  EXPECT_EQ(received, sent);
}

struct EndingCase {
  const char* name;
  std::function<void(MemoryPipe& from, MemoryPipe& to)> fault;
  CopyEnd::Kind kind;
  const char* error;  // part of the error text; empty: no error
};

TEST(CopyStream, EachEndingIsToldApart) {
  const std::vector<EndingCase> cases{
      {"source finished", [](MemoryPipe& from, MemoryPipe&) { from.finish(); },
       CopyEnd::Kind::finished, ""},
      {"source reset",
       [](MemoryPipe& from, MemoryPipe&) { from.fail_reads(base::Error("reset by peer")); },
       CopyEnd::Kind::read_failed, "reset by peer"},
      {"receiver stopped",
       [](MemoryPipe& from, MemoryPipe& to) {
         // An idle copy waits in its read and would not notice a broken receiver. The failure is
         // set first, then one more byte makes the copy write into it.
         to.fail_writes(base::Error("stopped by peer"));
         from.feed(std::vector<std::uint8_t>{'!'});
       },
       CopyEnd::Kind::write_failed, "stopped by peer"},
      {"receiver takes nothing",
       [](MemoryPipe& from, MemoryPipe& to) {
         // A write that succeeds with zero bytes must end the copy as a failure; retrying it could
         // go on forever.
         to.accept_zero_bytes(true);
         from.feed(std::vector<std::uint8_t>{'!'});
       },
       CopyEnd::Kind::write_failed, "accepted no bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPipe from;
    MemoryPipe to;
    const std::vector<std::uint8_t> hello{'h', 'i'};
    Copy copy(from, to);
    from.feed(hello);
    // Both bytes must be through before the fault, so that each ending is met by a copy that has
    // already carried data.
    ASSERT_TRUE(eventually([&] { return to.total_written() == hello.size(); }));
    c.fault(from, to);
    const auto end = copy.wait(20s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, c.kind);
    if (*c.error == '\0') {
      EXPECT_FALSE(end->error);
    } else {
      ASSERT_TRUE(end->error);
      EXPECT_NE(end->error->message().find(c.error), std::string::npos) << end->error->message();
    }
  }
}

}  // namespace
}  // namespace pelmor::relay
