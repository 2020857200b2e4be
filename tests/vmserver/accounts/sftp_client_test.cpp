// The SFTP account clients against a real OpenSSH server (tests/tools/test-sshd).
#include "vmserver/accounts/sftp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "net/ssh/session.h"
#include "drain.h"
#include "sshd.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "support.h"

namespace {

using test_support::drain;
using test_support::read_file;

// The home directory starts with these two files. The tests rely on "a.txt" holding the 10 bytes
// "hello sftp".
struct Sshd : test_support::TestSshd {
  Sshd() : TestSshd({"a.txt=hello sftp", ".hidden=h"}) {}
};

// The tests share one server and its home directory, but each makes its own connections.
class SftpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the tests use the server without
    // checking it again.
    if (!sshd_->ok()) GTEST_SKIP() << "no test sshd here (needs root and a private mount namespace)";
  }
  // A client over a fresh connection; `rw` picks the read-write one.
  static std::shared_ptr<vmserver::accounts::OAuthClient> client(bool rw, const std::string& root = "/elsewhere") {
    auto session = ssh::Session::connect(sshd_->options());
    // The ASSERT macros return without a value and cannot be used here, so a failure is recorded
    // and null returned. Callers must check the pointer.
    EXPECT_TRUE(session) << session.error().text();
    if (!session) return nullptr;
    auto made = rw ? vmserver::accounts::new_sftp_rw_client(*session, root) : vmserver::accounts::new_sftp_ro_client(*session, root);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }
  static Sshd* sshd_;
};
Sshd* SftpClientTest::sshd_ = nullptr;

TEST_F(SftpClientTest, DetailsAndDrivesNameTheUserAndTheProvider) {
  // Both kinds of client must give the same answers; only the provider string differs.
  for (bool rw : {false, true}) {
    auto c = client(rw);
    ASSERT_TRUE(c);
    const std::string provider = rw ? "sftpreadwrite" : "sftpreadonly";
    auto d = c->get_account_details();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->account_id, "varnictest");
    EXPECT_EQ(d->name, "varnictest");
    EXPECT_EQ(d->email, "");
    EXPECT_EQ(d->country, "");
    EXPECT_EQ(d->provider, provider);
    // The id passed in comes back unchanged as the drive's user_id.
    auto drives = c->list_drives("varnictest@127.0.0.1:22");
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->size(), 1u);
    EXPECT_EQ((*drives)[0].name, "SFTP");
    EXPECT_EQ((*drives)[0].user_id, "varnictest@127.0.0.1:22");
    EXPECT_EQ((*drives)[0].provider, provider);
    EXPECT_EQ((*drives)[0].drive_id, "");
    EXPECT_FALSE((*drives)[0].mounted);
    EXPECT_TRUE((*drives)[0].main_drive);
  }
}

TEST_F(SftpClientTest, ListsDescribesAndReadsRelativeToTheStartingDirectory) {
  // The client's root is "/elsewhere", yet the paths below resolve in the home directory, where
  // the session starts.
  auto c = client(false);
  ASSERT_TRUE(c);
  ::mkdir((sshd_->home() + "/folder").c_str(), 0755);
  ::symlink("folder", (sshd_->home() + "/link").c_str());

  auto listed = c->list_directory("");
  ASSERT_TRUE(listed) << listed.error().text();
  // Keyed by id, so the test does not depend on the order of the listing.
  std::map<std::string, storage::files::File> by_id;
  for (auto& f : *listed) by_id[f.id] = f;
  ASSERT_TRUE(by_id.contains("./a.txt") && by_id.contains("./.hidden") && by_id.contains("./folder") &&
              by_id.contains("./link"));
  // The server's own entries for the directory and its parent must not come through, or a
  // recursive walk would never end.
  EXPECT_FALSE(by_id.contains("./.") || by_id.contains("./.."));
  struct stat st {};
  ASSERT_EQ(::stat((sshd_->home() + "/a.txt").c_str(), &st), 0);
  const auto& a = by_id["./a.txt"];
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(a.type, "file");
  EXPECT_EQ(a.size, 10);
  EXPECT_EQ(a.perm, 0600u);
  EXPECT_EQ(a.mod_time, base::Time::from_unix(st.st_mtime));
  EXPECT_FALSE(a.hidden);
  // A leading dot does not set the hidden flag.
  EXPECT_FALSE(by_id["./.hidden"].hidden);
  EXPECT_EQ(by_id["./folder"].type, "directory");

  // Three spellings of the starting directory give the same id and the drive's name.
  for (const std::string root : {"", ".", "/"}) {
    auto meta = c->get_file_metadata(root);
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->id, ".");
    EXPECT_EQ(meta->name, "SFTP");
    EXPECT_EQ(meta->type, "directory");
  }
  // The ids a listing gives are paths of the same client.
  auto meta = c->get_file_metadata("./a.txt");
  ASSERT_TRUE(meta);
  // A listing gives "./a.txt" and a description gives "a.txt" for the same file, so the two ids
  // cannot be compared as strings.
  EXPECT_EQ(meta->id, "a.txt");
  EXPECT_EQ(meta->name, "a.txt");
  EXPECT_EQ(meta->size, 10);
  EXPECT_EQ(meta->mod_time, base::Time::from_unix(st.st_mtime));
  auto link = c->get_file_metadata("./link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, "file") << "a link to a folder is not followed";
  auto reader = c->read_file("./a.txt");
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(drain(**reader), "hello sftp");
  // A leading slash does not mean the server's root: "/a.txt" is the same file as "./a.txt".
  auto absolute = c->read_file("/a.txt");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(drain(**absolute), "hello sftp");

  // A missing path fails at the call itself, including for a read, where no reader is handed out.
  EXPECT_FALSE(c->get_file_metadata("nothing-here"));
  EXPECT_FALSE(c->list_directory("nothing-here"));
  EXPECT_FALSE(c->read_file("nothing-here"));
}

TEST_F(SftpClientTest, OnlyTheReadWriteClientCreatesAndItTruncates) {
  auto ro = client(false);
  ASSERT_TRUE(ro);
  auto refused = ro->create_file("made-by-ro.txt");
  ASSERT_FALSE(refused);
  // The refusal carries a code, so callers can recognise it without matching text.
  EXPECT_TRUE(base::has_code(refused.error(), "dest-read-only"));
  EXPECT_FALSE(std::filesystem::exists(sshd_->home() + "/made-by-ro.txt"));

  auto rw = client(true);
  ASSERT_TRUE(rw);
  // 10 MiB is far more than one SFTP packet carries, so both the write and the read have to be
  // split into many requests and put together in order.
  const auto data = test_support::byte_pattern<std::vector<std::uint8_t>>(10 << 20, 5);
  {
    // The writer is closed and gone before the file is read back.
    auto w = rw->create_file("big.bin");
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->write(data));
    ASSERT_TRUE((*w)->close());
  }
  auto back = rw->read_file("./big.bin");
  ASSERT_TRUE(back);
  const std::string got = drain(**back);
  // Despite its name the file holds what the client read back. Comparing it with the server's file
  // checks the read, and comparing the bytes with the source data then checks the write as well.
  test_support::write_file(sshd_->home() + "/../expected.bin", got);
  auto cmp = test_support::run_command("cmp " + test_support::shell_quote(sshd_->home() + "/big.bin") + " " +
                                       test_support::shell_quote(sshd_->home() + "/../expected.bin"));
  EXPECT_EQ(cmp.status, 0) << cmp.output;
  // A plain comparison in EXPECT_TRUE keeps a failure from printing 10 MiB of text.
  EXPECT_TRUE(got == std::string(data.begin(), data.end()));

  {
    // One byte over the 10 MiB file must leave exactly one byte; without truncation the old tail
    // would remain.
    auto w = rw->create_file("./big.bin");
    ASSERT_TRUE(w && (*w)->write(std::vector<std::uint8_t>{'x'}) && (*w)->close());
  }
  EXPECT_EQ(read_file(sshd_->home() + "/big.bin"), "x");
  {
    auto w = rw->create_file("/x");
    ASSERT_TRUE(w && (*w)->write(std::vector<std::uint8_t>{'y'}) && (*w)->close());
  }
  EXPECT_EQ(read_file(sshd_->home() + "/x"), "y") << "an absolute path lands in the starting directory";
  ::unlink((sshd_->home() + "/big.bin").c_str());
  ::unlink((sshd_->home() + "/x").c_str());
}

TEST_F(SftpClientTest, EightThreadsListAndReadThroughOneClient) {
  auto c = client(false);
  ASSERT_TRUE(c);
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    // Each file has its own letter and length, from 100000 times 'a' to 105439 times 'h', so
    // replies mixed up between threads show in the comparison.
    contents.push_back(std::string(100000 + i * 777, static_cast<char>('a' + i)));
    test_support::write_file(sshd_->home() + "/t" + std::to_string(i), contents.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it. The contents are complete before
    // the first thread starts and are only read from then on, so they need no lock.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto listed = c->list_directory(".");
        EXPECT_TRUE(listed);
        // Each thread starts at its own file and moves on by one per round: thread 6 reads 6, 7,
        // 0, 1 and 2.
        const int i = (t + round) % 8;
        auto r = c->read_file("./t" + std::to_string(i));
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_TRUE(drain(**r) == contents[static_cast<std::size_t>(i)]) << "file " << i;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(SftpClientServerGone, OperationsFailOnceTheServerIsGone) {
  // This test ends its server, so it has one of its own instead of the suite's, and has to check
  // for a skip itself.
  auto sshd = std::make_unique<Sshd>();
  if (!sshd->ok()) GTEST_SKIP() << "no test sshd here";
  auto session = ssh::Session::connect(sshd->options());
  ASSERT_TRUE(session) << session.error().text();
  auto c = vmserver::accounts::new_sftp_rw_client(*session, ".");
  ASSERT_TRUE(c) << c.error().text();
  // The server goes while the client still holds its session.
  sshd.reset();
  EXPECT_FALSE((*c)->list_directory(""));
  EXPECT_FALSE((*c)->get_file_metadata("a.txt"));
  EXPECT_FALSE((*c)->read_file("a.txt"));
  EXPECT_FALSE((*c)->create_file("b.txt"));
  // The account details need no answer from the server, so they still succeed.
  EXPECT_TRUE((*c)->get_account_details());
}

// Stands between the clients and the server on a port of its own, as the network between them:
// drop() cuts every connection through it, stop() also stops taking new ones (the server gone),
// start() takes them again on the same port (the server back).
class Relay {
 public:
  explicit Relay(int target) : target_(target) { start(); }
  ~Relay() { stop(); }
  int port() const { return port_; }

  // Can be called again after stop(). The first call binds port 0, so the system picks a free
  // port; that number is kept in port_ and later calls bind it again.
  void start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a later start() bind the same port while connections from before still linger in the
    // system.
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port_);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread has its own copy of the listening descriptor, so it never reads listen_ while
    // stop() changes it.
    acceptor_ = std::thread([this, l = listen_] {
      // The loop ends when accept fails, which stop() brings about by shutting the listening
      // socket down.
      for (int c; (c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(target_);
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(c);
          ::close(s);
          continue;
        }
        // The socket pair and its two pumps are recorded under one lock, so drop() finds either
        // all of a connection or nothing of it.
        std::lock_guard lock(mu_);
        sockets_.insert(sockets_.end(), {c, s});
        pumps_.emplace_back(pump, c, s);
        pumps_.emplace_back(pump, s, c);
      }
    });
  }
  // Shutting the sockets down wakes the pumps blocked in read(). They are joined outside the lock,
  // and only then are the descriptors closed: closed earlier, a number could be reused while a
  // pump still read from it.
  void drop() {
    std::vector<std::thread> pumps;
    std::vector<int> sockets;
    {
      std::lock_guard lock(mu_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
      sockets.swap(sockets_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : sockets) ::close(fd);
  }
  void stop() {
    // Makes a second stop() harmless, such as the destructor's after a test has already stopped
    // the relay.
    if (listen_ < 0) return;
    ::shutdown(listen_, SHUT_RDWR);
    // Once the accepting thread has ended no new connection can be added, so the drop() at the end
    // catches them all.
    acceptor_.join();
    ::close(listen_);
    listen_ = -1;
    drop();
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  // Copies one direction until the end of the stream or an error, then shuts both sockets down, so
  // that the pump of the other direction ends too. It does not close them; drop() does.
  static void pump(int from, int to) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(from, buf, sizeof buf)) > 0) {
      if (!base::send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  const int target_;
  int port_ = 0;
  int listen_ = -1;
  std::thread acceptor_;
  // Guards sockets_ and pumps_, which the accepting thread fills and drop() empties.
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

// A session whose connection dropped is made again at the next use: while the server cannot be
// reached that use fails, as it did before, and once it can the next use goes through; a
// connection cut while the server stays up comes back at the use that finds it cut.
TEST_F(SftpClientTest, ADroppedConnectionIsMadeAgainAtTheNextUse) {
  // Declared first, so it outlives the session and the client that talk through it.
  Relay relay(sshd_->port());
  test_support::TempDir dir{"sftp-relay"};
  // The server's key, trusted at the relay's address.
  std::string key = read_file(sshd_->known_hosts());
  // Only the host field before the first space is replaced; the key type and key after it stay.
  // The bracketed form with a port is how OpenSSH names a host on a port other than 22.
  key = "[127.0.0.1]:" + std::to_string(relay.port()) + key.substr(key.find(' '));
  dir.write("known_hosts", key);
  ssh::SessionOptions options = sshd_->options();
  options.port = relay.port();
  options.known_hosts = dir.file("known_hosts");
  auto session = ssh::Session::connect(options);
  ASSERT_TRUE(session) << session.error().text();
  auto made = vmserver::accounts::new_sftp_ro_client(*session, "");
  ASSERT_TRUE(made) << made.error().text();
  auto c = *made;
  // Passes a listing error on instead of failing the test, because one of the calls below is
  // expected to fail.
  auto names = [&]() -> base::Result<std::vector<std::string>> {
    auto listed = c->list_directory("");
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> out;
    for (const auto& f : *listed) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> home = {".hidden", "a.txt"};
  ASSERT_EQ(names(), home);

  relay.stop();
  auto down = names();
  ASSERT_FALSE(down);
  // The error names the operation that was tried, with the empty path shown as ".", and the cause
  // follows.
  EXPECT_TRUE(down.error().text().starts_with("sftp: open folder .: ")) << down.error().text();
  EXPECT_FALSE(c->get_file_metadata("a.txt"));

  // The relay returns on the same port, which the session's options and the known_hosts entry
  // still name.
  relay.start();
  EXPECT_EQ(names(), home);
  auto read = c->read_file("a.txt");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(drain(**read), "hello sftp");

  // The relay keeps accepting here, so this single call has to notice the cut, connect again and
  // succeed, with no failed call in between.
  relay.drop();
  auto back = c->get_file_metadata("a.txt");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->size, 10);
}

}  // namespace
