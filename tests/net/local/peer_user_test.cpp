#include "net/local/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/unique_fd.h"

#include "support.h"

namespace local {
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
  if (pid == 0) ::_exit(::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 ? 0 : 3);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A client that connects as `uid` and holds its connection until killed.
pid_t connect_as(uid_t uid, std::uint16_t port) {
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

// The owner decision over what either table reports of the peer's socket: only a socket an
// open descriptor holds (inode not 0) and not in TIME-WAIT names its owner, whoever that is.
struct OwnerCase {
  int state;
  std::uint64_t inode;
  uid_t uid;
  std::optional<uid_t> owner;
};
const OwnerCase kOwnerCases[] = {
    {TCP_ESTABLISHED, 4242, 1000, 1000},
    {TCP_ESTABLISHED, 4242, 0, 0},           // root's own live socket is root's
    {TCP_ESTABLISHED, 4242, kNobody, kNobody},
    {TCP_FIN_WAIT1, 4242, 1000, 1000},       // a live client that half-closed
    {TCP_FIN_WAIT2, 4242, 1000, 1000},
    {TCP_CLOSE_WAIT, 4242, 1000, 1000},
    {TCP_CLOSING, 4242, 1000, 1000},
    {TCP_TIME_WAIT, 4242, 1000, std::nullopt},
    {TCP_TIME_WAIT, 0, 0, std::nullopt},
    {TCP_FIN_WAIT2, 0, 0, std::nullopt},     // an orphan's time-wait entry: sent, then closed
    {TCP_FIN_WAIT1, 0, kNobody, std::nullopt},  // an orphan still sending its end
    {TCP_ESTABLISHED, 0, 0, std::nullopt},
    {TCP_ESTABLISHED, 0, 1000, std::nullopt},
    {TCP_LAST_ACK, 0, 0, std::nullopt},
};

std::string describe(const OwnerCase& c) {
  return "state " + std::to_string(c.state) + " inode " + std::to_string(c.inode) + " uid " + std::to_string(c.uid);
}

TEST(PeerUser, OnlyALiveSocketNamesItsOwnerInSocketDiagnostics) {
  for (const OwnerCase& c : kOwnerCases) {
    inet_diag_msg m{};
    m.idiag_family = AF_INET;
    m.idiag_state = static_cast<std::uint8_t>(c.state);
    m.idiag_inode = static_cast<std::uint32_t>(c.inode);
    m.idiag_uid = c.uid;
    PeerSocket s = peer_socket_of(m);
    EXPECT_EQ(s.state, c.state) << describe(c);
    EXPECT_EQ(s.inode, c.inode) << describe(c);
    EXPECT_EQ(s.uid, c.uid) << describe(c);
    EXPECT_EQ(live_owner(s), c.owner) << describe(c);
  }
}

TEST(PeerUser, OnlyALiveSocketNamesItsOwnerInProcNetTcp) {
  for (const OwnerCase& c : kOwnerCases) {
    for (bool v6 : {false, true}) {
      // As the kernel prints the lines of /proc/net/tcp and /proc/net/tcp6.
      const std::string local = v6 ? "00000000000000000000000001000000:C350" : "0100007F:C350";
      const std::string remote = v6 ? "00000000000000000000000001000000:1F90" : "0100007F:1F90";
      char line[512];
      std::snprintf(line, sizeof line,
                    "  12: %s %s %02X 00000000:00000000 03:00001770 00000000 %5u        0 %llu 1 "
                    "0000000000000000 20 4 30 10 -1",
                    local.c_str(), remote.c_str(), static_cast<unsigned>(c.state), static_cast<unsigned>(c.uid),
                    static_cast<unsigned long long>(c.inode));
      auto row = parse_proc_tcp_line(line);
      ASSERT_TRUE(row) << line;
      EXPECT_EQ(row->local, local);
      EXPECT_EQ(row->remote, remote);
      EXPECT_EQ(row->socket.state, c.state) << line;
      EXPECT_EQ(row->socket.inode, c.inode) << line;
      EXPECT_EQ(row->socket.uid, c.uid) << line;
      EXPECT_EQ(live_owner(row->socket), c.owner) << line;
    }
  }
  // The kernel's own time-wait line, as it prints it.
  auto tw = parse_proc_tcp_line(
      "   5: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
      "0000000000000000");
  ASSERT_TRUE(tw);
  EXPECT_FALSE(live_owner(tw->socket));
  EXPECT_FALSE(parse_proc_tcp_line(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"));
  EXPECT_FALSE(parse_proc_tcp_line(""));
}

int connect_to(std::uint16_t port) {
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return client;
}

// A client that sent its request and closed leaves an orphan in the kernel's tables (uid 0,
// inode 0): it names no owner, on either path. One that only half-closed still does.
TEST(PeerUser, AClientThatClosedNamesNoOwnerOneThatHalfClosedStillDoes) {
  Accepting listener;
  int closing = connect_to(listener.port());
  int fd = listener.accept();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(closing, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  ::close(closing);
  // The end reaches the accepted socket once the client's socket is an orphan.
  char byte[64];
  for (int i = 0; i < 200 && ::recv(fd, byte, sizeof byte, MSG_DONTWAIT) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto by_diag = peer_user(fd);
  auto by_proc = peer_user_from_proc(fd);
  EXPECT_FALSE(by_diag) << "owner " << *by_diag;
  EXPECT_FALSE(by_proc) << "owner " << *by_proc;
  ::close(fd);

  int half = connect_to(listener.port());
  fd = listener.accept();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(half, SHUT_WR), 0);
  for (int i = 0; i < 200 && ::recv(fd, byte, sizeof byte, MSG_DONTWAIT) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  by_diag = peer_user(fd);
  by_proc = peer_user_from_proc(fd);
  ASSERT_TRUE(by_diag) << by_diag.error().text();
  ASSERT_TRUE(by_proc) << by_proc.error().text();
  EXPECT_EQ(*by_diag, ::geteuid());
  EXPECT_EQ(*by_proc, ::geteuid());
  EXPECT_TRUE(is_own_user(*by_diag));
  ::close(half);
  ::close(fd);
}

TEST(PeerUser, TheOwnerOfTheOtherEndIsFoundBothWays) {
  if (!can_become(kNobody)) GTEST_SKIP() << "needs root to connect as another user";
  Accepting listener;
  for (uid_t uid : {kNobody, uid_t{0}}) {
    pid_t child = connect_as(uid, listener.port());
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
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
  EXPECT_FALSE(peer_user(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The owner decision where a user namespace leaves uids unmapped: each shows as the overflow
// uid, so that uid names no one for certain, the program's own when it is unmapped too.
TEST(PeerUser, AnOwnerThatMayBeAnUnmappedUidIsNeverTheProgramsOwn) {
  struct Case {
    uid_t owner, own;
    UidView view;
    bool is_own;
  };
  const UidView all{65534, true}, some{65534, false}, other_overflow{4000, false};
  const Case cases[] = {
      {1000, 1000, all, true},
      {0, 1000, all, false},
      {65534, 65534, all, true},      // nobody's own program, where every uid is mapped
      {1000, 1000, some, true},       // a mapped uid is exact
      {65534, 65534, some, false},    // the program's uid unmapped: every other one looks the same
      {65534, 1000, some, false},
      {4000, 4000, other_overflow, false},
      {65534, 65534, other_overflow, true},  // the system's overflow uid is 4000 here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_user(c.owner, c.own, c.view), c.is_own)
        << "owner " << c.owner << " own " << c.own << " overflow " << c.view.overflow << " all mapped "
        << c.view.every_uid_mapped;
  }
}

TEST(PeerUser, OnlyTheIdentityMapOfEveryUidMapsEveryUid) {
  struct Case {
    const char* map;
    bool every;
  };
  const Case cases[] = {
      {"         0          0 4294967295\n", true},
      {"0 0 4294967295", true},
      {"", false},  // a namespace that maps nothing
      {"         0       4242          1\n", false},
      {"         0          0 4294967294\n", false},
      {"         0          0      65536\n", false},
      {"         0          0 4294967295\n      4242       4242          1\n", false},
      {"         1          1 4294967295\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(maps_every_uid(c.map), c.every) << "[" << c.map << "]";
  // The test runs where its own map can be read.
  EXPECT_NE(own_uid_view().overflow, 0u);
}

// A client of 127.0.0.1 from an IPv6 socket (by its v4-mapped address) reaches the IPv4
// listener; its own socket is listed in /proc/net/tcp6 alone.
TEST(PeerUser, AnIpv6ClientOfTheIpv4AddressIsFoundInBothWays) {
  Accepting listener;
  base::UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  int zero = 0;
  ::setsockopt(client.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
  a.sin6_port = htons(listener.port());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::UniqueFd fd(listener.accept());
  ASSERT_TRUE(fd);
  auto by_diag = peer_user(fd.get());
  auto by_proc = peer_user_from_proc(fd.get());
  ASSERT_TRUE(by_diag) << by_diag.error().text();
  ASSERT_TRUE(by_proc) << by_proc.error().text();
  EXPECT_EQ(*by_diag, ::geteuid());
  EXPECT_EQ(*by_proc, ::geteuid());
}

// One pass over the tables answers for every connection given: the user's own over either
// family, another user's, and one whose client has gone.
TEST(PeerUser, OnePassOverTheTablesAnswersForEveryConnection) {
  Accepting listener;
  std::vector<base::UniqueFd> clients, accepted;
  std::vector<Ends> ends;
  std::vector<std::optional<uid_t>> expected;
  auto add = [&](base::UniqueFd client, std::optional<uid_t> owner) {
    base::UniqueFd fd(listener.accept());
    ASSERT_TRUE(fd);
    auto e = ends_of(fd.get());
    ASSERT_TRUE(e) << e.error().text();
    ends.push_back(*e);
    expected.push_back(owner);
    clients.push_back(std::move(client));
    accepted.push_back(std::move(fd));
  };
  for (int i = 0; i < 40; ++i) add(base::UniqueFd(connect_to(listener.port())), ::geteuid());
  {
    base::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int zero = 0;
    ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    a.sin6_port = htons(listener.port());
    ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    add(std::move(v6), ::geteuid());
  }
  {
    // Reset at once: its socket leaves the tables.
    base::UniqueFd gone(connect_to(listener.port()));
    add(base::UniqueFd(), std::nullopt);
    linger off{1, 0};
    ::setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  pid_t other = -1;
  if (can_become(kNobody)) {
    other = connect_as(kNobody, listener.port());
    add(base::UniqueFd(), kNobody);
  }
  auto owners = peer_users_from_tables(ends, kMostTableBytes);
  if (other > 0) {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  ASSERT_EQ(owners.size(), ends.size());
  for (std::size_t k = 0; k < owners.size(); ++k) {
    if (expected[k]) {
      ASSERT_TRUE(owners[k]) << "connection " << k << ": " << owners[k].error().text();
      EXPECT_EQ(*owners[k], *expected[k]) << "connection " << k;
    } else {
      EXPECT_FALSE(owners[k]) << "connection " << k << " owner " << *owners[k];
    }
  }
  // A table larger than the bound is not read: no connection gets an owner, and the reason
  // is logged, once however many passes meet it.
  std::vector<std::string> lines;
  std::mutex mu;
  base::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& r : peer_users_from_tables(ends, 64)) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("whole"), std::string::npos) << r.error().text();
    }
  }
  base::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("owner check: peer user: cannot read /proc/net/tcp whole (it cannot be opened, or it "
                          "holds more than 64 bytes before the waiting sockets); the connections waiting for it "
                          "are refused"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace local
