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
#include <mutex>
#include <optional>

#include "relay_wire.h"

namespace {

using namespace relay_wire;

constexpr std::size_t kDepth = 4;
constexpr std::size_t kPlain = kContent * kBatch;  // what one receive takes on the sealing end
constexpr std::size_t kSealed = kRecord * kBatch;  // and on the opening end

using Buffer = std::vector<unsigned char>;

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
  explicit Pool(std::size_t size) : size_(size) {}
  Buffer take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Buffer(size_);
    Buffer b = std::move(free_.back());
    free_.pop_back();
    b.resize(size_);
    return b;
  }
  void give(Buffer b) {
    std::lock_guard lock(mu_);
    if (free_.size() < 2 * kDepth + 2) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::size_t size_;
  std::vector<Buffer> free_;
};

void receive_stage(int in, std::size_t size, Pool& pool, Queue& out) {
  for (;;) {
    Buffer b = pool.take();
    b.resize(size);
    ssize_t got = ::recv(in, b.data(), b.size(), 0);
    if (got <= 0) break;
    b.resize(static_cast<std::size_t>(got));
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
    sealed.resize(at);
    in_pool.give(std::move(*plain));
    out.push(std::move(sealed));
  }
  out.push(std::nullopt);
}

void open_stage(Pool& in_pool, Pool& out_pool, Queue& in, Queue& out) {
  Cipher c(false);
  Buffer carry;  // the start of a record that the last buffer cut off
  while (auto got = in.pop()) {
    Buffer sealed;
    if (carry.empty()) {
      sealed = std::move(*got);
    } else {
      sealed = std::move(carry);
      sealed.insert(sealed.end(), got->begin(), got->end());
      in_pool.give(std::move(*got));
    }
    Buffer plain = out_pool.take();
    plain.resize(sealed.size());
    std::size_t at = 0, opened = 0;
    while (sealed.size() - at >= kHeader) {
      const std::size_t len = (std::size_t{sealed[at + 3]} << 8) | sealed[at + 4];
      if (len < kTag || len > kContent + kTag) die("record length");
      if (sealed.size() - at < kHeader + len) break;
      open_record(c, sealed.data() + at, len - kTag, plain.data() + opened);
      opened += len - kTag;
      at += kHeader + len;
    }
    carry.assign(sealed.begin() + static_cast<std::ptrdiff_t>(at), sealed.end());
    in_pool.give(std::move(sealed));
    plain.resize(opened);
    if (opened > 0) out.push(std::move(plain));
    else out_pool.give(std::move(plain));
  }
  out.push(std::nullopt);
}

// The way out of one forwarded connection: three threads, two queues.
void forward(int in, int out, bool sealing) {
  Pool received(sealing ? kPlain : kSealed), produced(sealing ? kSealed : kPlain + kSealed);
  Queue to_cipher, to_send;
  std::thread r([&] { receive_stage(in, sealing ? kPlain : kSealed, received, to_cipher); });
  std::thread s([&] { send_stage(out, produced, to_send); });
  if (sealing) seal_stage(received, produced, to_cipher, to_send);
  else open_stage(received, produced, to_cipher, to_send);
  r.join();
  s.join();
}

}  // namespace

int main(int argc, char** argv) { return serve("pipe-relay", argc, argv, forward); }
