// The door's listening socket, and its closing from any thread while a server polls it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/http/detail/listener_impl.h"
#include "net/local/loopback.h"

namespace http {

// Turns numeric addresses or ready-made sockets into one listener whose state sits in a shared
// Impl. Both listen functions end in from_sockets, which makes each socket non-blocking and adds
// an eventfd as the wake signal. Closing depends on whether a thread is serving: if so, it is only
// woken through that eventfd, otherwise the sockets are closed on the spot. The destructor closes
// too, and a moved-from listener, whose impl_ is null, does nothing.
Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() {
  if (impl_) (void)close();
}

base::Result<Listener> Listener::from_sockets(std::vector<base::UniqueFd> fds, std::uint16_t port) {
  auto impl = std::make_shared<Impl>();
  impl->port = port;
  for (auto& fd : fds) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return base::fail(std::string("listen tcp: fcntl: ") + std::strerror(errno));
    }
    // Ownership passes to impl only once the flags are set; on an early return the descriptors not
    // yet released are still closed by their UniqueFd.
    impl->fds.push_back(fd.release());
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return base::fail(std::string("listen tcp: eventfd: ") + std::strerror(errno));
  return Listener(std::move(impl));
}

base::Result<Listener> Listener::listen(std::string_view address, std::uint16_t port) {
  std::string addr(address);
  // Used in error texts only: an IPv6 address is bracketed to keep its colons apart from the
  // port's, so ::1 with port 80 reads [::1]:80.
  std::string where = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                      std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // inet_pton takes numeric forms only and resolves no names, so "localhost" fails both attempts
  // and is refused.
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

  auto os_fail = [&](std::string_view op) {
    return base::fail("listen tcp " + where + ": " + std::string(op) + ": " + std::strerror(errno));
  };
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_fail("socket");
  int one = 1;
  // Lets a restarted program take its port back while old connections linger in TIME_WAIT.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return os_fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return os_fail("listen");
  // With port 0 the kernel picks a free port at bind, so the real number is read back from the
  // socket.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return os_fail("getsockname");
  }
  const std::uint16_t bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  std::vector<base::UniqueFd> fds;
  fds.push_back(std::move(fd));
  return from_sockets(std::move(fds), bound_port);
}

base::Result<Listener> Listener::listen_loopback(std::uint16_t port) {
  auto held = local::listen_loopback(port);
  if (!held) return std::unexpected(held.error());
  return from_sockets(std::move(held->fds), held->port);
}

// 0 for a moved-from listener.
std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

base::Result<void> Listener::close() {
  if (!impl_) return {};
  // Held across the check and the change of closed, so of two threads closing at once the second
  // returns success without a second wake or close.
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  if (impl_->serving) {
    // The serving thread is in poll() on the socket: it closes it itself once woken.
    std::uint64_t one = 1;
    if (::write(impl_->wake_fd, &one, sizeof one) < 0) {
      return base::fail(std::string("close listener: ") + std::strerror(errno));
    }
    // Success here means the wake was sent; the sockets may still be open for a moment.
    return {};
  }
  impl_->close_sockets();
  return {};
}

}  // namespace http
