// What the upload benchmarks share: bench/transfer's loopback platform (transfer_bench
// --serve) as a child process, so that its memory and threads are not counted as the client's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace bench {

class LoopbackPlatform {
 public:
  // Starts `program --serve <arena bytes> [<chunk bytes>]` and waits for the port it listens
  // on; a chunk size of 0 leaves the platform's own. The arena must hold every request body.
  static base::Result<LoopbackPlatform> start(const std::string& program, std::size_t arena,
                                              std::int64_t chunk_size = 0);
  LoopbackPlatform(LoopbackPlatform&& o) noexcept : pid_(o.pid_), port_(o.port_) { o.pid_ = -1; }
  LoopbackPlatform& operator=(LoopbackPlatform&&) = delete;
  LoopbackPlatform(const LoopbackPlatform&) = delete;
  // Stops the platform (SIGTERM) and waits for it.
  ~LoopbackPlatform();

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  LoopbackPlatform(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace bench
