// The door's listening socket, and its closing from any thread while a server polls it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/http/detail/listener_impl.h"

namespace http {

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() {
  if (impl_) (void)close();
}

base::Result<Listener> Listener::listen(std::string_view address, std::uint16_t port) {
  std::string addr(address);
  std::string where = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                      std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return base::fail("listen tcp " + where + ": not a numeric address");
  }

  auto impl = std::make_shared<Impl>();
  auto os_fail = [&](std::string_view op) {
    return base::fail("listen tcp " + where + ": " + std::string(op) + ": " + std::strerror(errno));
  };
  impl->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return os_fail("socket");
  int one = 1;
  // Lets a restarted program take its port back while old connections linger in TIME_WAIT.
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return os_fail("bind");
  if (::listen(impl->fd, SOMAXCONN) != 0) return os_fail("listen");
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return os_fail("getsockname");
  }
  impl->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return os_fail("eventfd");
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

base::Result<void> Listener::close() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  if (impl_->serving) {
    // The serving thread is in poll() on the socket: it closes it itself once woken.
    std::uint64_t one = 1;
    if (::write(impl_->wake_fd, &one, sizeof one) < 0) {
      return base::fail(std::string("close listener: ") + std::strerror(errno));
    }
    return {};
  }
  if (impl_->fd >= 0 && ::close(impl_->fd) != 0) {
    impl_->fd = -1;
    return base::fail(std::string("close listener: ") + std::strerror(errno));
  }
  impl_->fd = -1;
  return {};
}

}  // namespace http
