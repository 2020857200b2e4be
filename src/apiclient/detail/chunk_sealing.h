// A chunk whose encryption is still under way: the upload's encrypt stage
// (transfer_upload.cpp) publishes how much of it is sealed, and the request that sends it
// (clientImpl::send_chunk, transfer.cpp) streams each byte once it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace apiclient {

// The encrypt stage hands a chunk on as soon as its first piece is sealed and goes on
// encrypting the rest in place while the send stage already streams the ready bytes out, so
// encryption and sending overlap within a chunk (a tree of one-chunk files otherwise gets no
// overlap at all). The buffer then belongs to the send stage, which must not let go of it
// before finished() says the encrypt stage has stopped writing.
class ChunkSealing {
 public:
  explicit ChunkSealing(std::size_t total) : total_(total) {}

  // The first `ready` bytes are final.
  void publish(std::size_t ready) {
    {
      std::lock_guard lock(mu_);
      ready_ = ready;
    }
    cv_.notify_all();
  }
  // The encrypt stage is done with the buffer: all bytes ready, or the failure.
  void finish(std::optional<base::Error> error, std::chrono::nanoseconds time) {
    {
      std::lock_guard lock(mu_);
      if (!error) ready_ = total_;
      error_ = std::move(error);
      time_ = time;
      done_ = true;
    }
    cv_.notify_all();
  }
  // How many bytes are ready once more than `pos` are, or the sealing's failure.
  base::Result<std::size_t> wait_beyond(std::size_t pos) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_ > pos || done_; });
    if (error_) return base::fail(*error_);
    return ready_;
  }
  // Waits for finish(); its failure and the encryption's duration.
  std::pair<std::optional<base::Error>, std::chrono::nanoseconds> finished() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return {error_, time_};
  }

 private:
  const std::size_t total_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::size_t ready_ = 0;
  bool done_ = false;
  std::optional<base::Error> error_;
  std::chrono::nanoseconds time_{0};
};

}  // namespace apiclient
