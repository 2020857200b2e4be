// The SSH client against a real OpenSSH server (tests/tools/test-sshd) on the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "net/ssh/session.h"
#include "net/ssh/sftp.h"
#include "drain.h"
#include "sshd.h"
#include "support.h"

namespace {

using test_support::drain;
using test_support::read_file;
using test_support::TempDir;

// A TCP listener on 127.0.0.1 that echoes every connection, or (silent) accepts and says nothing.
class EchoServer {
 public:
  explicit EchoServer(bool silent = false) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (silent_) {
          held_.push_back(c);
          continue;
        }
        std::thread([c] {
          char buf[65536];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) {
            if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

// A relay to a server on 127.0.0.1 that passes on all the server sends, and what the client
// sends up to the end of its key exchange (its NEWKEYS packet, the last one in the clear); then
// it holds the client's bytes, so that the log-in request never reaches the server.
class StallingProxy {
 public:
  explicit StallingProxy(int target_port) : target_port_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { relay(); });
  }
  ~StallingProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    ::shutdown(client_.load(), SHUT_RDWR);
    ::shutdown(server_.load(), SHUT_RDWR);
    thread_.join();
    for (int fd : {listen_, client_.load(), server_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }
  bool held() const { return held_.load(); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  void relay() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    client_ = c;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server_ = s;
    sockaddr_in a = loopback(target_port_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::thread down([c, s] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(s, buf, sizeof buf)) > 0) {
        if (!base::send_all(c, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
    });
    // The client's version line, then its packets: a 4-byte length, a padding length and the
    // message type, with no MAC until the new keys are in use.
    std::string pending;
    bool banner = false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      if (held_) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        std::size_t whole = 0;
        if (!banner) {
          auto eol = pending.find('\n');
          if (eol == std::string::npos) break;
          whole = eol + 1;
          banner = true;
        } else {
          if (pending.size() < 6) break;
          const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
          whole = 4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
          if (pending.size() < whole) break;
          if (b[5] == 21) held_ = true;  // SSH_MSG_NEWKEYS
        }
        if (!base::send_all(s, std::string_view(pending).substr(0, whole))) break;
        pending.erase(0, whole);
        if (held_) break;
      }
    }
    ::shutdown(s, SHUT_RDWR);
    down.join();
  }

  int target_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<int> server_{-1};
  std::atomic<bool> held_{false};
  std::thread thread_;
};

struct Sshd : test_support::TestSshd {
  Sshd() : TestSshd({"a.txt=hello sftp", ".hidden=h"}) {}
};

class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (!sshd_->ok()) GTEST_SKIP() << "no test sshd here (needs root and a private mount namespace)";
  }
  static Sshd* sshd_;
};
Sshd* SshTest::sshd_ = nullptr;

TEST_F(SshTest, SftpListsDescribesReadsAndWrites) {
  auto sftp = ssh::Sftp::open(sshd_->options());
  ASSERT_TRUE(sftp) << sftp.error().text();
  auto& s = **sftp;
  ASSERT_EQ(::mkdir((sshd_->home() + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("folder", (sshd_->home() + "/link").c_str()), 0);

  auto entries = s.read_dir(".");
  ASSERT_TRUE(entries) << entries.error().text();
  std::map<std::string, ssh::Entry> by_name;
  for (auto& e : *entries) by_name[e.name] = e;
  EXPECT_FALSE(by_name.contains(".") || by_name.contains(".."));
  ASSERT_TRUE(by_name.contains("a.txt") && by_name.contains(".hidden") && by_name.contains("folder"));
  EXPECT_EQ(by_name["a.txt"].size, 10u);
  EXPECT_EQ(by_name["a.txt"].type, ssh::EntryType::file);
  EXPECT_EQ(by_name["folder"].type, ssh::EntryType::directory);
  struct stat st{};
  ASSERT_EQ(::stat((sshd_->home() + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(by_name["a.txt"].modified, st.st_mtime);

  auto link = s.lstat("./link");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->type, ssh::EntryType::symlink);
  EXPECT_EQ(link->name, "link");

  auto missing = s.lstat("nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sftp: lstat nothing-here: no such file");

  // 10 MiB out and back, compared with what landed on the server's disk.
  auto data = test_support::byte_pattern<std::vector<std::uint8_t>>(10 << 20, 7);
  {
    auto w = s.create("big.bin");
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->write(data));
    ASSERT_TRUE((*w)->close());
  }
  std::string want(data.begin(), data.end());
  EXPECT_TRUE(read_file(sshd_->home() + "/big.bin") == want);
  auto r = s.open_read("./big.bin");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(drain(**r) == want);

  // create() empties a file that exists; rename and remove.
  {
    auto w = s.create("a-copy.txt");
    ASSERT_TRUE(w && (*w)->write(test_support::byte_pattern<std::vector<std::uint8_t>>(1000, 1)) && (*w)->close());
    auto again = s.create("a-copy.txt");
    ASSERT_TRUE(again && (*again)->write(std::vector<std::uint8_t>{'x'}) && (*again)->close());
  }
  EXPECT_EQ(read_file(sshd_->home() + "/a-copy.txt"), "x");
  ASSERT_TRUE(s.rename("a-copy.txt", "b.txt"));
  ASSERT_TRUE(s.remove("b.txt"));
  EXPECT_FALSE(s.lstat("b.txt"));
}

TEST_F(SshTest, EightThreadsShareOneSftpSession) {
  auto sftp = ssh::Sftp::open(sshd_->options());
  ASSERT_TRUE(sftp) << sftp.error().text();
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    auto bytes = test_support::byte_pattern<std::vector<std::uint8_t>>(300000 + static_cast<std::size_t>(i) * 1000, static_cast<unsigned>(i));
    contents.emplace_back(bytes.begin(), bytes.end());
    test_support::write_file(sshd_->home() + "/t" + std::to_string(i), contents.back());
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto list = (*sftp)->read_dir(".");
        auto r = (*sftp)->open_read("t" + std::to_string(i));
        if (!list || !r) return;
        if (drain(**r) != contents[static_cast<std::size_t>(i)]) return;
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

// Everything `source` gives in reads of `size` bytes: the bytes, and whether it ended with an
// error (whose text is kept) rather than its end.
struct Drained {
  std::string bytes;
  std::optional<std::string> error;
};
Drained drain_by(base::ByteSource& source, std::size_t size) {
  Drained out;
  std::vector<std::uint8_t> buf(size);
  for (;;) {
    auto r = source.read(buf);
    out.bytes.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
    if (r.error) {
      out.error = r.error->text();
      return out;
    }
    if (r.end) return out;
  }
}

// Sizes about the reader's requests (32 KiB each, 64 in flight): none, exact multiples of one
// request and of all in flight, and a byte either side; read whole, in small reads and in reads
// of a request and a half.
TEST_F(SshTest, SftpReadsFilesOfEverySizeAboutItsRequests) {
  auto sftp = ssh::Sftp::open(sshd_->options());
  ASSERT_TRUE(sftp) << sftp.error().text();
  constexpr std::size_t kRequest = 32 * 1024;
  const std::size_t sizes[] = {0, 1, kRequest - 1, kRequest, kRequest + 1, 64 * kRequest, 64 * kRequest + 1,
                               128 * kRequest, 128 * kRequest - 1};
  for (std::size_t size : sizes) {
    const std::string want = test_support::byte_pattern(size, static_cast<unsigned>(size % 251));
    test_support::write_file(sshd_->home() + "/sized.bin", want);
    for (std::size_t by : {std::size_t{4} << 20, std::size_t{1000}, kRequest + kRequest / 2}) {
      auto r = (*sftp)->open_read("sized.bin");
      ASSERT_TRUE(r) << r.error().text();
      auto got = drain_by(**r, by);
      EXPECT_FALSE(got.error) << size << " by " << by << ": " << *got.error;
      EXPECT_TRUE(got.bytes == want) << size << " bytes read by " << by << " gave " << got.bytes.size();
      // Once ended, it stays ended.
      std::vector<std::uint8_t> more(10);
      auto after = (*r)->read(more);
      EXPECT_TRUE(after.end && after.count == 0 && !after.error) << size;
      EXPECT_TRUE((*r)->close()) << size;
    }
  }
  // The session is still in step: many files later, a listing and a read answer at once.
  auto list = (*sftp)->read_dir(".");
  ASSERT_TRUE(list) << list.error().text();
  auto a = (*sftp)->open_read("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(drain(**a), "hello sftp");
  std::filesystem::remove(sshd_->home() + "/sized.bin");
}

// A file that changes after it is opened and before it is read is read as it is then: grown,
// the new bytes follow to its end; shrunk, the reading ends where it ends.
TEST_F(SshTest, SftpReadsAFileThatGrewOrShrankSinceItWasOpened) {
  auto sftp = ssh::Sftp::open(sshd_->options());
  ASSERT_TRUE(sftp) << sftp.error().text();
  const std::string path = sshd_->home() + "/changing.bin";
  struct Change {
    std::size_t before, after;
  };
  const Change changes[] = {
      {100000, 100010}, {100000, 3000000}, {0, 70000},     {32768, 32769}, {3000000, 100005},
      {3000000, 0},     {65536, 32768},    {2097152, 1},   {100000, 99999},
  };
  for (const auto& c : changes) {
    test_support::write_file(path, test_support::byte_pattern(c.before, 1));
    auto r = (*sftp)->open_read("changing.bin");
    ASSERT_TRUE(r) << r.error().text();
    const std::string now = test_support::byte_pattern(c.after, 2);
    test_support::write_file(path, now);
    auto got = drain_by(**r, 256 * 1024);
    EXPECT_FALSE(got.error) << c.before << " -> " << c.after << ": " << *got.error;
    EXPECT_EQ(got.bytes.size(), c.after) << c.before << " -> " << c.after;
    EXPECT_TRUE(got.bytes == now) << c.before << " -> " << c.after;
  }
  std::filesystem::remove(path);
}

TEST_F(SshTest, ChannelsCarryBytesBothWaysAtOnce) {
  EchoServer echo;
  auto session = ssh::Session::connect(sshd_->options());
  ASSERT_TRUE(session) << session.error().text();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto ch = (*session)->open_channel("127.0.0.1", echo.port());
      if (!ch) {
        ADD_FAILURE() << ch.error().text();
        return;
      }
      auto data = test_support::byte_pattern<std::vector<std::uint8_t>>(1 << 20, static_cast<unsigned>(10 + i));
      std::thread writer([&] { EXPECT_TRUE((*ch)->write_all(data)); });
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(50000);
      while (got.size() < data.size()) {
        auto n = (*ch)->read(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      writer.join();
      if (got == data) ++good;
      EXPECT_TRUE((*ch)->close());
      auto again = (*ch)->close();
      ASSERT_FALSE(again);
      EXPECT_TRUE(base::has_code(again.error(), base::kErrClosed));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2);
}

TEST_F(SshTest, ABlockedReaderStallsNoOtherChannel) {
  EchoServer echo;
  auto session = ssh::Session::connect(sshd_->options());
  ASSERT_TRUE(session) << session.error().text();
  auto idle = (*session)->open_channel("127.0.0.1", echo.port());
  ASSERT_TRUE(idle) << idle.error().text();
  std::thread blocked([&] {
    std::vector<std::uint8_t> buf(10);
    auto n = (*idle)->read(buf);
    EXPECT_FALSE(n);  // ended by close() below
  });
  auto busy = (*session)->open_channel("127.0.0.1", echo.port());
  ASSERT_TRUE(busy) << busy.error().text();
  std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE((*busy)->write_all(ping));
    std::vector<std::uint8_t> buf(4);
    std::size_t got = 0;
    while (got < 4) {
      auto n = (*busy)->read(std::span(buf).subspan(got));
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(buf, ping);
  }
  ASSERT_TRUE((*idle)->close());
  blocked.join();
}

TEST_F(SshTest, ADestinationTheServerDoesNotPermitIsRefused) {
  auto session = ssh::Session::connect(sshd_->options());
  ASSERT_TRUE(session) << session.error().text();
  // PermitOpen names 127.0.0.1 only.
  auto ch = (*session)->open_channel("localhost", 9);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().text().starts_with("ssh: cannot open a channel to localhost:9: ")) << ch.error().text();
  EXPECT_EQ((*session)->remote_address(), "127.0.0.1:" + std::to_string(sshd_->port()));
}

TEST_F(SshTest, LogInFailuresSayWhy) {
  TempDir dir;
  auto o = sshd_->options();
  std::string port = std::to_string(o.port);

  o.password = "wrong";
  auto bad_password = ssh::Session::connect(o);
  ASSERT_FALSE(bad_password);
  EXPECT_EQ(bad_password.error().text(), "ssh: log-in as varnictest to [127.0.0.1]:" + port + " failed: password refused");

  o = sshd_->options();
  dir.write("empty", "");
  o.known_hosts = dir.file("empty");
  auto unknown = ssh::Session::connect(o);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("host key of [127.0.0.1]:" + port + " is not trusted: ssh-ed25519 SHA256:"))
      << unknown.error().text();
  EXPECT_TRUE(unknown.error().text().ends_with(" (add it to ~/.ssh/known_hosts)"));
  EXPECT_EQ(read_file(dir.file("empty")), "");  // never written

  auto other = test_support::run_command("ssh-keygen -q -t ed25519 -N '' -f " + dir.file("other"));
  ASSERT_EQ(other.status, 0) << other.output;
  auto pub = read_file(dir.file("other.pub"));
  dir.write("changed", "[127.0.0.1]:" + port + " " + pub.substr(0, pub.rfind(' ')) + "\n");
  o.known_hosts = dir.file("changed");
  auto changed = ssh::Session::connect(o);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().text().starts_with("host key of [127.0.0.1]:" + port + " has changed: SHA256:"))
      << changed.error().text();
}

// A server that says nothing once the keys are exchanged has not refused the password: the
// log-in ends at the session's timeout and says so.
TEST_F(SshTest, ALogInLeftUnansweredEndsAtTheTimeoutAndSaysSo) {
  StallingProxy proxy(sshd_->port());
  TempDir dir("varnic-ssh-stall");
  std::string known = read_file(sshd_->known_hosts());
  const std::string real = "]:" + std::to_string(sshd_->port()) + " ";
  known.replace(known.find(real), real.size(), "]:" + std::to_string(proxy.port()) + " ");
  dir.write("known_hosts", known);
  auto o = sshd_->options();
  o.port = proxy.port();
  o.known_hosts = dir.file("known_hosts");
  o.timeout = std::chrono::milliseconds(1500);
  auto s = ssh::Session::connect(o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(proxy.held());
  EXPECT_EQ(s.error().text(), "ssh: log-in as varnictest to [127.0.0.1]:" + std::to_string(proxy.port()) +
                                  " failed: no answer within 1.5s");
}

TEST(SshLimitTest, ASilentListenerEndsAtTheLimit) {
  EchoServer silent(/*silent=*/true);
  ssh::SessionOptions o;
  o.host = "127.0.0.1";
  o.port = silent.port();
  o.user = "nobody";
  o.timeout = std::chrono::milliseconds(500);
  auto s = ssh::Session::connect(o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("ssh: cannot connect to [127.0.0.1]:" + std::to_string(o.port)))
      << s.error().text();
}

// useradd and userdel write a new /etc/passwd and /etc/shadow and rename them over the old
// ones: the test server's own accounts stay, and its user still logs in.
TEST(SshServerGoneTest, TheTestUserLogsInAfterTheMachinesAccountsChange) {
  Sshd sshd;
  if (!sshd.ok()) GTEST_SKIP() << "no test sshd here";
  const std::string name = "varnic-probe-" + std::to_string(::getpid());
  auto made = test_support::run_command("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                                        name + " 2>&1");
  if (made.status != 0) GTEST_SKIP() << "no user can be added here: " << made.output;
  auto removed = test_support::run_command("userdel " + name + " 2>&1");
  EXPECT_EQ(removed.status, 0) << removed.output;
  auto session = ssh::Session::connect(sshd.options());
  EXPECT_TRUE(session) << session.error().text();
}

// Also: the throwaway server leaves the machine's accounts and mounts as they were (other tests
// may add and remove users of their own meanwhile).
TEST(SshServerGoneTest, CallsFailOnceTheServerIsGone) {
  auto sshd = std::make_unique<Sshd>();
  if (!sshd->ok()) GTEST_SKIP() << "no test sshd here";
  EchoServer echo;
  auto session = ssh::Session::connect(sshd->options());
  auto sftp = ssh::Sftp::open(sshd->options());
  ASSERT_TRUE(session && sftp);
  auto ch = (*session)->open_channel("127.0.0.1", echo.port());
  ASSERT_TRUE(ch) << ch.error().text();
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(10);
    auto n = (*ch)->read(buf);
    EXPECT_TRUE(!n || *n == 0);
  });
  auto home = sshd->home();
  sshd.reset();  // stops sshd and every session process
  reader.join();
  EXPECT_FALSE((*sftp)->read_dir("."));
  EXPECT_EQ(read_file("/etc/passwd").find("varnictest:"), std::string::npos);
  EXPECT_EQ(read_file("/etc/shadow").find("varnictest:"), std::string::npos);
  EXPECT_EQ(read_file("/proc/self/mountinfo").find(home), std::string::npos);
  EXPECT_EQ(read_file("/proc/self/mountinfo").find("varnic-sshd"), std::string::npos);
}

// A server that goes away in the middle of a file: the read fails, with the bytes before it
// valid, and neither hangs nor passes for the file's end; closing the file returns.
TEST(SshServerGoneTest, AReadFailsWhenTheServerGoesAwayInTheMiddle) {
  auto sshd = std::make_unique<Sshd>();
  if (!sshd->ok()) GTEST_SKIP() << "no test sshd here";
  const std::string want = test_support::byte_pattern(32 << 20, 4);
  test_support::write_file(sshd->home() + "/big.bin", want);
  auto sftp = ssh::Sftp::open(sshd->options());
  ASSERT_TRUE(sftp) << sftp.error().text();
  auto r = (*sftp)->open_read("big.bin");
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::uint8_t> buf(1 << 20);
  auto first = (*r)->read(buf);
  ASSERT_TRUE(first.ok() && first.count == buf.size() && !first.end);
  std::string got(buf.begin(), buf.end());
  sshd.reset();  // stops sshd and every session process
  auto rest = drain_by(**r, buf.size());
  got += rest.bytes;
  ASSERT_TRUE(rest.error) << "the reading ended as if the file were whole after " << got.size() << " bytes";
  EXPECT_TRUE(rest.error->starts_with("sftp: read big.bin: ")) << *rest.error;
  EXPECT_LT(got.size(), want.size());
  EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "the bytes before the failure are the file's";
  auto again = (*r)->read(buf);
  EXPECT_TRUE(again.error);
  (void)(*r)->close();
  EXPECT_FALSE((*sftp)->open_read("big.bin"));
}

}  // namespace
