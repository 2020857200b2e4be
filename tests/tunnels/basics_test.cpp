/*
 * Pins down the rules of the byte buffer between a writer and a reader, of protocol versions, of
 * the logger and of the loopback address helpers. The buffer tests go from copying reads to peeks
 * that leave bytes in place; two of them run the reader on a second thread to exercise blocking.
 * Sizes are checked in two measures, queued() for unread bytes and held() for the chunks that
 * store them. The version and logger tests compare exact text, so a change of wording there fails
 * them too.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "tunnels/addr.h"
#include "tunnels/buffer.h"
#include "tunnels/logger.h"
#include "tunnels/semver.h"

namespace tunnels {
namespace {

base::Bytes bytes(std::string_view s) { return base::to_bytes(s); }

TEST(Buffer, ReadRules) {
  Buffer b;
  b.write(bytes("abc"));
  b.write(bytes("defgh"));
  std::vector<std::uint8_t> ten(10);
  bool eof = false;
  // One read gathers both writes, 3 + 5 = 8 bytes, and returns short of the 10 asked for instead
  // of waiting for more.
  EXPECT_EQ(b.read(ten, eof), 8u);
  EXPECT_FALSE(eof);
  EXPECT_EQ(std::string(ten.begin(), ten.begin() + 8), "abcdefgh");

  b.write(bytes("xyz"));
  std::vector<std::uint8_t> two(2);
  EXPECT_EQ(b.read(two, eof), 2u);
  EXPECT_EQ(b.queued(), 1u);
  EXPECT_EQ(b.read({}, eof), 0u);  // an empty destination returns at once
  EXPECT_FALSE(eof);

  b.write({});  // an empty block is never seen by the reader
  b.close();
  // Closing keeps what is queued. The read that takes the last byte does not report the end yet;
  // the next one, finding nothing, does.
  EXPECT_EQ(b.read(two, eof), 1u);
  EXPECT_EQ(two[0], 'z');
  EXPECT_FALSE(eof);
  EXPECT_EQ(b.read(two, eof), 0u);
  EXPECT_TRUE(eof);
}

TEST(Buffer, ReaderWaitsForTheWriterAndWriterWaitsBelowALimit) {
  Buffer b;
  std::string got;
  std::thread reader([&] {
    // Four bytes at a time, so the first ten need at least three reads.
    std::vector<std::uint8_t> buf(4);
    bool eof = false;
    for (;;) {
      std::size_t n = b.read(buf, eof);
      if (eof) break;
      got.append(buf.begin(), buf.begin() + static_cast<long>(n));
    }
  });
  b.write(bytes("0123456789"));
  // The reader drains it all, so the wait below one byte ends.
  EXPECT_TRUE(b.wait_below(1, std::chrono::seconds(60)));
  // Written after the buffer has run empty: the reader must have waited there instead of taking an
  // empty buffer for the end.
  b.write(bytes("ab"));
  b.close();
  // `got` has no lock, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(got, "0123456789ab");
}

TEST(Buffer, WaitBelowGivesUpWhenTheReaderTakesNothing) {
  Buffer b;
  b.write(bytes("0123456789"));
  // Ten bytes are queued and no reader takes them, so the wait runs out its time and returns
  // false.
  EXPECT_FALSE(b.wait_below(5, std::chrono::milliseconds(1)));
  b.close();
  EXPECT_TRUE(b.wait_below(5, std::chrono::milliseconds(1)));  // closed: nothing to wait for
}

TEST(Buffer, HoldsWholeChunksHoweverSmallItsWrites) {
  Buffer b;
  const std::uint8_t one = 'x';
  // A thousand one-byte writes share a single chunk; held() counts whole chunks, not bytes.
  for (int i = 0; i < 1000; ++i) b.write(std::span(&one, 1));
  EXPECT_EQ(b.queued(), 1000u);
  EXPECT_EQ(b.held(), kHeldPerChunk);
  // A payload that does not fit the rest of a chunk starts the next one.
  auto room = b.reserve(kChunkSize);
  ASSERT_EQ(room.size(), kChunkSize);
  b.commit(kChunkSize);
  EXPECT_EQ(b.held(), 2 * kHeldPerChunk);
  std::vector<std::uint8_t> all(2 * kChunkSize);
  bool eof = false;
  // One read crosses from the first chunk into the second.
  EXPECT_EQ(b.read(all, eof), 1000u + kChunkSize);
  EXPECT_EQ(b.held(), 0u);  // read chunks go back
}

TEST(Buffer, ADiscardedBufferDropsWhatItHadAndWhatComes) {
  Buffer b;
  b.write(bytes("kept?"));
  auto room = b.reserve(3);  // the writer is filling this when the reader goes
  ASSERT_EQ(room.size(), 3u);
  b.discard();
  // Room handed out before discard() must remain writable, since the writer may be in the middle
  // of copying. The commit that follows then adds nothing.
  std::memcpy(room.data(), "abc", 3);
  b.commit(3);
  // Empty room is how the writer learns that nothing more is taken, while write() drops its bytes
  // silently.
  EXPECT_TRUE(b.reserve(3).empty());
  b.write(bytes("later"));
  EXPECT_EQ(b.queued(), 0u);
  EXPECT_EQ(b.held(), 0u);
  // The wait must return at once; with a limit of an hour, a real wait would be noticed as a hang.
  EXPECT_TRUE(b.wait_below(1, std::chrono::hours(1)));
  std::vector<std::uint8_t> buf(8);
  bool eof = false;
  EXPECT_EQ(b.read(buf, eof), 0u);
  // The reader sees the end after discard() even though close() was not called.
  EXPECT_TRUE(eof);
}

TEST(Buffer, PeekedBytesStayInPlaceUntilConsumed) {
  Buffer b;
  b.write(bytes("abc"));
  auto room = b.reserve(kChunkSize);  // does not fit behind "abc": a second chunk
  ASSERT_EQ(room.size(), kChunkSize);
  std::memset(room.data(), 'x', kChunkSize);
  b.commit(kChunkSize);
  std::array<std::span<const std::uint8_t>, 4> parts;
  bool eof = false;
  // The result counts parts, not bytes: 3 bytes from the first chunk and 2 from the second.
  ASSERT_EQ(b.peek(parts, 5, eof), 2u);  // at most 5 bytes, in place, across both chunks
  EXPECT_EQ(std::string(parts[0].begin(), parts[0].end()), "abc");
  EXPECT_EQ(std::string(parts[1].begin(), parts[1].end()), "xx");
  // The writer goes on behind them; the peeked bytes are unchanged and still queued.
  b.write(bytes("def"));
  EXPECT_EQ(std::string(parts[0].begin(), parts[0].end()), "abc");
  // Neither the peek nor the later write has removed anything.
  EXPECT_EQ(b.queued(), 3 + kChunkSize + 3);
  b.consume(5);
  // 3 + kChunkSize + 3 queued, less the 5 consumed, leaves kChunkSize + 1.
  EXPECT_EQ(b.queued(), kChunkSize + 1);
  // "def" did not fit behind the full second chunk and opened a third. The second still counts
  // whole although two of its bytes are consumed.
  EXPECT_EQ(b.held(), 2 * kHeldPerChunk);  // the first chunk went back

  ASSERT_EQ(b.peek(parts, 1 << 20, eof), 2u);
  // The peek resumes inside the second chunk, past the two consumed bytes.
  EXPECT_EQ(parts[0].size(), kChunkSize - 2);
  EXPECT_EQ(std::string(parts[1].begin(), parts[1].end()), "def");
  b.consume(kChunkSize + 1);
  b.close();
  EXPECT_EQ(b.peek(parts, 1, eof), 0u);
  EXPECT_TRUE(eof);
  EXPECT_EQ(b.held(), 0u);
}

TEST(Buffer, APeekingReaderWaitsForTheWriterAndConsumingLetsItOn) {
  Buffer b;
  std::string got;
  std::thread reader([&] {
    std::array<std::span<const std::uint8_t>, 2> parts;
    bool eof = false;
    for (;;) {
      std::size_t count = b.peek(parts, 3, eof);
      if (eof) break;
      for (std::size_t i = 0; i < count; ++i) {
        got.append(parts[i].begin(), parts[i].end());
        // Consuming one part must leave the later parts of the same peek readable, as the next
        // round of this loop uses them.
        b.consume(parts[i].size());
      }
    }
  });
  b.write(bytes("0123456789"));
  // Only consume() lowers the queued count, so this ends once the reader has consumed all ten
  // bytes, not merely peeked at them.
  EXPECT_TRUE(b.wait_below(1, std::chrono::seconds(60)));
  b.write(bytes("ab"));
  b.close();
  reader.join();
  EXPECT_EQ(got, "0123456789ab");
}

TEST(SemVer, TextAndBytes) {
  EXPECT_EQ(semver_from_string("1.0"), (SemVer{1, 0, 0}));
  EXPECT_EQ(semver_from_string("x"), (SemVer{0, 0, 0}));
  EXPECT_EQ(semver_from_string("1.2.3"), (SemVer{1, 2, 3}));
  // Parsing stops at the first part that is not a number, so the 9 is dropped and the rest stays
  // 0. Missing parts are 0 as well.
  EXPECT_EQ(semver_from_string("4.x.9"), (SemVer{4, 0, 0}));
  EXPECT_EQ((SemVer{1, 0, 2}).to_string(), "1.0.2");
  EXPECT_EQ((SemVer{1, 0, 2}).bytes(), (std::array<std::uint8_t, 3>{1, 0, 2}));
  EXPECT_EQ(semver_from_bytes({2, 5, 255}), (SemVer{2, 5, 255}));
}

TEST(SemVer, Compatibility) {
  struct Case {
    SemVer mine, peer;
    bool is_server;
    std::string error;
  };
  // The major versions must be equal and the patch is ignored. A client accepts a peer whose minor
  // is at least its own, a server one whose minor is at most its own: with 1.0.2, peer 1.1.0 is
  // refused only when `is_server` is set.
  const Case cases[] = {
      {{1, 0, 2}, {1, 0, 0}, false, ""},
      {{1, 0, 2}, {1, 3, 7}, false, ""},
      {{1, 0, 2}, {1, 0, 9}, false, ""},
      {{1, 0, 2}, {1, 255, 255}, false, ""},
      {{1, 0, 2}, {2, 0, 2}, false, "peer protocol version is 2.0.2, must be 1.[>=0].[any]"},
      {{1, 2, 0}, {1, 1, 0}, false, "peer protocol version is 1.1.0, must be 1.[>=2].[any]"},
      {{1, 0, 2}, {1, 0, 7}, true, ""},
      {{1, 0, 2}, {1, 1, 0}, true, "peer protocol version is 1.1.0, must be 1.[<=0].[any]"},
      {{1, 0, 2}, {0, 0, 2}, true, "peer protocol version is 0.0.2, must be 1.[<=0].[any]"},
  };
  for (const auto& c : cases) {
    auto r = check_compatible(c.mine, c.peer, c.is_server);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.peer.to_string();
    } else {
      ASSERT_FALSE(r) << c.peer.to_string();
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Logger, LevelsDecideWhatIsWritten) {
  std::vector<std::string> lines;
  logger l{LogLevel::LogWarning, [&](std::string_view line) { lines.emplace_back(line); }};
  l.log_error("e %d", 1);
  // The trailing newline is removed before the line reaches the destination.
  l.log_warning("w %s\n", "two");
  l.log_info("i");
  l.log_debug("d");
  l.log(LogLevel::LogWarning, "x%c", 'y');
  EXPECT_EQ(lines, (std::vector<std::string>{"e 1", "w two", "xy"}));

  lines.clear();
  logger everything{LogLevel::LogDebug, [&](std::string_view line) { lines.emplace_back(line); }};
  everything.log_debug("d");
  everything.log_info("i");
  EXPECT_EQ(lines.size(), 2u);

  lines.clear();
  // A default logger has a destination here but a level that lets not even errors through.
  logger zero;
  zero.dest = [&](std::string_view line) { lines.emplace_back(line); };
  zero.log_error("never");
  EXPECT_TRUE(lines.empty());
}

TEST(Logger, ALimitedLoggerCountsWhatItHoldsBack) {
  std::vector<std::string> lines;
  logger l = logger{LogLevel::LogWarning, [&](std::string_view line) { lines.emplace_back(line); }}.limited();
  for (int i = 0; i < 100; ++i) l.log_error("flood %d", i);
  // If this were counted, the notice below would say 81.
  l.log_debug("below the level: not counted");
  ASSERT_EQ(lines.size(), kLogBurst);
  EXPECT_EQ(lines.back(), "flood 19");
  l.flush_dropped();
  EXPECT_EQ(lines.back(), "80 more lines dropped; at most 20 pass every 5s");
  l.flush_dropped();  // nothing more held back: nothing written
  // The notice itself is written beyond the burst, which makes 21 lines.
  EXPECT_EQ(lines.size(), kLogBurst + 1);
  // A copy shares the limit: the period's lines are used up.
  logger copy = l;
  copy.log_error("also held back");
  EXPECT_EQ(lines.size(), kLogBurst + 1);
}

TEST(Addr, LocalAddresses) {
  EXPECT_EQ(laddr(22), "localhost:22");
  EXPECT_EQ(ltcp_addr(8080).to_string(), "127.0.0.1:8080");
  // Port 0 is kept as it is; TestEnd::start() passes it to listen at a free port.
  EXPECT_EQ(ltcp_addr(0).port, 0);
}

}  // namespace
}  // namespace tunnels
