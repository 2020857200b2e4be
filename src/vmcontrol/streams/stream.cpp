/*
 * Carries numbered byte streams over a connection, in both directions. Outgoing data is wrapped by
 * StreamWriter into chunks whose status bits mark data, error or close, and handed to the
 * connection. Incoming chunks are put into a StreamBuffer by deliver() and taken out in order by
 * next_data_chunk(), which blocks until there is one and turns error chunks into errors. Queued
 * chunks are charged to the connection's budget until they are taken or the buffer is destroyed.
 * open_stream() makes the stream, registers it and then queues the chunk that announces it.
 */
#include "vmcontrol/streams/stream.h"

#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"

namespace vmcontrol {

namespace {

// Marks the one end-of-stream error.
struct EndOfStream {};

}  // namespace

// The marker is made once and shared by every EOF error. is_eof() looks for its type, so an
// unrelated error that merely reads "EOF" does not match.
base::Error eof_error() {
  static const auto marker = std::make_shared<const EndOfStream>();
  return base::Error("EOF").with_attachment(marker);
}

bool is_eof(const base::Error& err) { return err.attachment<EndOfStream>() != nullptr; }

base::Error stream_overflow_error(std::uint32_t stream_id) {
  return coded_error(std::string(kStreamOverflow), "stream " + std::to_string(stream_id) + ": receive buffer full");
}

base::Result<std::size_t> StreamWriter::write(base::Bytes bytes) {
  // The size is read first because the bytes are moved into the chunk.
  const std::size_t n = bytes.size();
  auto sent = conn_->enqueue_stream_chunk_and_wait(StreamChunk{id_, std::move(bytes), StreamOKTag});
  if (!sent) return base::fail(sent.error());
  return n;
}

void StreamWriter::enqueue(base::Bytes bytes, AckQueue ack) {
  conn_->enqueue_stream_chunk_with_ack(StreamChunk{id_, std::move(bytes), StreamOKTag}, std::move(ack));
}

base::Result<void> StreamWriter::close() {
  // A close chunk has no content at all (nullopt), which differs from an empty byte string.
  return conn_->enqueue_stream_chunk_and_wait(StreamChunk{id_, std::nullopt, StreamClosedTag});
}

base::Result<std::size_t> StreamWriter::write_error(base::Bytes bytes, bool close) {
  const std::size_t n = bytes.size();
  // The status is a set of bits, so one chunk can both report the error and end the stream.
  const std::uint8_t status = close ? StreamErrorTag | StreamClosedTag : StreamErrorTag;
  auto sent = conn_->enqueue_stream_chunk_and_wait(StreamChunk{id_, std::move(bytes), status});
  if (!sent) return base::fail(sent.error());
  return n;
}

StreamBuffer::~StreamBuffer() {
  // Returns what deliver() took for chunks nobody read: with 3 chunks of 100 bytes in all, that is
  // 100 + 3 * kChunkOverhead.
  if (budget_) budget_->give_in(pending_bytes_ + pending_.size() * kChunkOverhead);
}

base::Result<void> StreamBuffer::deliver(StreamChunk chunk) {
  std::lock_guard lock(mu_);
  // Chunks that arrive after the input is closed are dropped and reported as success, so a late
  // sender causes no error.
  if (input_closed_) return {};
  const std::size_t size = chunk.content ? chunk.content->size() : 0;
  // pending_bytes_ never exceeds kMaxPendingBytes, so the subtraction cannot wrap. The budget is
  // asked last: a chunk refused by the buffer's own limits has taken nothing from it.
  if (pending_.size() >= kMaxPendingChunks || size > kMaxPendingBytes - pending_bytes_ ||
      (budget_ && budget_->take_in(size + kChunkOverhead) != ConnectionBudget::Full::none)) {
    overflow_ = stream_overflow_error(stream_id_);
    input_closed_ = true;
    cv_.notify_all();
    return base::fail(*overflow_);
  }
  pending_bytes_ += size;
  pending_.push_back(std::move(chunk));
  cv_.notify_all();
  return {};
}

void StreamBuffer::close_input() {
  std::lock_guard lock(mu_);
  input_closed_ = true;
  cv_.notify_all();
}

base::Result<std::optional<StreamChunk>> StreamBuffer::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || input_closed_; });
  // Queued chunks come before the overflow error and the end, so closing the input loses nothing
  // already delivered.
  if (!pending_.empty()) {
    StreamChunk chunk = std::move(pending_.front());
    pending_.pop_front();
    const std::size_t size = chunk.content ? chunk.content->size() : 0;
    pending_bytes_ -= size;
    if (budget_) budget_->give_in(size + kChunkOverhead);
    return std::optional<StreamChunk>(std::move(chunk));
  }
  if (overflow_) {
    // The overflow is reported once; input_closed_ stays set, so the next call returns an empty
    // optional, which next_data_chunk() turns into EOF.
    base::Error err = std::move(*overflow_);
    overflow_.reset();
    return base::fail(std::move(err));
  }
  return std::optional<StreamChunk>();
}

Stream::Stream(std::string gid, std::uint32_t id, std::shared_ptr<Connection> conn)
    : gid_(std::move(gid)),
      id_(id),
      writer_(id, conn),
      buffer_(std::make_shared<StreamBuffer>(id, conn->budget())),
      handle_(&conn->get_codec_handle()) {}

base::Result<void> Stream::close_write() { return writer_.close(); }

base::Result<void> Stream::close_read() {
  buffer_->close_input();
  return {};
}

base::Result<StreamChunk> Stream::next_data_chunk() {
  auto next = buffer_->take();
  if (!next) return base::fail(next.error());
  if (!*next) return base::fail(eof_error());
  StreamChunk& chunk = **next;
  // Without the error bit the chunk goes to the caller as it is, a closing one included, so the
  // caller has to look at its status and content.
  if ((chunk.status & StreamErrorTag) == 0) return std::move(chunk);
  // An error chunk with no body has nothing to decode and becomes the generic error.
  if (!chunk.content || chunk.content->empty()) return base::fail(stream_generic_error());
  VMError record;
  auto decoded = handle_->decode(*chunk.content, record);
  if (!decoded) {
    get_logger().error("stream %u: failed to decode error message body: %s", id_, decoded.error().text().c_str());
    return base::fail(stream_bad_error(decoded.error()));
  }
  return base::fail(vm_error(std::make_shared<const VMError>(std::move(record))));
}

std::shared_ptr<Stream> new_stream(std::string gid, std::uint32_t id, std::shared_ptr<Connection> conn) {
  get_logger().info("conn %llu: new stream %u (%s)", static_cast<unsigned long long>(conn->get_id()), id,
                    gid.c_str());
  return std::make_shared<Stream>(std::move(gid), id, std::move(conn));
}

base::Result<std::shared_ptr<Stream>> open_stream(const std::shared_ptr<Connection>& conn, std::uint32_t id,
                                                  StreamDirection direction, const StreamRegistration& reg) {
  if (direction != StreamFullDuplex && direction != StreamInOnly && direction != StreamOutOnly) {
    return base::fail("bad stream direction: " + std::to_string(value(direction)));
  }
  auto gid = random_uuid();
  if (!gid) return base::fail(wrapf("failed to generate unique ID for stream: " + gid.error().text(), gid.error()));
  // Asked before the stream exists, so a refusal leaves nothing to undo and nothing has been sent.
  if (reg.admit) {
    auto admitted = reg.admit(id);
    if (!admitted) return base::fail(admitted.error());
  }
  auto stream = new_stream(*gid, id, conn);
  if (direction == StreamOutOnly) {
    // An out-only stream is not entered in the registration; its input is closed, so a read ends
    // at once with EOF.
    stream->close_read();
  } else if (reg.enter) {
    // Entered before the opening chunk is queued, so that the stream is already registered when an
    // answer to that chunk comes in.
    reg.enter(stream);
  }
  // A failed close chunk means the connection is going away; the open chunk then fails alike
  // and the caller's first write reports it.
  if (direction == StreamInOnly) (void)stream->close_write();
  // The opening chunk carries the stream's gid as its content. No ack queue is passed, so the call
  // does not report whether the chunk was sent.
  conn->enqueue_stream_chunk_with_ack(StreamChunk{id, base::to_bytes(*gid), StreamNewTag}, nullptr);
  return stream;
}

}  // namespace vmcontrol
