// The libssh session under a Session or an SFTP session, with the lock that serialises calls
// into it and the wait that lets other threads in while a caller waits for the network.
// Private to this library: libssh's types stay inside its .cpp files.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/error.h"
#include "net/ssh/session.h"

namespace ssh {

class LibsshSession {
 public:
  // Connects and logs in, in blocking mode; `blocking` keeps it so afterwards (the SFTP session:
  // its calls wait for their replies under the lock), else the session turns non-blocking.
  static base::Result<std::shared_ptr<LibsshSession>> open(const SessionOptions& options, bool blocking);
  ~LibsshSession();
  LibsshSession(const LibsshSession&) = delete;
  LibsshSession& operator=(const LibsshSession&) = delete;

  ssh_session session() const { return session_; }
  std::mutex& mutex() { return mu_; }

  // With the lock held: waits until the connection may have news for the caller (data, a
  // grown window, a reply, close()) or `deadline` passes, letting go of the lock meanwhile.
  // One waiter polls the socket; the others sleep until it or a channel callback wakes them.
  void wait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  // With the lock held: wakes every waiter (called from channel callbacks and close()).
  void news();

  // With the lock held.
  bool closed() const { return closed_; }
  void close();

  // libssh's last error text for this session.
  std::string error_text() const;

 private:
  LibsshSession() = default;
  ssh_session session_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool polling_ = false;   // a waiter is in poll(), outside the lock
  bool closed_ = false;
  int wake_[2] = {-1, -1};  // a pipe that ends that poll() early
};

// "[host]:port", as the host-key texts write it.
std::string bracketed(const SessionOptions& options);

}  // namespace ssh
