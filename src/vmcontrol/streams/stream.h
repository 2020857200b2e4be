// Streams: a request exchanges a sequence of messages with the peer while it runs, besides its
// single reply. A stream belongs to one connection and one request (its id is the request's
// id) and has a global id, a UUID text announced when it opens. Outgoing messages become
// StreamChunk records that the connection sends; incoming chunks are delivered by the
// connection into the stream's receive buffer and read one message at a time.
//
// Status bits of a chunk (wire/records.h): 1 data, 2 error, 4 close, 8 open.
//
// The receive buffer is bounded, so a peer cannot fill memory through a stream it never lets
// us read: at most kMaxPendingBytes of content or kMaxPendingChunks chunks wait per stream,
// and all streams of a connection together hold no more than the connection's budget
// (each chunk counting its content and kChunkOverhead). Delivery never waits. A chunk beyond
// either limit is refused with "stream-overflow" and closes the receive side; the reader then
// gets the chunks that were pending, the overflow error once, and the end of the stream.
//
// Writers may call the write operations from any thread; one reader at a time calls
// receive_message().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/conn/connection_budget.h"
#include "vmcontrol/conn/direction.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

inline constexpr std::string_view kStreamOverflow = "stream-overflow";

// The end of a stream ("EOF"), given by every read after the last message. Recognised by
// identity through is_eof(), not by its text.
base::Error eof_error();
bool is_eof(const base::Error& err);
// "stream-overflow": "stream N: receive buffer full".
base::Error stream_overflow_error(std::uint32_t stream_id);

// Builds one chunk per call with the writer's id and hands it to the connection.
class StreamWriter {
 public:
  StreamWriter(std::uint32_t id, std::shared_ptr<Connection> conn) : id_(id), conn_(std::move(conn)) {}

  // A data chunk (status 1); waits for the send. The number of bytes, or the send error.
  base::Result<std::size_t> write(base::Bytes bytes);
  // A data chunk without waiting; the outcome goes to `ack` when one is given.
  void enqueue(base::Bytes bytes, AckQueue ack);
  // A close chunk (status 4, no content); waits for the send.
  base::Result<void> close();
  // An error chunk carrying an encoded VMError: status 6 with `close`, else 2.
  base::Result<std::size_t> write_error(base::Bytes bytes, bool close);

  std::uint32_t id() const { return id_; }

 private:
  std::uint32_t id_;
  std::shared_ptr<Connection> conn_;
};

// The receive side of one stream. All members are thread-safe; take() is for one reader.
class StreamBuffer {
 public:
  static constexpr std::size_t kMaxPendingBytes = std::size_t{8} << 20;
  static constexpr std::size_t kMaxPendingChunks = 4096;
  // What a pending chunk costs the connection's budget beyond its content.
  static constexpr std::size_t kChunkOverhead = 64;

  explicit StreamBuffer(std::uint32_t stream_id, std::shared_ptr<ConnectionBudget> budget = nullptr)
      : stream_id_(stream_id), budget_(std::move(budget)) {}
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Appends a chunk without waiting. A chunk beyond the limits is refused with
  // "stream-overflow" and closes the input; a chunk offered to a closed input is dropped.
  base::Result<void> deliver(StreamChunk chunk);
  // No more chunks will be delivered. Idempotent.
  void close_input();
  // The oldest pending chunk, waiting for one while the input is open. After the last one:
  // the overflow error once if there was one, then nullopt (the end) on every call.
  base::Result<std::optional<StreamChunk>> take();

 private:
  const std::uint32_t stream_id_;
  const std::shared_ptr<ConnectionBudget> budget_;  // may be null
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<StreamChunk> pending_;
  std::size_t pending_bytes_ = 0;
  bool input_closed_ = false;
  std::optional<base::Error> overflow_;  // reported once, after the pending chunks
};

class Stream {
 public:
  // Use new_stream().
  Stream(std::string gid, std::uint32_t id, std::shared_ptr<Connection> conn);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t get_id() const { return id_; }
  std::uint32_t id() const { return id_; }
  const std::string& get_gid() const { return gid_; }
  const std::string& gid() const { return gid_; }
  // Where the connection delivers this stream's incoming chunks.
  const std::shared_ptr<StreamBuffer>& get_input() const { return buffer_; }
  StreamWriter& writer() { return writer_; }

  // Encodes `value` and sends it as one data chunk, waiting for the send. The number of
  // encoded bytes; "encoding failed: ..." (nothing is sent) or "sending failed: ...".
  template <typename T>
  base::Result<std::size_t> write_message(const T& value);
  // Encodes `value` ("encoding failed: ...") and queues it without waiting; the outcome of the
  // send goes to `ack` when one is given.
  template <typename T>
  base::Result<void> enqueue_message(const T& value, AckQueue ack);
  // Sends the close chunk: nothing more follows from this side. Later writes are not refused.
  base::Result<void> close_write();

  // The next message into `dest`. Errors: the end of the stream (is_eof) on this and every
  // later call; for an error chunk, "stream-gen-err" without content, the VMError it carries,
  // or "stream-bad-err" when that does not decode; "stream-decode" for a data chunk that does
  // not decode; "stream-overflow" once when the receive buffer overflowed.
  template <typename T>
  base::Result<void> receive_message(T& dest);
  // Closes the receive side; pending chunks are still read, then the end. Never fails; a
  // second call does nothing.
  base::Result<void> close_read();

 private:
  // The next data chunk, or the error that a read gives instead.
  base::Result<StreamChunk> next_data_chunk();

  const std::string gid_;
  const std::uint32_t id_;
  StreamWriter writer_;
  std::shared_ptr<StreamBuffer> buffer_;
  const MsgpackHandle* handle_;
};

// Logs "conn C: new stream N (GID)" and makes the stream. Sends nothing; the connection
// announces it.
std::shared_ptr<Stream> new_stream(std::string gid, std::uint32_t id, std::shared_ptr<Connection> conn);

// How a connection keeps the streams it opens; both hooks may be empty.
struct StreamRegistration {
  // Runs before the stream is made; an error refuses the id (a duplicate, say).
  std::function<base::Result<void>(std::uint32_t id)> admit;
  // Enters a stream whose receive side stays open into the connection's table.
  std::function<void(const std::shared_ptr<Stream>&)> enter;
};

// The opening steps every connection shares: checks the direction ("bad stream direction:
// N"), makes a random UUID as the global id ("failed to generate unique ID for stream: ..."),
// admits the id, makes the stream, enters it unless its receive side is excluded (direction 2
// closes it instead), closes the write side for direction 1 (so the peer gets the close chunk
// before the open chunk), and queues the open chunk {id, the UUID text, 8}.
base::Result<std::shared_ptr<Stream>> open_stream(const std::shared_ptr<Connection>& conn, std::uint32_t id,
                                                  StreamDirection direction, const StreamRegistration& reg = {});

template <typename T>
base::Result<std::size_t> Stream::write_message(const T& value) {
  auto bytes = handle_->encode(value);
  if (!bytes) return base::fail(wrapf("encoding failed: " + bytes.error().text(), bytes.error()));
  auto sent = writer_.write(std::move(*bytes));
  if (!sent) return base::fail(wrapf("sending failed: " + sent.error().text(), sent.error()));
  return *sent;
}

template <typename T>
base::Result<void> Stream::enqueue_message(const T& value, AckQueue ack) {
  auto bytes = handle_->encode(value);
  if (!bytes) return base::fail(wrapf("encoding failed: " + bytes.error().text(), bytes.error()));
  writer_.enqueue(std::move(*bytes), std::move(ack));
  return {};
}

template <typename T>
base::Result<void> Stream::receive_message(T& dest) {
  auto chunk = next_data_chunk();
  if (!chunk) return base::fail(chunk.error());
  static const base::Bytes kNone;
  const base::Bytes& content = chunk->content ? *chunk->content : kNone;
  auto decoded = handle_->decode(content, dest);
  if (!decoded) return base::fail(stream_decode_error(id_, decoded.error()));
  return {};
}

}  // namespace vmcontrol
