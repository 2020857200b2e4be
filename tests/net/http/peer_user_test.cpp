/*
 * Checks how the user at the other end of a loopback TCP connection is found. peer_user and
 * peer_user_from_proc get the accepted end of a connection whose client's user is known, and must
 * name that user, or fail once the client is gone. The last test runs a server with own_user_only
 * and sees that another user gets no reply. Tests that act as another user need root and are
 * skipped without it.
 */
#include "net/http/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace http {
namespace {

constexpr uid_t kNobody = 65534;

// A loopback listener and the connections it takes, for the look-up's own tests.
class Accepting {
 public:
  Accepting() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The bind asked for port 0, so the port that the system chose is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Accepting() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether this process may act as another user (root outside a user namespace).
bool can_become(uid_t uid) {
  pid_t pid = ::fork();
  // A child tries the change, so this process keeps its ids; the group goes first, while root
  // still allows it.
  if (pid == 0) ::_exit(::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 ? 0 : 3);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A client that connects as `uid` and holds its connection until killed.
pid_t connect_as(uid_t uid, std::uint16_t port) {
  // The caller must kill and reap the child, which otherwise pauses with its socket open.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(PeerUser, TheOwnerOfTheOtherEndIsFoundBothWays) {
  if (!can_become(kNobody)) GTEST_SKIP() << "needs root to connect as another user";
  Accepting listener;
  for (uid_t uid : {kNobody, uid_t{0}}) {
    pid_t child = connect_as(uid, listener.port());
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    // Both look-ups must run while the child lives and holds its end open. It is killed and reaped
    // before the checks, so a failed ASSERT on a result leaves no process behind.
    auto by_diag = peer_user(fd);
    auto by_proc = peer_user_from_proc(fd);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(by_diag) << by_diag.error().text();
    ASSERT_TRUE(by_proc) << by_proc.error().text();
    EXPECT_EQ(*by_diag, uid);
    EXPECT_EQ(*by_proc, uid);
    ::close(fd);
  }
}

TEST(PeerUser, APeerThatIsGoneIsNotFound) {
  Accepting listener;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int fd = listener.accept();
  ASSERT_GE(fd, 0);
  // Shows first that the look-up works for this pair, so the failures after the close come from
  // the client's absence.
  auto own = peer_user(fd);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, ::geteuid());
  // Reset at once: the client's socket leaves the kernel's tables.
  linger off{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(client);
  EXPECT_FALSE(peer_user(fd));
  EXPECT_FALSE(peer_user_from_proc(fd));
  ::close(fd);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe is no socket and has no peer address, so this must give an error too.
  EXPECT_FALSE(peer_user(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(PeerUser, TheDoorForOneUserClosesOthersConnectionsUnanswered) {
  if (!can_become(kNobody)) GTEST_SKIP() << "needs root to run a client as another user";
  ServerOptions options;
  options.own_user_only = true;
  test::TestServer server([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, options);
  auto own = test::curl("-sS", server.url("/"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "ok");
  // Without -f, curl exits 0 on any complete HTTP reply, so the non-zero exit rules out a refusal
  // sent as a reply.
  auto other = test_support::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS -o /dev/null -w '%{http_code}' " +
                                 test::shell_quote(server.url("/")));
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_EQ(other.output.find("200"), std::string::npos) << other.output;
  EXPECT_EQ(test::curl("-sS", server.url("/")).body, "ok");
}

}  // namespace
}  // namespace http
