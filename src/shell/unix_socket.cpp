#include "shell/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/socket.h"

namespace shell {

namespace {

// The address of a socket file. A Unix socket's address holds at most 107 bytes of path, less
// than a home folder may take; a longer path is reached through the folder, opened here and
// named by its descriptor ("/proc/self/fd/N/name"), which holds for as long as `folder` stays
// open. The file itself stays where the path says, with the folder's own permissions.
struct UnixAddress {
  sockaddr_un addr{};
  UniqueFd folder;
};

base::Result<UnixAddress> unix_address(const std::filesystem::path& path) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty()) return base::fail("empty path for a Unix socket");
  std::string name = text;
  if (text.size() >= sizeof(out.addr.sun_path)) {
    std::filesystem::path parent = path.parent_path();
    std::string file = path.filename().native();
    if (file.empty() || parent.empty()) return base::fail("socket path too long for a Unix socket: " + text);
    out.folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder.valid()) return std::unexpected(base::errno_error("open " + parent.native(), errno));
    name = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + file;
    if (name.size() >= sizeof(out.addr.sun_path)) {
      return base::fail("socket file name too long for a Unix socket: " + file);
    }
  }
  std::memcpy(out.addr.sun_path, name.c_str(), name.size() + 1);
  return out;
}

}  // namespace

base::Result<UniqueFd> listen_unix(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(base::errno_error("socket", errno));
  // Only a stale file of an earlier run can be here: callers hold the lock that owns the path.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::errno_error("remove stale socket " + path.native(), errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof(addr->addr)) != 0) {
    return std::unexpected(base::errno_error("bind " + path.native(), errno));
  }
  // Connections are also checked by peer credentials, so the instant between bind and chmod
  // gives nobody else a way in.
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(base::errno_error("chmod " + path.native(), err));
  }
  if (::listen(fd.get(), 16) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(base::errno_error("listen " + path.native(), err));
  }
  return fd;
}

base::Result<UniqueFd> connect_unix(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(base::errno_error("socket", errno));
  if (auto connected = base::connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof(addr->addr),
                                            std::nullopt, -1, "connect " + path.native());
      !connected) {
    return std::unexpected(connected.error());
  }
  return fd;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

base::Result<UniqueFd> accept_or_wake(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errno_error("poll", errno));
    }
    if (fds[1].revents != 0) return UniqueFd();
    if (fds[0].revents & (POLLERR | POLLNVAL)) return base::fail("listening socket failed");
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return UniqueFd(c);
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return std::unexpected(base::errno_error("accept", errno));
    }
  }
}

Waker::Waker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
}

void Waker::wake() {
  // Closing the write end makes the read end readable for every waiter, now and later.
  write_.reset();
}

base::Result<std::optional<std::string>> read_line(int fd, std::string& buffer, std::size_t max_line) {
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer.size() > max_line) return base::fail("line longer than " + std::to_string(max_line) + " bytes");
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errno_error("read", errno));
    }
    if (n == 0) {
      if (buffer.empty()) return std::optional<std::string>();
      // A last line without its line feed still counts.
      std::string line = std::move(buffer);
      buffer.clear();
      return line;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace shell
