// The tunnel's pipelined yardstick: minimal-relay's ends (the same wire, records, cipher and
// one connection between the ends per forwarded connection, relay_wire.h) with the way out of
// each end split in three stages on three threads, as the tunnel's ends run theirs: one
// receives, one seals (or opens) and one sends, handing buffers on through two small queues
// (kDepth buffers of up to 512 KiB each). Where minimal-relay is the least an end can spend,
// this one is about the least time a pair of ends can take, since receiving, the cipher and
// sending overlap. The way back only copies, as in minimal-relay.
//
//   pipe-relay seal|open NEXT-PORT KEY-HEX [--no-cipher]
//       prints "PORT n" and serves until its standard input ends
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "relay_wire.h"

namespace {

using namespace relay_wire;

constexpr std::size_t kDepth = 4;
constexpr std::size_t kPlain = kContent * kBatch;  // what one receive takes on the sealing end
constexpr std::size_t kSealed = kRecord * kBatch;  // and on the opening end

// A buffer of a fixed room and the count of bytes it holds; its bytes are never written but by
// the stage that fills it (a std::vector grown again would zero-fill them first).
struct Buffer {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t room = 0, used = 0;
  unsigned char* data() { return bytes.get(); }
  std::size_t size() const { return used; }
};

// A bounded queue of buffers; an empty optional is the end of the stream.
class Queue {
 public:
  void push(std::optional<Buffer> b) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < kDepth; });
    q_.push_back(std::move(b));
    cv_.notify_all();
  }
  std::optional<Buffer> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    auto b = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Buffer>> q_;
};

// Buffers handed back from the sender to the receiver, so that the stages reuse them.
class Pool {
 public:
  explicit Pool(std::size_t room) : room_(room) {}
  Buffer take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Buffer{std::make_unique_for_overwrite<unsigned char[]>(room_), room_, 0};
    Buffer b = std::move(free_.back());
    free_.pop_back();
    b.used = 0;
    return b;
  }
  void give(Buffer b) {
    std::lock_guard lock(mu_);
    if (free_.size() < 2 * kDepth + 2) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::size_t room_;
  std::vector<Buffer> free_;
};

void receive_stage(int in, Pool& pool, Queue& out) {
  for (;;) {
    Buffer b = pool.take();
    ssize_t got = ::recv(in, b.data(), b.room, 0);
    if (got <= 0) break;
    b.used = static_cast<std::size_t>(got);
    out.push(std::move(b));
  }
  out.push(std::nullopt);
}

void send_stage(int out, Pool& pool, Queue& in) {
  bool failed = false;
  while (auto b = in.pop()) {
    if (!failed && !send_all(out, b->data(), b->size())) failed = true;
    pool.give(std::move(*b));
  }
  ::shutdown(out, SHUT_WR);
}

void seal_stage(Pool& in_pool, Pool& out_pool, Queue& in, Queue& out) {
  Cipher c(true);
  while (auto plain = in.pop()) {
    Buffer sealed = out_pool.take();
    std::size_t at = 0;
    for (std::size_t off = 0; off < plain->size(); off += kContent) {
      const std::size_t n = std::min(kContent, plain->size() - off);
      seal_record(c, plain->data() + off, n, sealed.data() + at);
      at += kHeader + n + kTag;
    }
    sealed.used = at;
    in_pool.give(std::move(*plain));
    out.push(std::move(sealed));
  }
  out.push(std::nullopt);
}

// The length of the record whose header starts at `h`, once checked.
std::size_t record_length(const unsigned char* h) {
  const std::size_t len = (std::size_t{h[3]} << 8) | h[4];
  if (len < kTag || len > kContent + kTag) die("record length");
  return len;
}

// Opens the records of each received buffer where they lie. Only a record that a buffer's end
// cuts is copied, into `carry`, and completed there from the start of the next buffer.
void open_stage(Pool& in_pool, Pool& out_pool, Queue& in, Queue& out) {
  Cipher c(false);
  unsigned char carry[kRecord];
  std::size_t carried = 0;  // bytes of a cut record in `carry`
  while (auto got = in.pop()) {
    Buffer plain = out_pool.take();
    const unsigned char* p = got->data();
    const std::size_t size = got->size();
    std::size_t at = 0;
    if (carried > 0) {
      // The header first, then the rest of the record it names.
      if (carried < kHeader) {
        const std::size_t n = std::min(kHeader - carried, size);
        std::memcpy(carry + carried, p, n);
        carried += n;
        at = n;
      }
      if (carried >= kHeader) {
        const std::size_t whole = kHeader + record_length(carry);
        const std::size_t n = std::min(whole - carried, size - at);
        std::memcpy(carry + carried, p + at, n);
        carried += n;
        at += n;
        if (carried == whole) {
          open_record(c, carry, whole - kHeader - kTag, plain.data());
          plain.used = whole - kHeader - kTag;
          carried = 0;
        }
      }
    }
    while (size - at >= kHeader) {
      const std::size_t len = record_length(p + at);
      if (size - at < kHeader + len) break;
      open_record(c, got->data() + at, len - kTag, plain.data() + plain.used);
      plain.used += len - kTag;
      at += kHeader + len;
    }
    if (at < size) {
      std::memcpy(carry + carried, p + at, size - at);
      carried += size - at;
    }
    in_pool.give(std::move(*got));
    if (plain.used > 0) out.push(std::move(plain));
    else out_pool.give(std::move(plain));
  }
  out.push(std::nullopt);
}

// The way out of one forwarded connection: three threads, two queues.
void forward(int in, int out, bool sealing) {
  // What one opened buffer holds: its own records and the one the buffer before it cut.
  Pool received(sealing ? kPlain : kSealed), produced(sealing ? kSealed : kSealed + kContent);
  Queue to_cipher, to_send;
  std::thread r([&] { receive_stage(in, received, to_cipher); });
  std::thread s([&] { send_stage(out, produced, to_send); });
  if (sealing) seal_stage(received, produced, to_cipher, to_send);
  else open_stage(received, produced, to_cipher, to_send);
  r.join();
  s.join();
}

}  // namespace

int main(int argc, char** argv) { return serve("pipe-relay", argc, argv, forward); }
