// The connected byte stream the frames travel on: a plain TCP socket, or a TLS session over one
// (crypto::TlsStream). Included only by this library.
//
// One thread may read while another writes; shut_down() may be called from any thread at any
// time and makes a blocked read or write fail promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace crypto {
class TlsStream;
}  // namespace crypto

namespace ws::detail {

class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  // Releases the socket.
  virtual ~ByteStream() = default;

  // Up to `n` bytes into `dst`; 0 at the peer's end of the stream.
  virtual base::Result<std::size_t> read_some(std::uint8_t* dst, std::size_t n) = 0;
  // All of `parts`, in order, or an error. Writes are serialised by the caller. A write fails
  // once 30 s have passed without a byte taken, counted over all writes of the stream (the plain
  // socket's) or per write (TLS, whose stream keeps its own limit); with `may_wait` false, one that would have to wait for room fails at once. A write that fails
  // part way leaves the stream unusable.
  virtual base::Result<void> write(std::span<const std::string_view> parts, bool may_wait) = 0;
  // Waits up to `limit` until a read would not block (bytes, the peer's end or a failure);
  // false when the time passed. A stream that cannot tell answers true at once.
  virtual bool wait_readable(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // True once the peer has hung up (its end of the stream, a reset or a failure), whatever
  // input still waits to be read; never waits. A stream that cannot tell answers false.
  virtual bool peer_gone() const { return false; }
  // Shuts the connection down; blocked and later reads and writes fail. Idempotent.
  virtual void shut_down() = 0;
};

// Takes the connected socket `fd`, which it puts in blocking mode.
std::unique_ptr<ByteStream> plain_stream(int fd);
std::unique_ptr<ByteStream> tls_stream(std::unique_ptr<crypto::TlsStream> tls);

}  // namespace ws::detail
