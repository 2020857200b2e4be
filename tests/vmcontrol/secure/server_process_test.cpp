// The secure channel across processes: the server program on a free loopback port, with keys
// made by openssl, against the node client and the C++ client over a real WebSocket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "crypto/keys.h"
#include "net/ws/connection.h"
#include "secure_client.h"
#include "support.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {
namespace {

using test_support::shell_quote;

// The server program, stopped (stdin closed, SIGTERM) when the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      static std::string prog = VARNIC_BINARY_DIR "/tests/tools/secure_channel_server/secure_channel_server";
      argv.push_back(prog.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[4096];
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      const auto space = s.find(' ');
      port_ = std::atoi(s.substr(0, space).c_str());
      key_b64_ = space == std::string::npos ? "" : s.substr(space + 1);
    }
    if (f != nullptr) std::fclose(f);
  }
  ~ServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& key_b64() const { return key_b64_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/any/path"; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string key_b64_;
};

class SecureServerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("secure-channel");
    for (const char* name : {"server", "owner", "user"}) {
      const std::string key = dir_->file(std::string(name) + ".pem");
      const std::string pub = dir_->file(std::string(name) + ".pub.pem");
      auto r = test_support::run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out " +
                                         shell_quote(key) + " && openssl pkey -in " + shell_quote(key) +
                                         " -pubout -out " + shell_quote(pub));
      ASSERT_EQ(r.status, 0) << r.output;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  std::vector<std::string> server_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--port", "0", "--key", dir_->file("server.pem"), "--owner",
                                  "owner-1=" + dir_->file("owner.pub.pem"), "--user",
                                  "user-1=" + dir_->file("user.pub.pem") + ":0x4"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static std::string node(const ServerProcess& s, const std::string& scenario, const std::string& who) {
    const std::string cmd = "node " VARNIC_SOURCE_DIR "/tests/tools/node/secure_client.mjs " + scenario + " --url " +
                            shell_quote(s.url()) + " --server-key " + shell_quote(s.key_b64()) + " --user " +
                            who + "-1 --key " + shell_quote(dir_->file(who + ".pem"));
    auto r = test_support::run_command(cmd);
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "exit " + std::to_string(r.status) + ": " + out;
  }

  static test_support::TempDir* dir_;
};

test_support::TempDir* SecureServerProcessTest::dir_ = nullptr;

TEST_F(SecureServerProcessTest, NodeClientAsOwnerAndUser) {
  ServerProcess server(server_args());
  ASSERT_GT(server.port(), 0);
  for (const char* scenario : {"echo", "stream", "fail", "rewrite", "iterations", "drop", "echo"}) {
    EXPECT_EQ(node(server, scenario, "owner"), "ok") << scenario;
  }
  EXPECT_EQ(node(server, "guarded", "user"), "ok");
  EXPECT_EQ(node(server, "echo", "user"), "ok");
}

TEST_F(SecureServerProcessTest, DenyStopsTheRewrittenType) {
  ServerProcess server(server_args({"--deny", "drives:status"}));
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(node(server, "denied", "owner"), "ok");
}

// The replies as they leave a secure connection, read by the independent client: a success
// reply's "Conn" is an empty map (80), an error reply's nil (c0).
TEST_F(SecureServerProcessTest, RepliesOffTheWireHaveTheLibrarysFourEntries) {
  ServerProcess server(server_args());
  ASSERT_GT(server.port(), 0);
  const std::string rid = "a3726964", payload = "a77061796c6f6164", is_error = "a769734572726f72", conn = "a4436f6e6e";
  // {"code": "permission-denied", "message": ..., "cause": {"code": "unknown", ...}, "data": nil}
  const std::string denied =
      "84a4636f6465b17065726d697373696f6e2d64656e696564a76d657373616765d9445b7065726d697373696f6e2d64656e6965645d3a"
      "206578616d706c653a677561726465643a206d697373696e67207065726d697373696f6e3a207b5065726d5375646f7da5636175736584"
      "a4636f6465a7756e6b6e6f776ea76d657373616765d92f6578616d706c653a677561726465643a206d697373696e67207065726d697373"
      "696f6e3a207b5065726d5375646f7da56361757365c0a464617461c0a464617461c0";
  EXPECT_EQ(node(server, "replybytes", "user"),
            "success 84" + rid + "01" + payload + "c403a26869" + is_error + "c2" + conn + "80\n" +
                "error 84" + rid + "02" + payload + "c4c6" + denied + is_error + "c3" + conn + "c0\nok");
}

TEST_F(SecureServerProcessTest, CppClientOverWebSocket) {
  ServerProcess server(server_args());
  ASSERT_GT(server.port(), 0);
  auto pem = test_support::read_file(dir_->file("user.pem"));
  secure_channel_test::ClientOptions opts;
  opts.user = "user-1";
  opts.user_key = *crypto::private_key_from_pem(pem);
  opts.server_key = *crypto::public_key_from_der(*base::base64_decode(server.key_b64()));
  for (int round = 0; round < 2; ++round) {  // a dropped socket leaves the server serving
    auto ws = ws::dial(base::Context::background(), server.url());
    ASSERT_TRUE(ws) << ws.error().text();
    auto client = secure_channel_test::SecureClient::connect(websocket_conn_over(std::move(*ws)), opts);
    ASSERT_TRUE(client) << client.error().text();
    const base::Bytes payload = *msgpack_handle().encode(std::string("bytes \x01\x02"));
    auto echo = (*client)->call("example:echo", payload);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, payload);
    auto guarded = (*client)->call("example:guarded", {});
    ASSERT_TRUE(guarded);
    VMError e;
    ASSERT_TRUE(msgpack_handle().decode(guarded->payload, e));
    EXPECT_EQ(e.message, "[permission-denied]: example:guarded: missing permission: {PermSudo}");
    auto rewritten = (*client)->call("fs:drive_satuts", {});
    ASSERT_TRUE(rewritten);
    std::string type;
    ASSERT_TRUE(msgpack_handle().decode(rewritten->payload, type));
    EXPECT_EQ(type, "drives:status");
    (*client)->conn()->close();
  }
}

// The number of threads of process `pid`.
std::size_t threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

using test_support::eventually;

TEST_F(SecureServerProcessTest, HeldUpgradesStayWithinTheDoorsLimitAndThreadsFallBackAfter) {
  ServerProcess s(server_args());
  ASSERT_GT(s.port(), 0);
  const std::size_t idle = threads_of(s.pid());
  // 1,500 clients upgrade and never send their hello. The door serves 512 connections at once,
  // of which 448 may be upgraded (64 are kept for its own requests); the upgrades beyond those
  // are refused at once and their connections end. Each one upgraded holds its worker and
  // nothing more while its handshake waits.
  constexpr int kClients = 1500;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    const std::string head = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  // 448 get their 101, every other one its refusal.
  constexpr std::size_t kUpgraded = 512 - 64;
  std::size_t upgraded = 0, refused = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) continue;
    char head[16] = {};
    if (::recv(fd, head, sizeof head - 1, MSG_PEEK) <= 0) continue;
    if (std::string_view(head).starts_with("HTTP/1.1 101")) {
      ++upgraded;
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(upgraded, kUpgraded);
  EXPECT_EQ(refused, kClients - kUpgraded);
  const std::size_t held = threads_of(s.pid());
  // Beside a worker for each of the 512 places (the upgraded sockets' and those of the
  // refusals just served): about one spare worker per poller (the door has one per core),
  // however long a new one takes to reach its poller on a loaded machine, and the program's own
  // few threads; far from a thread per socket and a watchdog per handshake.
  const std::size_t pollers = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_LE(held, idle + 512 + 2 * pollers + 8) << "idle " << idle;
  for (int fd : fds) ::close(fd);
  // Once they are gone (and the backlog's clients with them), the idle workers end.
  EXPECT_TRUE(eventually([&] { return threads_of(s.pid()) <= idle + 8; }, std::chrono::seconds(60)))
      << threads_of(s.pid()) << " threads, " << idle << " idle";
}

}  // namespace
}  // namespace vmcontrol
