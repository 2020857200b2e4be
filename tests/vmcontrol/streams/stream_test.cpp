/*
 * Drives streams through an in-process connection and checks both directions. Incoming chunks go
 * in through receive_chunk, are matched to a stream by id, wait in that stream's buffer and come
 * out decoded from receive_message; outgoing writes are read back from the chunks the connection
 * recorded. The rule under test throughout is order: what was buffered is read first, then an
 * error if one arrived, then end of input, which repeats on further reads. A stream must be opened
 * before chunks for its id are accepted, and a close or an overflow takes the id out of the table
 * while the reader keeps its stream.
 */
#include "vmcontrol/streams/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/hex.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/memory_connection.h"
#include "vmcontrol/streams/stream_table.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {
namespace {

using testing::MemoryConnection;

std::string hex_of(const base::Bytes& b) { return base::to_hex(b); }

// Dereferences the result unchecked, so it suits only values that encode; the encoding failure in
// WriteFailures goes through the stream's own write calls instead.
base::Bytes enc(const auto& v) { return *wire::encode(v); }

StreamChunk data(std::uint32_t id, base::Bytes content) { return StreamChunk{id, std::move(content), StreamOKTag}; }

// GoogleTest builds a new fixture for each test, so every test starts with its own connection, an
// empty stream table and no recorded chunks.
class Streams : public ::testing::Test {
 protected:
  void TearDown() override { conn->close(); }

  // Uses EXPECT because ASSERT macros need a function returning void; a failed open is recorded
  // and gives the caller a null pointer.
  std::shared_ptr<Stream> open(std::uint32_t id, StreamDirection dir = StreamFullDuplex) {
    auto s = conn->make_stream(id, dir);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  std::shared_ptr<MemoryConnection> conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
};

TEST_F(Streams, OutOnlyGivesEndAtOnceAndRefusesChunks) {
  auto s = open(1, StreamOutOnly);
  int v = 0;
  for (int i = 0; i < 2; ++i) {
    auto r = s->receive_message(v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_eof(r.error()));
    EXPECT_EQ(r.error().text(), "EOF");
  }
  // An out-only stream takes no input, so a chunk for its id is answered as if the stream did not
  // exist.
  auto routed = conn->receive_chunk(data(1, enc(5)));
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().code(), "stream-dne");
}

TEST_F(Streams, ThreeMessagesThenCloseThenEndTwice) {
  auto s = open(2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(conn->receive_chunk(data(2, enc(i * 10))));
  ASSERT_TRUE(conn->receive_chunk(StreamChunk{2, std::nullopt, StreamClosedTag}));
  // The close has already removed the id, yet the three messages are still unread; they survive
  // because the test holds the stream itself.
  EXPECT_EQ(conn->streams().get(2), nullptr);
  for (int i = 1; i <= 3; ++i) {
    int v = 0;
    ASSERT_TRUE(s->receive_message(v));
    EXPECT_EQ(v, i * 10);
  }
  int v = 0;
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
  EXPECT_EQ(conn->receive_chunk(data(2, enc(1))).error().code(), "stream-dne");
}

TEST_F(Streams, DataWithCloseDeliversThenCloses) {
  auto s = open(3);
  ASSERT_TRUE(conn->receive_chunk(StreamChunk{3, enc(std::string("last")), StreamOKTag | StreamClosedTag}));
  std::string v;
  ASSERT_TRUE(s->receive_message(v));
  EXPECT_EQ(v, "last");
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
}

TEST_F(Streams, ReadErrors) {
  VMError peer{"drive-dne", "no such drive", nullptr, wire::Any("extra")};
  struct Case {
    const char* name;
    StreamChunk chunk;
    std::string code;
    // Empty means the full text is not compared; the code and the "stream 4: " part are still
    // checked.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"error without content", StreamChunk{4, std::nullopt, StreamErrorTag}, "stream-gen-err",
       "[stream-gen-err]: error signaled by remote side, no further information given"},
      {"error with empty content", StreamChunk{4, base::Bytes{}, StreamErrorTag}, "stream-gen-err",
       "[stream-gen-err]: error signaled by remote side, no further information given"},
      {"error that is no VMError", StreamChunk{4, enc(7), StreamErrorTag}, "stream-bad-err",
       "[stream-bad-err]: stream signaled error, but had invalid error body: "
       "msgpack: cannot decode positive integer into a value of type map"},
      {"peer's VMError", StreamChunk{4, enc(peer), StreamErrorTag}, "drive-dne", "[drive-dne] no such drive"},
      {"empty data", StreamChunk{4, base::Bytes{}, StreamOKTag}, "stream-decode",
       "[stream-decode]: stream 4: failed to decode message body: EOF"},
      {"data of the wrong type", StreamChunk{4, enc(std::string("x")), StreamOKTag}, "stream-decode", ""},
  };
  for (const auto& c : cases) {
    // Reusing id 4 works only because each round ends with a close chunk; without it the next open
    // would fail with duplicate-rid.
    auto s = open(4);
    ASSERT_TRUE(conn->receive_chunk(c.chunk)) << c.name;
    int v = 0;
    auto r = s->receive_message(v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    if (c.code == "stream-decode") {
      EXPECT_NE(r.error().text().find("stream 4: "), std::string::npos) << c.name;
    }
    if (c.code == "drive-dne") {
      auto rec = to_vm_error(r.error());
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->data, wire::Any("extra"));
    }
    ASSERT_TRUE(conn->receive_chunk(StreamChunk{4, std::nullopt, StreamClosedTag}));
  }
}

TEST_F(Streams, BadErrorBodyIsLogged) {
  testing::LogRecorder logs;
  auto s = open(5);
  // 0xc1 is the one byte MessagePack never assigns, so decoding the error body fails at its first
  // byte.
  ASSERT_TRUE(conn->receive_chunk(StreamChunk{5, base::Bytes{0xc1}, StreamErrorTag}));
  int v = 0;
  EXPECT_EQ(s->receive_message(v).error().code(), "stream-bad-err");
  bool found = false;
  for (const auto& line : logs.take()) found = found || line.starts_with("Error: stream 5: failed to decode error message body: ");
  EXPECT_TRUE(found);
}

TEST_F(Streams, ErrorWithCloseGivesTheErrorThenEnd) {
  auto s = open(6);
  ASSERT_TRUE(conn->receive_chunk(
      StreamChunk{6, enc(VMError{"x", "y", nullptr, {}}), StreamErrorTag | StreamClosedTag}));
  EXPECT_EQ(conn->streams().get(6), nullptr);
  int v = 0;
  EXPECT_EQ(s->receive_message(v).error().text(), "[x] y");
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
}

TEST_F(Streams, CloseReadTwiceIsHarmlessAndPendingStillArrive) {
  auto s = open(7);
  ASSERT_TRUE(conn->receive_chunk(data(7, enc(1))));
  EXPECT_TRUE(s->close_read());
  EXPECT_TRUE(s->close_read());
  // Hands the chunk straight to the input, past the lookup by id. Delivery to a closed input
  // reports success, so a late chunk is no error to the sender.
  ASSERT_TRUE(s->get_input()->deliver(data(7, enc(2))));  // dropped: the input is closed
  int v = 0;
  ASSERT_TRUE(s->receive_message(v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
}

TEST_F(Streams, WriterStatuses) {
  auto s = open(8, StreamOutOnly);
  // Opening a stream can itself send chunks, so the checks below count from here.
  const std::size_t before = conn->chunks().size();
  const base::Bytes err = enc(VMError{"a", "b", nullptr, {}});
  ASSERT_EQ(*s->writer().write_error(err, true), err.size());
  ASSERT_TRUE(s->writer().write_error(err, false));
  ASSERT_TRUE(s->close_write());
  // "hi" encodes to three bytes: a2 for a two-character string, then 68 and 69.
  ASSERT_EQ(*s->write_message(std::string("hi")), 3u);
  auto q = make_ack_queue();
  ASSERT_TRUE(s->enqueue_message(1, q));
  // Receiving the acknowledgement before sent() is read keeps the count of five independent of
  // when the queued write is carried out.
  auto ack = q->recv();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(*ack);
  auto sent = conn->sent();
  ASSERT_EQ(sent.size(), before + 5);
  // Error together with close: 2 + 4 = 6. The same error without the close flag is 2, and a close
  // alone is 4.
  EXPECT_EQ(sent[before].chunk.status, 6);
  EXPECT_EQ(sent[before + 1].chunk.status, 2);
  EXPECT_EQ(sent[before + 2].chunk.status, 4);
  EXPECT_FALSE(sent[before + 2].chunk.content);
  // 83 opens a map of three entries: "i" (a169) is 08, the stream id; "c" (a163) is c0, nil for no
  // content; "s" (a173) is 04, the status.
  EXPECT_EQ(hex_of(sent[before + 2].bytes), "83a169" "08" "a163c0a17304");
  EXPECT_EQ(sent[before + 3].chunk.status, 1);
  EXPECT_EQ(hex_of(*sent[before + 3].chunk.content), "a26869");
  EXPECT_EQ(sent[before + 4].chunk.status, 1);
}

TEST_F(Streams, WriteFailures) {
  struct Unencodable {
    void msgpack_write(wire::Writer& w) const { w.fail(base::Error("no form")); }
  };
  auto s = open(9, StreamOutOnly);
  const std::size_t before = conn->chunks().size();
  auto r = s->write_message(Unencodable{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encoding failed: no form");
  EXPECT_EQ(s->enqueue_message(Unencodable{}, nullptr).error().text(), "encoding failed: no form");
  // Encoding comes before sending, so a value that cannot be encoded leaves nothing on the
  // connection.
  EXPECT_EQ(conn->chunks().size(), before);

  conn->fail_sends(base::Error::coded("conn-closed", "connection closed"));
  auto w = s->write_message(1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "sending failed: connection closed");
  EXPECT_TRUE(base::has_code(w.error(), "conn-closed"));
  auto q = make_ack_queue();
  // A failed send shows up differently here: the enqueue succeeds and the connection's error
  // arrives through the queue, without the "sending failed: " prefix that write_message adds.
  ASSERT_TRUE(s->enqueue_message(1, q));
  auto ack = q->recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->error().text(), "connection closed");
}

TEST_F(Streams, OpeningSteps) {
  auto bad = conn->make_stream(10, StreamDirection{3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad stream direction: 3");
  EXPECT_TRUE(conn->chunks().empty());

  auto in = open(11, StreamInOnly);
  auto chunks = conn->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  // An in-only stream closes its write side before it announces itself, so opening sends two
  // chunks where a full-duplex one sends one.
  EXPECT_EQ(chunks[0].status, StreamClosedTag);
  EXPECT_EQ(chunks[1].status, StreamNewTag);
  EXPECT_EQ(chunks[1].stream_id, 11u);
  ASSERT_TRUE(chunks[1].content);
  EXPECT_EQ(base::to_string(*chunks[1].content), in->gid());
  EXPECT_EQ(in->gid().size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the version digit: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(in->gid()[14], '4');
  EXPECT_NE(conn->streams().get(11), nullptr);

  auto dup = conn->make_stream(11, StreamFullDuplex);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "duplicate-rid");

  auto duplex = open(12);
  EXPECT_NE(duplex->gid(), in->gid());
  chunks = conn->chunks();
  // Two from the in-only stream plus one from the duplex one; the refused duplicate sent nothing.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].status, StreamNewTag);
}

TEST_F(Streams, OverflowAfterTheCapThenEnd) {
  auto s = open(13);
  // The single byte 0x01 is MessagePack for the integer 1, so each chunk is a whole message and
  // the reads below give 1.
  for (std::size_t i = 0; i < StreamBuffer::kMaxPendingChunks; ++i) {
    ASSERT_TRUE(conn->receive_chunk(data(13, base::Bytes{0x01})));
  }
  auto refused = conn->receive_chunk(data(13, base::Bytes{0x01}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "stream-overflow");
  EXPECT_EQ(refused.error().text(), "[stream-overflow]: stream 13: receive buffer full");
  EXPECT_EQ(conn->streams().get(13), nullptr);
  // The overflow dropped the id from the table, so a further chunk is unknown rather than refused
  // as overflow again.
  EXPECT_EQ(conn->receive_chunk(data(13, base::Bytes{0x01})).error().code(), "stream-dne");

  int v = 0;
  for (std::size_t i = 0; i < StreamBuffer::kMaxPendingChunks; ++i) {
    ASSERT_TRUE(s->receive_message(v)) << i;
    EXPECT_EQ(v, 1);
  }
  auto r = s->receive_message(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "stream-overflow");
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
  EXPECT_TRUE(is_eof(s->receive_message(v).error()));
}

TEST(StreamBuffer, ByteCap) {
  StreamBuffer buf(1);
  // One byte below the cap, then one more lands exactly on it and is accepted; the third chunk
  // would exceed it.
  ASSERT_TRUE(buf.deliver(StreamChunk{1, base::Bytes(StreamBuffer::kMaxPendingBytes - 1), StreamOKTag}));
  ASSERT_TRUE(buf.deliver(StreamChunk{1, base::Bytes(1), StreamOKTag}));
  auto refused = buf.deliver(StreamChunk{1, base::Bytes(1), StreamOKTag});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "stream-overflow");
  // Taking one frees its bytes, but the input stays closed.
  ASSERT_TRUE(buf.take());
  // Reports success but queues nothing: the takes that follow give the earlier one-byte chunk, the
  // overflow error and then the end.
  ASSERT_TRUE(buf.deliver(StreamChunk{1, base::Bytes(1), StreamOKTag}));
  auto second = buf.take();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->content->size(), 1u);
  EXPECT_FALSE(buf.take());
  auto end = buf.take();
  // The end is a successful result holding no chunk, unlike the overflow before it, which is a
  // failed result.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(Streams, WaitingReaderIsWokenByDeliveryAndClose) {
  auto s = open(14);
  std::vector<int> got;
  bool ended = false;
  std::thread reader([&] {
    int v = 0;
    while (true) {
      auto r = s->receive_message(v);
      if (!r) {
        ended = is_eof(r.error());
        return;
      }
      got.push_back(v);
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(conn->receive_chunk(data(14, enc(i))));
  ASSERT_TRUE(conn->receive_chunk(StreamChunk{14, std::nullopt, StreamClosedTag}));
  // The reader fills got and ended without a lock, so they may be looked at only after the join.
  reader.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(Streams, CloseAllEndsEveryReader) {
  auto a = open(15);
  auto b = open(16);
  ASSERT_TRUE(conn->receive_chunk(data(16, enc(1))));
  conn->close();
  EXPECT_EQ(conn->streams().size(), 0u);
  int v = 0;
  EXPECT_TRUE(is_eof(a->receive_message(v).error()));
  // Closing the connection keeps what was already buffered: b still reads its message before the
  // end, while a, with nothing waiting, ends at once.
  ASSERT_TRUE(b->receive_message(v));
  EXPECT_TRUE(is_eof(b->receive_message(v).error()));
}

}  // namespace
}  // namespace vmcontrol
