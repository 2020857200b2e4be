// The Connection of every WebSocket once the upgrade is through, plain or TLS, server end or
// client end: RFC 6455 frames read and written on the calling threads, over a ByteStream. No
// loop thread of its own: handing each message to one and back would cost more than everything
// else a small message needs. Included only by this library.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ws/connection.h"
#include "net/ws/detail/byte_stream.h"

namespace ws::detail {

base::Error closed_error(std::string text);
// "(normal)" for 1000 and so on; empty for codes without a name.
std::string close_name(int code);
// Whether an endpoint may send `code` in a close frame.
bool valid_close_code(int code);
// Sec-WebSocket-Accept for `key`: base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_value(std::string_view key);

class FrameConnection final : public Connection {
 public:
  // Takes the upgraded `stream`; `client` ends mask what they send and expect unmasked
  // frames. `read_ahead` holds bytes already read from the stream after the upgrade answer.
  // `on_end` runs once the stream has been closed, when the connection is destroyed.
  FrameConnection(std::unique_ptr<ByteStream> stream, bool client, std::size_t max_message,
                  std::string_view read_ahead = {}, std::function<void()> on_end = {});
  ~FrameConnection() override;

  base::Result<void> send_text(std::string_view data) override;
  base::Result<void> send_binary(std::string_view data) override;
  base::Result<void> send_binary_all(std::span<const std::string_view> messages) override;
  bool input_waiting() override;
  bool wait_input(std::chrono::milliseconds limit) override;
  bool peer_gone() override;
  base::Result<Message> read() override;
  base::Result<Message::Kind> read_into(std::vector<std::uint8_t>& out) override;
  void set_read_limit(std::size_t bytes) override;
  void set_arrival(Arrival arrival) override;
  void set_frame_deadline(std::chrono::milliseconds limit) override;
  base::Result<void> close(int code, std::string_view reason) override;
  base::Result<void> send_close(int code, std::string_view reason) override;
  void finish_close(std::chrono::steady_clock::time_point deadline) override;
  void close_network() override;
  int close_code() const override;

 private:
  // The next data message's bytes appended to `out`; the caller holds read_mu_.
  template <typename Buffer>
  base::Result<Message::Kind> read_message_locked(Buffer& out);
  // The control frame whose header read_message_locked has taken (`len` payload bytes masked
  // with `key`): a ping is answered and a pong passed over (success: the message's frames go
  // on), a close is answered and ends the connection with its code and reason, anything else is
  // a protocol fault. The caller holds read_mu_.
  base::Result<void> control_frame_locked(bool fin, int opcode, std::uint64_t len, const std::uint8_t (&key)[4]);
  // Makes at least `n` bytes available in buf_ from beg_ on. False at the end of the stream.
  base::Result<void> fill(std::size_t n);
  // Before a read of the stream: once a frame has begun, its next bytes must come within the
  // frame deadline, or the connection ends.
  base::Result<void> await_progress();
  // Replaces buf_ by one of `size` bytes (at least what it holds), the held bytes at its start.
  void grow(std::size_t size);
  // Moves `n` payload bytes to `dst`: what buf_ holds first, then straight from the stream.
  base::Result<void> take(std::uint8_t* dst, std::size_t n);
  // Reading has ended: with the stream's error, or at its end when `err` is null.
  base::Error read_failure(const base::Error* err);
  // A write failed: the connection ends with it, unless it had been closed already.
  base::Error write_failure(const base::Error& err);
  // Sends one frame; the caller holds write_mu_. A frame that must not wait (`may_wait`
  // false) fails rather than wait for room. A send that fails ends the connection.
  base::Result<void> write_frame_locked(int opcode, std::string_view payload, bool may_wait = true);
  // A client's binary frames, masked into wbuf_ and sent in one write; the caller holds write_mu_.
  base::Result<void> write_masked_batch_locked(std::span<const std::string_view> messages);
  // The next frame's masking key, from mask_pool_; the caller holds write_mu_.
  base::Result<const std::uint8_t*> next_mask_key();
  // Answers a protocol fault with a close frame and drops the connection.
  base::Error fail_connection(int code, std::string text);

  std::unique_ptr<ByteStream> stream_;
  const bool client_;
  std::mutex read_mu_;  // one read at a time; guards the fields up to write_mu_
  std::unique_ptr<std::uint8_t[]> buf_;  // bytes read from the stream and not yet used: [beg_, end_)
  std::size_t buf_size_ = 0;
  std::size_t beg_ = 0;
  std::size_t end_ = 0;
  std::size_t max_message_;
  Arrival arrival_;  // under read_mu_
  std::chrono::milliseconds frame_deadline_{0};  // under read_mu_
  bool between_frames_ = true;                   // the next bytes are a frame's first; under read_mu_
  std::mutex write_mu_;  // one frame out at a time; guards wbuf_, the masking keys and close_sent_
  std::vector<std::uint8_t> wbuf_;  // a client's masked frame, or a server's batch
  std::array<std::uint8_t, 256> mask_pool_{};  // a client's next masking keys, from mask_used_ on
  std::size_t mask_used_ = sizeof mask_pool_;
  bool close_sent_ = false;
  std::atomic<bool> net_closed_{false};
  std::atomic<int> close_code_{0};
  std::string close_reason_;  // written by the reader before close_code_
  std::mutex close_mu_;  // guards peer_closed_ for close(), which waits for the peer's answer
  std::condition_variable close_cv_;
  bool peer_closed_ = false;  // the peer's close frame arrived, or reading ended
  std::function<void()> on_end_;
};

}  // namespace ws::detail
