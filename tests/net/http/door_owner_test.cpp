// The door for one user, and the door on both loopback addresses of its port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "net/http/test_support.h"

namespace http {
namespace {

// The port stays zero, so the system picks a free one and a busy port cannot make this false; if
// the socket could not be made, bind is not tried.
bool has_ipv6_loopback() {
  base::UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Whether this process may act as another user (root outside a user namespace).
bool can_become(uid_t uid) {
  pid_t pid = ::fork();
  // The ids change in a child, so the test process keeps its own. The group goes first, since a
  // process that has given up root may no longer change its group.
  if (pid == 0) ::_exit(::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 ? 0 : 3);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DoorOwner, TheDoorForOneUserClosesOthersConnectionsUnanswered) {
  if (!can_become(65534)) GTEST_SKIP() << "needs root to run a client as another user";
  ServerOptions options;
  options.own_user_only = true;
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, options);
  auto own = test::curl("-sS", server.url("/"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "ok");
  // Without -f, curl exits 0 on any complete HTTP reply, even a 403, so a refusal sent as a reply
  // would fail the check below.
  auto other = test_support::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS -o /dev/null -w '%{http_code}' " +
                                 test::shell_quote(server.url("/")));
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_EQ(other.output.find("200"), std::string::npos) << other.output;
  EXPECT_EQ(test::curl("-sS", server.url("/")).body, "ok");
}

TEST(DoorOwner, TheServerAnswersOnBothAddressesAlike) {
  auto listener = Listener::listen_loopback(0);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = listener->port();
  std::thread serving([&] {
    (void)Server::serve(*listener, [](Request& r, ResponseWriter& w) { (void)w.write("hello " + r.host); });
  });
  const std::string p = std::to_string(port);
  EXPECT_EQ(test::curl("-sS", "http://127.0.0.1:" + p + "/").body, "hello 127.0.0.1:" + p);
  if (has_ipv6_loopback()) {
    // -g stops curl from reading the brackets of [::1] as a range pattern.
    EXPECT_EQ(test::curl("-sS -g", "http://[::1]:" + p + "/").body, "hello [::1]:" + p);
  }
  (void)listener->close();
  // The close comes first, since the thread serves until then; the join must end before the
  // listener it refers to is destroyed.
  serving.join();
}

}  // namespace
}  // namespace http
