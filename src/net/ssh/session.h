// SSH client connections: password log-in to a host whose key is already trusted, direct
// TCP/IP channels through the server, and an SFTP session (sftp.h).
//
// One connection serves many threads. Calls into the connection are serialised, and no call
// holds it while waiting for the network: a thread that waits for a channel's data lets go, so
// a blocked reader of one channel stalls no other channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace ssh {

struct SessionOptions {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  // The trusted host keys, in OpenSSH's known_hosts form; neither file is ever written. Empty
  // paths: the user's ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts.
  std::filesystem::path known_hosts;
  std::filesystem::path global_known_hosts;
  // Bounds the connection, the key exchange and the log-in, and each later wait for the server.
  std::chrono::milliseconds timeout{30000};
};

class LibsshSession;

// A direct TCP/IP channel: a byte stream to an address as the SSH server reaches it.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Up to destination.size() bytes; 0 once the far end has finished sending.
  base::Result<std::size_t> read(std::span<std::uint8_t> destination);
  base::Result<void> write_all(std::span<const std::uint8_t> data);
  // Ends the channel both ways; a blocked read() or write_all() on another thread returns. A
  // second call fails with base::closed_error().
  base::Result<void> close();

 private:
  friend class Session;
  struct State;
  explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Sftp;

class Session {
 public:
  // Connects, checks the server's key against the trusted keys and logs in with the password.
  // An unknown key fails "host key of [h]:p is not trusted: <type> SHA256:<fp> (add it to
  // ~/.ssh/known_hosts)", a different one "host key of [h]:p has changed: SHA256:<fp>".
  static base::Result<std::shared_ptr<Session>> connect(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a channel to `host`:`port` as the server reaches it, saying it comes from
  // `origin_host`:`origin_port`.
  base::Result<std::unique_ptr<Channel>> open_channel(const std::string& host, int port,
                                                      const std::string& origin_host = "127.0.0.1",
                                                      int origin_port = 0);
  // Starts the SFTP subsystem.
  base::Result<std::shared_ptr<Sftp>> open_sftp();

  // "host:port" of the server, for log lines.
  std::string remote_address() const;
  const SessionOptions& options() const { return options_; }
  // Ends the connection; channels and SFTP sessions on it fail from then on.
  void close();

 private:
  explicit Session(SessionOptions options, std::shared_ptr<LibsshSession> connection)
      : options_(std::move(options)), connection_(std::move(connection)) {}
  SessionOptions options_;
  std::shared_ptr<LibsshSession> connection_;
};

}  // namespace ssh
