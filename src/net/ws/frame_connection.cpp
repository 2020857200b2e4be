#include "net/ws/detail/frame_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace ws::detail {

namespace {

constexpr int kContinuation = 0x0;
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;

constexpr int kCloseProtocolError = 1002;
constexpr int kCloseInvalidData = 1007;
constexpr int kCloseTooBig = 1009;

// What one read from the socket asks for at most; payloads at least half this size go straight
// into the caller's buffer. The read buffer starts at kFirstRead, which fits a secure-channel
// hello, and grows towards kReadChunk while reads fill it, so a socket that sends little holds
// little.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
constexpr std::size_t kFirstRead = std::size_t{64} << 10;
// A payload of a batch this large is written from where it lies instead of being copied.
constexpr std::size_t kOwnPart = std::size_t{16} << 10;
// Room a message's buffer is given before any of its bytes arrive; it then grows with what
// has arrived, so a frame that declares much and sends little costs only what it sent.
constexpr std::size_t kFirstRoom = std::size_t{1} << 20;

// XORs `n` bytes of `src` with the masking key into `dst` (which may be `src`), the key's
// byte 0 falling on the first byte.
void apply_mask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4]) {
  std::uint8_t k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = key[i % 4];
  std::uint64_t k;
  std::memcpy(&k, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i % 4];
}

// Appends `n` bytes at `src` to a message's buffer (a std::string or a byte vector).
template <typename Buffer>
void append(Buffer& out, const std::uint8_t* src, std::size_t n) {
  using Char = typename Buffer::value_type;
  out.insert(out.end(), reinterpret_cast<const Char*>(src), reinterpret_cast<const Char*>(src) + n);
}

// Writes the head of a final frame of `len` payload bytes into `out` (room for 10 bytes) and
// returns its size; with `masked` the mask bit is set, the key left to the caller.
std::size_t frame_head(std::uint8_t* out, int opcode, std::uint64_t len, bool masked) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | len);
  } else if (len <= 0xffff) {
    out[n++] = mask_bit | 126;
    base::store_be16(out + n, static_cast<std::uint16_t>(len));
    n += 2;
  } else {
    out[n++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(len >> shift);
  }
  return n;
}

}  // namespace

base::Error closed_error(std::string text) { return base::Error::coded(std::string(base::kErrClosed), std::move(text)); }

std::string close_name(int code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    case 1015: return "(TLS handshake error)";
    default: return "";
  }
}

bool valid_close_code(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

std::string accept_value(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return base::base64_encode(std::span<const std::uint8_t>(crypto::sha1(crypto::bytes_of(text))));
}

FrameConnection::FrameConnection(std::unique_ptr<ByteStream> stream, bool client, std::size_t max_message,
                                 std::string_view read_ahead, std::function<void()> on_end)
    : stream_(std::move(stream)),
      client_(client),
      max_message_(max_message),
      on_end_(std::move(on_end)) {
  grow(std::max(kFirstRead, read_ahead.size()));
  if (!read_ahead.empty()) std::memcpy(buf_.get(), read_ahead.data(), read_ahead.size());
  end_ = read_ahead.size();
}

FrameConnection::~FrameConnection() {
  close_network();
  stream_.reset();
  if (on_end_) on_end_();
}

base::Result<void> FrameConnection::send_text(std::string_view data) {
  std::lock_guard lock(write_mu_);
  return write_frame_locked(kText, data);
}

base::Result<void> FrameConnection::send_binary(std::string_view data) {
  std::lock_guard lock(write_mu_);
  return write_frame_locked(kBinary, data);
}

base::Result<void> FrameConnection::send_binary_all(std::span<const std::string_view> messages) {
  std::lock_guard lock(write_mu_);
  if (messages.size() < 2) {
    for (auto m : messages) {
      if (auto sent = write_frame_locked(kBinary, m); !sent) return sent;
    }
    return {};
  }
  if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
  if (close_sent_) return base::fail(closed_error("websocket: close sent"));
  if (client_) return write_masked_batch_locked(messages);
  // A server's frames go unmasked: the heads and the small payloads are put together in one
  // buffer, the last payload and large ones are written from where they lie, and the batch
  // leaves in one write.
  struct Piece {
    const char* outside;  // null for the bytes of wbuf_ from `from` on
    std::size_t from;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  wbuf_.clear();
  std::size_t joined_from = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::uint8_t head[10];
    const std::size_t n = frame_head(head, kBinary, messages[i].size(), false);
    wbuf_.insert(wbuf_.end(), head, head + n);
    if (i + 1 < messages.size() && messages[i].size() < kOwnPart) {
      wbuf_.insert(wbuf_.end(), messages[i].begin(), messages[i].end());
      continue;
    }
    pieces.push_back(Piece{nullptr, joined_from, wbuf_.size() - joined_from});
    pieces.push_back(Piece{messages[i].data(), 0, messages[i].size()});
    joined_from = wbuf_.size();
  }
  std::vector<std::string_view> parts;
  parts.reserve(pieces.size());
  for (const Piece& p : pieces) {
    parts.emplace_back(p.outside ? p.outside : reinterpret_cast<const char*>(wbuf_.data()) + p.from, p.size);
  }
  auto sent = stream_->write(parts, true);
  if (wbuf_.capacity() > kReadChunk) wbuf_ = {};
  if (!sent) return base::fail(write_failure(sent.error()));
  return {};
}

base::Result<void> FrameConnection::write_masked_batch_locked(std::span<const std::string_view> messages) {
  // A client's payloads are masked, so each is copied once whatever happens: all the frames
  // are masked into one buffer, which leaves in one write.
  std::size_t total = 0;
  for (auto m : messages) total += 14 + m.size();
  wbuf_.resize(total);
  std::uint8_t* at = wbuf_.data();
  for (auto m : messages) {
    auto key = next_mask_key();
    if (!key) return base::fail(key.error());
    at += frame_head(at, kBinary, m.size(), true);
    std::memcpy(at, *key, 4);
    at += 4;
    apply_mask(at, reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), *key);
    at += m.size();
  }
  const std::string_view whole(reinterpret_cast<const char*>(wbuf_.data()),
                               static_cast<std::size_t>(at - wbuf_.data()));
  auto sent = stream_->write(std::span<const std::string_view>(&whole, 1), true);
  if (wbuf_.capacity() > kReadChunk) wbuf_ = {};
  if (!sent) return base::fail(write_failure(sent.error()));
  return {};
}

base::Result<const std::uint8_t*> FrameConnection::next_mask_key() {
  // The masking keys come from the system's random source, many at a time: one system call
  // per frame cost more than the rest of a small frame's sending.
  if (mask_used_ + 4 > mask_pool_.size()) {
    if (!crypto::random_bytes(std::span<std::uint8_t>(mask_pool_))) {
      return base::fail("websocket: no random bytes for the frame mask");
    }
    mask_used_ = 0;
  }
  const std::uint8_t* key = mask_pool_.data() + mask_used_;
  mask_used_ += 4;
  return key;
}

bool FrameConnection::input_waiting() {
  std::unique_lock lock(read_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Only a whole final data frame counts: a read that met a control frame, or the first part
  // of a frame, could wait after it.
  const std::size_t have = end_ - beg_;
  if (have < 2) return false;
  const std::uint8_t b0 = buf_[beg_], b1 = buf_[beg_ + 1];
  const int opcode = b0 & 0x0f;
  if ((b0 & 0x80) == 0 || (opcode != kText && opcode != kBinary)) return false;
  const std::size_t len7 = b1 & 0x7f;
  const std::size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) != 0 ? 4 : 0);
  if (have < head) return false;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = base::load_be16(&buf_[beg_ + 2]);
  } else if (len7 == 127) {
    len = 0;
    for (std::size_t i = 0; i < 8; ++i) len = len << 8 | buf_[beg_ + 2 + i];
  }
  return have - head >= len;
}

bool FrameConnection::wait_input(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(read_mu_, std::try_to_lock);
    if (!lock.owns_lock() || end_ > beg_ || net_closed_.load()) return true;
  }
  return stream_->wait_readable(limit);
}

bool FrameConnection::peer_gone() { return net_closed_.load() || stream_->peer_gone(); }

base::Result<void> FrameConnection::write_frame_locked(int opcode, std::string_view payload, bool may_wait) {
  if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
  if (close_sent_) return base::fail(closed_error("websocket: close sent"));
  std::uint8_t head[14];
  std::size_t n = frame_head(head, opcode, payload.size(), client_);
  std::string_view parts[2];
  std::size_t count = 2;
  if (client_) {
    // A client's payload is masked, so it goes out as one copy with its header.
    auto pooled = next_mask_key();
    if (!pooled) return base::fail(pooled.error());
    std::uint8_t* key = head + n;
    std::memcpy(key, *pooled, 4);
    n += 4;
    wbuf_.resize(n + payload.size());
    std::memcpy(wbuf_.data(), head, n);
    apply_mask(wbuf_.data() + n, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), key);
    parts[0] = std::string_view(reinterpret_cast<const char*>(wbuf_.data()), wbuf_.size());
    count = 1;
  } else {
    parts[0] = std::string_view(reinterpret_cast<const char*>(head), n);
    parts[1] = payload;
  }
  auto sent = stream_->write(std::span<const std::string_view>(parts, count), may_wait);
  if (client_ && wbuf_.capacity() > kReadChunk) wbuf_ = {};
  if (!sent) return base::fail(write_failure(sent.error()));
  return {};
}

base::Error FrameConnection::write_failure(const base::Error& err) {
  if (net_closed_.load()) return closed_error("websocket: use of closed network connection");
  // A frame cut off part way leaves the stream unusable, so the connection ends with it.
  close_network();
  return closed_error("websocket: " + err.text());
}

base::Error FrameConnection::read_failure(const base::Error* err) {
  {
    std::lock_guard lock(close_mu_);
    peer_closed_ = true;
  }
  close_cv_.notify_all();
  if (net_closed_.load()) return closed_error("websocket: use of closed network connection");
  if (err == nullptr) return closed_error("websocket: End of file");
  return closed_error("websocket: " + err->text());
}

void FrameConnection::grow(std::size_t size) {
  // Left uninitialised: only the bytes that arrive are ever touched.
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);
  if (end_ > beg_) std::memcpy(bigger.get(), buf_.get() + beg_, end_ - beg_);
  end_ -= beg_;
  beg_ = 0;
  buf_ = std::move(bigger);
  buf_size_ = size;
}

base::Result<void> FrameConnection::fill(std::size_t n) {
  if (end_ - beg_ >= n) return {};
  if (n > buf_size_) {
    grow(std::max(n, std::min(2 * buf_size_, kReadChunk)));
  } else if (beg_ > 0) {
    std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  while (end_ < n) {
    if (auto progress = await_progress(); !progress) return progress;
    auto got = stream_->read_some(buf_.get() + end_, buf_size_ - end_);
    if (!got) return base::fail(read_failure(&got.error()));
    if (*got == 0) return base::fail(read_failure(nullptr));
    end_ += *got;
    // A read that filled the buffer asks for a larger one next time.
    if (end_ == buf_size_ && buf_size_ < kReadChunk) grow(std::min(2 * buf_size_, kReadChunk));
  }
  return {};
}

base::Result<void> FrameConnection::await_progress() {
  if (frame_deadline_.count() == 0 || (between_frames_ && end_ == beg_)) return {};
  if (stream_->wait_readable(frame_deadline_)) return {};
  return base::fail(fail_connection(kCloseGoingAway, "websocket: a frame's bytes stopped coming for " +
                                                         std::to_string(frame_deadline_.count()) + " ms"));
}

base::Result<void> FrameConnection::take(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return {};  // an empty payload may have no buffer at all
  const std::size_t held = std::min(n, end_ - beg_);
  std::memcpy(dst, buf_.get() + beg_, held);
  beg_ += held;
  dst += held;
  n -= held;
  if (n == 0) return {};
  if (n < kReadChunk / 2) {
    if (auto filled = fill(n); !filled) return filled;
    std::memcpy(dst, buf_.get() + beg_, n);
    beg_ += n;
    return {};
  }
  while (n > 0) {
    if (auto progress = await_progress(); !progress) return progress;
    auto got = stream_->read_some(dst, n);
    if (!got) return base::fail(read_failure(&got.error()));
    if (*got == 0) return base::fail(read_failure(nullptr));
    dst += *got;
    n -= *got;
  }
  return {};
}

base::Error FrameConnection::fail_connection(int code, std::string text) {
  // The close frame is a courtesy: it is not sent when a writer is busy or the peer's window
  // is full, since the connection goes either way.
  if (std::unique_lock lock(write_mu_, std::try_to_lock); lock) {
    if (!close_sent_ && !net_closed_.load()) {
      std::uint8_t payload[2];
      base::store_be16(payload, static_cast<std::uint16_t>(code));
      (void)write_frame_locked(kClose, std::string_view(reinterpret_cast<const char*>(payload), 2), false);
      close_sent_ = true;
    }
  }
  (void)read_failure(nullptr);
  close_network();
  if (code == kCloseTooBig) return base::Error::coded(std::string(kErrTooBig), std::move(text));
  return closed_error(std::move(text));
}

base::Result<void> FrameConnection::control_frame_locked(bool fin, int opcode, std::uint64_t len,
                                                         const std::uint8_t (&key)[4]) {
  if (!fin || len > 125) return base::fail(fail_connection(kCloseProtocolError, "websocket: bad control frame"));
  if (auto r = fill(len); !r) return base::fail(r.error());
  std::uint8_t payload[125];
  apply_mask(payload, buf_.get() + beg_, len, key);
  beg_ += len;
  const std::string_view body(reinterpret_cast<const char*>(payload), len);
  if (opcode == kPing) {
    std::lock_guard lock(write_mu_);
    if (!close_sent_ && !net_closed_.load()) (void)write_frame_locked(kPong, body);
    return {};
  }
  if (opcode == kPong) return {};
  if (opcode != kClose) return base::fail(fail_connection(kCloseProtocolError, "websocket: bad opcode"));
  int code = 1005;
  std::string reason;
  if (len == 1) return base::fail(fail_connection(kCloseProtocolError, "websocket: bad close frame"));
  if (len >= 2) {
    code = base::load_be16(payload);
    reason.assign(body.substr(2));
    if (!valid_close_code(code)) return base::fail(fail_connection(kCloseProtocolError, "websocket: bad close code"));
    if (!base::utf8::valid(reason)) {
      return base::fail(fail_connection(kCloseInvalidData, "websocket: invalid UTF-8 in a close reason"));
    }
  }
  close_reason_ = reason;
  close_code_.store(code);
  {
    std::lock_guard lock(write_mu_);
    if (!close_sent_ && !net_closed_.load()) {
      (void)write_frame_locked(kClose, len >= 2 ? body.substr(0, 2) : std::string_view());
      close_sent_ = true;
    }
  }
  (void)read_failure(nullptr);
  close_network();
  std::string t = "websocket: close " + std::to_string(code) + " " + close_name(code);
  if (!reason.empty()) t += ": " + reason;
  return base::fail(closed_error(std::move(t)));
}

template <typename Buffer>
base::Result<Message::Kind> FrameConnection::read_message_locked(Buffer& out) {
  if (net_closed_.load()) return base::fail(closed_error("websocket: use of closed network connection"));
  bool in_message = false;
  Message::Kind kind = Message::Kind::binary;
  while (true) {
    // The wait for a message's first byte has no deadline; the rest of it has.
    between_frames_ = !in_message;
    if (auto r = fill(2); !r) return base::fail(r.error());
    between_frames_ = false;
    const std::uint8_t b0 = buf_[beg_], b1 = buf_[beg_ + 1];
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    const std::size_t len7 = b1 & 0x7f;
    const std::size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (auto r = fill(head); !r) return base::fail(r.error());
    const std::uint8_t* p = buf_.get() + beg_ + 2;
    std::uint64_t len = len7;
    if (len7 == 126) {
      len = base::load_be16(p);
      p += 2;
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[i];
      p += 8;
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (masked) std::memcpy(key, p, 4);
    if ((b0 & 0x70) != 0) return base::fail(fail_connection(kCloseProtocolError, "websocket: bad reserved bits"));
    // Clients mask every frame and servers none.
    if (masked == client_) return base::fail(fail_connection(kCloseProtocolError, "websocket: bad frame mask"));
    beg_ += head;

    if ((opcode & 0x8) != 0) {
      if (auto handled = control_frame_locked(fin, opcode, len, key); !handled) return base::fail(handled.error());
      continue;
    }

    if (opcode == kContinuation ? !in_message : (opcode != kText && opcode != kBinary) || in_message) {
      return base::fail(fail_connection(kCloseProtocolError, "websocket: bad opcode"));
    }
    if (opcode != kContinuation) kind = opcode == kText ? Message::Kind::text : Message::Kind::binary;
    in_message = true;
    const std::size_t old = out.size();
    if (len > max_message_ || old > max_message_ - len) {
      return base::fail(fail_connection(kCloseTooBig, "websocket: message too big"));
    }
    // What the read buffer holds of the payload is appended from it; a remainder of less than
    // half a read comes through the read buffer too (which takes in what follows with it), and a
    // larger one straight into the message, whose buffer grows with the bytes that arrive, at
    // most doubling each step. Neither is zero-filled first.
    // The owner counts what the message's buffer takes before it grows, its whole capacity.
    auto room_for = [&](std::size_t total) {
      if (total <= out.capacity()) return true;
      const std::size_t want = std::min<std::size_t>(old + len, std::max(total, 2 * out.capacity()));
      if (arrival_ && !arrival_(want - out.capacity())) return false;
      out.reserve(want);
      return true;
    };
    auto no_room = [&] { return base::fail(fail_connection(kCloseGoingAway, "websocket: no room for the message")); };
    std::size_t done = std::min<std::size_t>(len, end_ - beg_);
    if (!room_for(old + std::max(done, std::min<std::size_t>(len, kFirstRoom)))) return no_room();
    append(out, buf_.get() + beg_, done);
    beg_ += done;
    while (done < len) {
      const std::size_t left = len - done;
      if (left < kReadChunk / 2) {
        if (!room_for(old + done + left)) return no_room();
        if (auto r = fill(left); !r) return base::fail(r.error());
        append(out, buf_.get() + beg_, left);
        beg_ += left;
        break;
      }
      const std::size_t step = std::min<std::size_t>(left, std::max(kFirstRoom, done));
      if (!room_for(old + done + step)) return no_room();
      out.resize(old + done + step);
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + old + done;
      if (auto r = take(dst, step); !r) return base::fail(r.error());
      done += step;
    }
    if (masked && len > 0) {
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + old;
      apply_mask(dst, dst, len, key);
    }
    if (!fin) continue;
    if (kind == Message::Kind::text &&
        !base::utf8::valid(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()))) {
      return base::fail(fail_connection(kCloseInvalidData, "websocket: invalid UTF-8 in a text message"));
    }
    return kind;
  }
}

base::Result<Message> FrameConnection::read() {
  std::lock_guard lock(read_mu_);
  Message m;
  auto kind = read_message_locked(m.data);
  if (!kind) return base::fail(kind.error());
  m.kind = *kind;
  return m;
}

base::Result<Message::Kind> FrameConnection::read_into(std::vector<std::uint8_t>& out) {
  std::lock_guard lock(read_mu_);
  out.clear();
  return read_message_locked(out);
}

void FrameConnection::set_read_limit(std::size_t bytes) {
  std::lock_guard lock(read_mu_);
  max_message_ = bytes;
}

void FrameConnection::set_frame_deadline(std::chrono::milliseconds limit) {
  std::lock_guard lock(read_mu_);
  frame_deadline_ = limit;
}

void FrameConnection::set_arrival(Arrival arrival) {
  std::lock_guard lock(read_mu_);
  arrival_ = std::move(arrival);
}

base::Result<void> FrameConnection::close(int code, std::string_view reason) {
  if (auto sent = send_close(code, reason); !sent) return sent;
  finish_close(std::chrono::steady_clock::now() + kCloseWait);
  return {};
}

base::Result<void> FrameConnection::send_close(int code, std::string_view reason) {
  if (!valid_close_code(code)) return base::fail("websocket: invalid close code " + std::to_string(code));
  if (reason.size() > 123) return base::fail("websocket: close reason too long");
  // A writer that holds the lock may be stuck on a peer that stopped reading: then the
  // connection is shut down at once, which also wakes that writer with an error. The close
  // frame itself goes only if the socket takes it without waiting.
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (!lock) {
    close_network();
    return base::fail(closed_error("websocket: close: a send is under way; connection shut down"));
  }
  std::string payload(2, '\0');
  base::store_be16(reinterpret_cast<std::uint8_t*>(payload.data()), static_cast<std::uint16_t>(code));
  payload.append(reason);
  const bool was_closed = net_closed_.load();
  auto sent = write_frame_locked(kClose, payload, false);
  if (!sent) {
    if (was_closed) return sent;
    close_network();
    return base::fail(closed_error("websocket: close: " + sent.error().text()));
  }
  close_sent_ = true;
  return {};
}

void FrameConnection::finish_close(std::chrono::steady_clock::time_point deadline) {
  // The peer answers with its own close frame. A reader on another thread sees it; with none,
  // this thread reads (and drops) what comes until it.
  if (net_closed_.load() || std::chrono::steady_clock::now() >= deadline) {
    close_network();
    return;
  }
  if (std::unique_lock reading(read_mu_, std::try_to_lock); reading) {
    const auto limit = base::Context::with_deadline(base::Context::background(), deadline);
    const base::ScopedOnDone give_up(limit, [this] { close_network(); });
    std::string dropped;
    while (true) {
      dropped.clear();
      if (!read_message_locked(dropped)) break;
    }
  } else {
    std::unique_lock lock(close_mu_);
    close_cv_.wait_until(lock, deadline, [&] { return peer_closed_; });
  }
  close_network();
}

void FrameConnection::close_network() {
  if (net_closed_.exchange(true)) return;
  stream_->shut_down();
  {
    std::lock_guard lock(close_mu_);
    peer_closed_ = true;
  }
  close_cv_.notify_all();
}

int FrameConnection::close_code() const { return close_code_.load(); }

}  // namespace ws::detail
