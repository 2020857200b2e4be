// Both local VM servers in process over a real in-memory store: the window-event server in the
// headless shell's window, the WebSocket server with the secure-channel client over in-memory
// sockets.
#include "vmserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/json.h"
#include "crypto/rsa.h"
#include "net/http/server.h"
#include "net/ws/accept.h"
#include "support.h"
#include "net/ws/connection.h"
#include "vmcontrol/memory_connection.h"
#include "secure_client.h"
#include "shell/headless_desktop.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/store.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"
#include "vmserver/services/core.h"
#include "vm_store.h"

namespace {

using vmcontrol::Reply;

// The id expected on the drive named "My Computer" that the window server adds at "/". It is a
// literal rather than computed here, so any change in the id that drive gets shows up as a
// failure.
constexpr const char* kLocalRootId = "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1";

// Packs typed params with the same msgpack handle that decodes the replies, giving bytes that
// call() can send as a request's payload.
template <typename T>
base::Bytes encode(const T& v) {
  return vmcontrol::msgpack_handle().encode(v).value();
}

// Reads an error reply's payload as a VMError and returns its message. A reply that is no error
// gives a fixed text instead of a failure, so this can be used inside any assertion's message; a
// payload that does not decode marks the test as failed.
std::string error_text(const Reply& r) {
  if (!r.is_error) return "no error reply";
  vmcontrol::VMError err;
  EXPECT_TRUE(vmcontrol::msgpack_handle().decode(r.payload, err).has_value());
  return err.message;
}

// The request event as the page's code writes it.
std::string request_event(std::uint32_t id, const std::string& type, const base::Bytes& payload = {0xc0}) {
  vmcontrol::wire::Writer w;
  // The header's count has to match the key and value pairs written after it: id, type and
  // payload.
  w.map_header(3);
  w.str("id");
  w.any(vmcontrol::wire::Any(std::uint64_t{id}));
  w.str("type");
  w.any(vmcontrol::wire::Any(type));
  w.str("payload");
  w.any(vmcontrol::wire::Any(payload));
  auto bytes = std::move(w).finish().value();
  // The msgpack bytes travel as base64 inside a JSON object, the same wrapping page_replies()
  // undoes for the events going the other way.
  return "{\"payload\":\"" + base::base64_encode(bytes) + "\",\"protocol\":1}";
}

// gtest builds a new fixture for each test, so every test starts with its own store, home folder
// and headless window. The servers are locals of the test bodies and are therefore gone before the
// fixture members their callbacks use.
class LocalVMServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies use the store and
    // desktop_ without checking them again.
    ASSERT_TRUE(vm_.store);
    auto d = shell::HeadlessDesktop::create({});
    ASSERT_TRUE(d.has_value()) << d.error().text();
    desktop_ = std::move(*d);
  }

  // The permission set 0x11E lacks PermUsers, and the um:list refusal in the hand-off test depends
  // on that. The manager who registers a user in the assembly test has 0x11F, one bit more.
  static vmcontrol::UserInfo owner() {
    vmcontrol::UserInfo o;
    o.id = "owner";
    o.public_key_der = der_of(owner_key());
    o.role = vmcontrol::RoleManager;
    o.permissions = vmcontrol::Permission{0x11E};
    return o;
  }
  // Kept in a function static so that the key is generated once per process. It also has to be the
  // same key on each call: owner() publishes its public half while the clients sign in with the
  // private one.
  static const crypto::PrivateKey& owner_key() {
    static const crypto::PrivateKey key = crypto::gen_key_rsa().value();
    return key;
  }
  // The WebSocket servers' identity, whose public half the clients are given to expect. The
  // handshake failure test also uses it as a user key that is not the owner's.
  static const crypto::PrivateKey& server_key() {
    static const crypto::PrivateKey key = crypto::gen_key_rsa().value();
    return key;
  }
  static base::Bytes der_of(const crypto::PrivateKey& k) { return *crypto::pub_key_to_der(k.public_key()); }

  // Both callbacks capture the fixture by pointer, so a server built with these options must not
  // outlive it.
  vmserver::LocalVMOptions options() {
    vmserver::LocalVMOptions o;
    o.host_paths = vm_.host.paths();
    o.home = [this] { return base::Result<std::string>(home_); };
    o.print = [this](std::string_view line) {
      // Connections are served on several threads, so lines may arrive from more than one at a
      // time.
      std::lock_guard lock(mu_);
      printed_.emplace_back(line);
    };
    return o;
  }

  // The running user's home: a real folder, as a rule is made only on one.
  test_support::TempDir home_dir_{"server-home"};
  // Resolved through any symbolic links, because the stored directory's path is compared with it
  // exactly. It is initialised from home_dir_, so it must stay declared after it.
  const std::string home_ = std::filesystem::canonical(home_dir_.path()).string();

  // The default host only has to be non-empty for a hand-off to succeed; nothing here listens on
  // it. The refusal test passes an empty one to make the hand-off fail.
  std::shared_ptr<vmserver::VMServer> window_server(std::string host = "127.0.0.1:9") {
    return vmserver::new_webview_server(vm_.store, vm_.owner, std::move(host), options());
  }

  // A request straight to a service as a session user of our choice.
  static Reply call(const vmserver::VMServer& server, const std::string& ns, const std::string& method,
                    base::Bytes payload, std::shared_ptr<vmcontrol::UserInfo> user) {
    // A new connection for each call, with only the wanted service on it, so the fixed request id
    // cannot clash and the replies are those of this one request.
    auto conn = vmcontrol::testing::MemoryConnection::create(std::move(user));
    conn->add_handler(ns, server.services().at(ns));
    conn->receive(vmcontrol::Request{1, {ns, method}, std::move(payload), {}});
    // The handler may still be running when receive() returns, so the replies are read only once
    // the connection is idle.
    conn->wait_idle();
    auto replies = conn->replies();
    EXPECT_EQ(replies.size(), 1u);
    // With no reply the line above has already marked the test as failed; the empty Reply merely
    // keeps the caller from indexing an empty vector.
    return replies.empty() ? Reply{} : replies[0];
  }

  // The reply events sent to the page so far.
  std::vector<Reply> page_replies() {
    // Decodes all events from the start on each call, so an index means the order of arrival since
    // the test began: replies[1] is the second reply, not the second since the last call.
    std::vector<Reply> out;
    for (const auto& e : desktop_->emitted_events()) {
      EXPECT_EQ(e.name, "webview:reply");
      auto v = base::json::parse(e.data_json);
      EXPECT_TRUE(v && v->find("payload"));
      // An event without a payload is skipped after failing the test, so the result can be shorter
      // than the list of events.
      if (!v || !v->find("payload")) continue;
      // The page's replies carry base64 without padding, which is what the raw variant reads.
      auto bytes = base::base64_decode(v->find("payload")->as_string(), base::Base64::raw_standard);
      Reply r;
      EXPECT_TRUE(bytes && vmcontrol::msgpack_handle().decode(*bytes, r));
      out.push_back(r);
    }
    return out;
  }

  // Requests run on threads of their own: waits until `n` replies have gone to the page.
  std::vector<Reply> wait_for_page_replies(std::size_t n) {
    // The limit only bounds a hang. When it passes, whatever has arrived is returned, so callers
    // check the size before they index.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (desktop_->emitted_events().size() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return page_replies();
  }

  // Built from owner() in a member initialiser, which works because owner() and the key it reads
  // are static and need no finished fixture.
  vmserver_test::VmStore vm_{owner()};
  std::unique_ptr<shell::HeadlessDesktop> desktop_;
  // Guards printed_, which the servers' print callback fills; a test that reads the lines takes it
  // too.
  std::mutex mu_;
  std::vector<std::string> printed_;
};

TEST_F(LocalVMServerTest, WindowServerAssembly) {
  auto server = window_server();
  std::vector<std::string> others;
  // core is left out because service_info does not list it among the services, and the same vector
  // is compared with that answer further down.
  for (const auto& [name, handler] : server->services()) {
    if (name != "core") others.push_back(name);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"accessDirectories", "drives", "fs", "um"}));
  ASSERT_TRUE(server->services().contains("core"));

  auto user = vmcontrol::testing::MemoryConnection::user_with(vmcontrol::PermAll);
  auto info = call(*server, "core", "service_info", {}, user);
  vmserver::services::ServiceInfoResponse si;
  ASSERT_TRUE(info.extract_payload(si).has_value());
  ASSERT_TRUE(si.services.has_value());
  EXPECT_EQ(*si.services, others);
  EXPECT_EQ(si.methods->at("um").size(), 7u);

  auto drives = server->get_drive_manager()->get_drives();
  ASSERT_TRUE(drives);
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].id, kLocalRootId);
  EXPECT_EQ((*drives)[0].name, "My Computer");
  EXPECT_EQ((*drives)[0].disk_num, 1);
  EXPECT_EQ((*drives)[0].mount_path, "/");

  // Building the window server has already written the owner to the store with role and
  // permissions unchanged. The WebSocket server writes no such record, as its own test checks.
  auto stored = vm_.store->get_user_by_id("owner");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->role, vmcontrol::RoleManager);
  EXPECT_EQ(stored->permissions, vmcontrol::Permission{0x11E});

  // Set up again, as a later set-up does: still one home.
  ASSERT_TRUE(vmserver::setup_home_place(*vm_.store, vm_.owner, options().home));
  auto dirs = vm_.store->get_all_access_directories();
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->size(), 1u);
  EXPECT_EQ((*dirs)[0].name, "Home");
  // Directory paths are stored without the leading slash: a home of "/tmp/h" is kept as "tmp/h".
  EXPECT_EQ((*dirs)[0].path, home_.substr(1));

  // The um service was made before "My Computer" existed: new users get no home disk path.
  auto manager = vmcontrol::testing::MemoryConnection::user_with(vmcontrol::Permission{0x11F});
  manager->role = vmcontrol::RoleManager;
  vmcontrol::RegisterUserParams p;
  p.id = "u2";
  p.public_key_der = {1};
  p.account_name = "bob";
  auto reg = call(*server, "um", "register", encode(p), manager);
  ASSERT_FALSE(reg.is_error) << error_text(reg);
  vmcontrol::UserInfo bob;
  ASSERT_TRUE(reg.extract_payload(bob).has_value());
  // The folder follows the account name "bob", not the id "u2", and is relative, with no disk path
  // before it.
  EXPECT_EQ(bob.home_folder, "home/bob");
}

TEST_F(LocalVMServerTest, WindowHandOffsServeEachRequestOnceWithTheLatestSession) {
  auto server = window_server();
  ASSERT_TRUE(server->handoff_conn(desktop_.get(), nullptr));
  // The first session was connected no later than this instant. Spinning until the clock has moved
  // past it makes the second session's time strictly later, so the two can be told apart below.
  const auto between = base::Time::now();
  while (!(between < base::Time::now())) std::this_thread::yield();
  ASSERT_TRUE(server->handoff_conn(desktop_.get(), nullptr));

  // One receiver although two hand-offs were made: the second replaced the first, so the request
  // is not answered twice.
  EXPECT_EQ(desktop_->page_emit("webview:request", request_event(5, "core:session_info")), 1u);
  auto replies = wait_for_page_replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].request_id, 5u);
  vmcontrol::Session session;
  ASSERT_TRUE(replies[0].extract_payload(session).has_value());
  // Only the session of the second hand-off can have a connect time after the instant taken
  // between the two.
  EXPECT_TRUE(between < session.connected);
  ASSERT_TRUE(session.user);
  EXPECT_EQ(session.user->id, "owner");

  // Each request waits for its reply before the next is emitted. Requests run on their own
  // threads, so sending them together could swap the replies that are picked out by index.
  desktop_->page_emit("webview:request", request_event(8, "drives:list"));
  replies = wait_for_page_replies(2);
  ASSERT_EQ(replies.size(), 2u);
  std::vector<storage::Drive> listed;
  ASSERT_TRUE(replies[1].extract_payload(listed).has_value()) << error_text(replies[1]);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "My Computer");

  // The owner's set lacks PermUsers.
  desktop_->page_emit("webview:request", request_event(6, "um:list"));
  replies = wait_for_page_replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(error_text(replies[2]), "[permission-denied]: um:list: missing permission: {PermUsers}");

  server->close();
  // After close() the page's event finds no receiver, and the count of emitted events stays at the
  // three replies already sent.
  EXPECT_EQ(desktop_->page_emit("webview:request", request_event(7, "core:session_info")), 0u);
  EXPECT_EQ(desktop_->emitted_events().size(), 3u);
  // A closed server stays closed: a further hand-off fails instead of opening a new session.
  auto again = server->handoff_conn(desktop_.get(), nullptr);
  EXPECT_FALSE(again);
}

TEST_F(LocalVMServerTest, WindowHandOffRefusals) {
  auto server = window_server("");
  auto r = server->handoff_conn(desktop_.get(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to create new varnic client : varnic: no host specified for client");
  {
    // The lock is held for this block alone. A later hand-off may print, and the print callback
    // takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(printed_.begin(), printed_.end(), "varnic: no host specified for client"), printed_.end());
  }
  // The failed hand-off left no receiver behind in the window.
  EXPECT_EQ(desktop_->page_emit("webview:request", request_event(1, "core:session_info")), 0u);

  // The host is still empty here, yet the error names the window, so a missing window is noticed
  // before the host is.
  auto without_window = server->handoff_conn(nullptr, nullptr);
  ASSERT_FALSE(without_window);
  EXPECT_EQ(without_window.error().text(), "no window context for the window-event connection");
}

TEST_F(LocalVMServerTest, WebSocketServer) {
  auto server = vmserver::new_websocket_server(vm_.store, vm_.owner, "127.0.0.1:9", server_key(), options());
  // Unlike the window server, this one starts with no drive, no home directory and no stored
  // owner.
  EXPECT_TRUE(server->get_drive_manager()->get_drives()->empty());
  EXPECT_TRUE(vm_.store->get_all_access_directories()->empty());
  EXPECT_FALSE(vm_.store->get_user_by_id("owner"));

  auto none = server->handoff_conn(desktop_.get(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no WebSocket connection to serve");

  auto [server_end, client_end] = vmcontrol::memory_websocket_pair();
  std::promise<base::Result<void>> served;
  auto served_result = served.get_future();
  // handoff_conn returns only when the connection has ended, so it needs a thread of its own while
  // the client talks. The thread holds its own copy of the socket pointer, and the promise carries
  // the result out.
  std::thread serving([&, s = server_end] { served.set_value(server->handoff_conn(nullptr, s)); });

  secure_channel_test::ClientOptions co;
  // The store has no record of the owner, as checked above, so the server must accept this user
  // from the owner it was constructed with.
  co.user = "owner";
  co.user_key = owner_key();
  co.server_key = server_key().public_key();
  auto client = secure_channel_test::SecureClient::connect(client_end, co);
  ASSERT_TRUE(client) << client.error().text();
  auto reply = (*client)->call("core:service_info", base::Bytes{0xc0});
  ASSERT_TRUE(reply) << reply.error().text();
  vmserver::services::ServiceInfoResponse si;
  ASSERT_TRUE(reply->extract_payload(si).has_value());
  EXPECT_EQ(si.os, "darwin");

  // Closing the server tells the peer it is going away.
  server->close();
  // Frames sent before the close may still be queued, so reading goes on until it fails; that last
  // error carries the close code.
  for (;;) {
    auto frame = client_end->read_message();
    if (!frame) {
      EXPECT_EQ(vmcontrol::close_error_code(frame.error()), vmcontrol::kCloseGoingAway) << frame.error().text();
      break;
    }
  }
  serving.join();
  // A connection ended by the server's own close still comes back from handoff_conn as an error.
  EXPECT_FALSE(served_result.get());

  auto [late_server, late_client] = vmcontrol::memory_websocket_pair();
  EXPECT_FALSE(server->handoff_conn(nullptr, late_server));
}

// The threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  // Linux keeps one entry here for each thread of the process, and the iterator leaves out the dot
  // entries, so the count needs no correction.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A listening socket on the loopback that answers each WebSocket upgrade itself, as the door
// would, and hands back the server end.
class UpgradeListener {
 public:
  UpgradeListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind. getsockname then writes the
    // chosen port back into this struct, where port_ is read from.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~UpgradeListener() { ::close(fd_); }
  int port() const { return port_; }

  // The next caller's upgrade, answered.
  base::Result<std::unique_ptr<ws::Connection>> next() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return base::fail(std::string("accept: ") + std::strerror(errno));
    // The head is read one byte at a time so that nothing after the blank line is taken from the
    // socket; WebSocket frames may follow directly and belong to the connection built on it.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
    ws::UpgradeRequest request{"/", {}, {}};
    // Starts at the end of the request line, which is thereby skipped. For "GET / HTTP/1.1",
    // "Host: a" and the blank line, at is 14 and end is 23, so the line is the 7 characters from
    // 16, split at the colon. Next end is 25, the line is empty and adds nothing, and 25 + 2
    // equals the size of 27, which ends the loop.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      if (const auto colon = line.find(": "); colon != std::string::npos) {
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      at = end;
    }
    return ws::accept(fd, request);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Many peers that made their connection and then went idle, reading nothing, so that no close
// is ever answered: stopping closes them all in one pass on its own thread, starting none, and
// tells every one of them that the server goes away.
TEST_F(LocalVMServerTest, WebSocketServerClosesManyIdlePeersInOnePass) {
  constexpr int kPeers = 100;
  constexpr int kMakers = 4;
  auto server = vmserver::new_websocket_server(vm_.store, vm_.owner, "127.0.0.1:9", server_key(), options());
  // Half the peers are a second user's: a user holds at most kUserConnections.
  vmcontrol::UserInfo second = owner();
  // The copy keeps the owner's public key, so the clients can sign in as either user with
  // owner_key().
  second.id = "second";
  second.role = vmcontrol::RoleUser;
  ASSERT_TRUE(vm_.store->add_user(second));
  UpgradeListener listener;

  // Guards the three vectors below, which the accepting thread and the makers fill at the same
  // time.
  std::mutex mu;
  std::vector<std::unique_ptr<secure_channel_test::SecureClient>> clients;
  std::vector<std::shared_ptr<vmcontrol::WebSocketConn>> client_ends;
  std::vector<std::thread> serving;
  std::thread accepting([&] {
    for (int i = 0; i < kPeers; ++i) {
      auto conn = listener.next();
      if (!conn) {
        ADD_FAILURE() << conn.error().text();
        return;
      }
      auto socket = vmcontrol::websocket_conn_over(std::move(*conn));
      // Taken only after the blocking accept, so the makers can store their clients while this
      // thread waits for the next caller.
      std::lock_guard lock(mu);
      serving.emplace_back([&server, socket] { (void)server->handoff_conn(nullptr, socket); });
    }
  });
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      // The makers share out the peers by stride: maker 1 takes 1, 5, 9 and so on. Even numbers
      // sign in as the owner and odd ones as the second user, which gives 50 each.
      for (int i = m; i < kPeers; i += kMakers) {
        auto dialled = ws::dial(base::Context::background(), "ws://127.0.0.1:" + std::to_string(listener.port()) + "/");
        if (!dialled) {
          ADD_FAILURE() << dialled.error().text();
          return;
        }
        auto end = vmcontrol::websocket_conn_over(std::move(*dialled));
        secure_channel_test::ClientOptions co;
        co.user = i % 2 == 0 ? "owner" : "second";
        co.user_key = owner_key();
        co.server_key = server_key().public_key();
        auto client = secure_channel_test::SecureClient::connect(end, co);
        if (!client) {
          ADD_FAILURE() << client.error().text();
          return;
        }
        std::lock_guard lock(mu);
        // Keeping the client alive keeps its connection open and idle until the server closes it.
        clients.push_back(std::move(*client));
        client_ends.push_back(end);
      }
    });
  }
  // After both joins no other thread touches the vectors, so the rest of the test reads them
  // without the mutex.
  for (auto& t : makers) t.join();
  accepting.join();
  ASSERT_EQ(client_ends.size(), std::size_t{kPeers});

  // Every connection holds its thread until it ends; the stop adds none beside them.
  const std::size_t before = thread_count() + 1;  // and the sampler
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    // Sampling every two milliseconds records the highest count seen. The main thread reads it
    // after joining the sampler, when it can no longer change.
    while (!stopped.load()) {
      most.store(std::max(most.load(), thread_count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  server->close();
  const auto took = std::chrono::steady_clock::now() - started;
  stopped.store(true);
  sampler.join();
  // The time is only printed. What the test asserts is the thread count, which may fall during the
  // stop as connections end but must not rise.
  std::fprintf(stderr, "    figure: %d idle peers closed in %.1f s\n", kPeers,
               std::chrono::duration<double>(took).count());
  EXPECT_LE(most.load(), before) << "threads started by the stop";

  for (auto& t : serving) t.join();
  for (const auto& end : client_ends) {
    base::Result<vmcontrol::WebSocketMessage> frame;
    // Reads past anything still queued; the failed read that ends the loop leaves its error in
    // frame.
    while ((frame = end->read_message())) {
    }
    EXPECT_EQ(vmcontrol::close_error_code(frame.error()), vmcontrol::kCloseGoingAway) << frame.error().text();
  }
}

TEST_F(LocalVMServerTest, WebSocketServerGivesEachUserAFixedNumberOfConnections) {
  auto server = vmserver::new_websocket_server(vm_.store, vm_.owner, "127.0.0.1:9", server_key(), options());
  vmcontrol::UserInfo second = owner();
  second.id = "second";
  second.role = vmcontrol::RoleUser;
  ASSERT_TRUE(vm_.store->add_user(second));
  struct Peer {
    std::shared_ptr<vmcontrol::WebSocketConn> end;
    std::unique_ptr<secure_channel_test::SecureClient> client;
    std::future<base::Result<void>> served;
  };
  auto connect = [&](const std::string& who) {
    auto [server_end, client_end] = vmcontrol::memory_websocket_pair();
    Peer p;
    p.end = client_end;
    // A future from std::async waits in its destructor for the task, and this task lasts as long
    // as the connection. The connections therefore have to be closed before the Peers go out of
    // scope.
    p.served = std::async(std::launch::async, [&server, s = server_end] { return server->handoff_conn(nullptr, s); });
    secure_channel_test::ClientOptions co;
    co.user = who;
    co.user_key = owner_key();
    co.server_key = server_key().public_key();
    auto client = secure_channel_test::SecureClient::connect(client_end, co);
    EXPECT_TRUE(client) << client.error().text();
    if (client) p.client = std::move(*client);
    return p;
  };
  std::vector<Peer> owners;
  for (std::size_t i = 0; i < vmserver::kUserConnections; ++i) {
    owners.push_back(connect("owner"));
    ASSERT_TRUE(owners.back().client);
  }
  // Each of the owner's connections is served; one more is closed after its handshake.
  for (auto& p : owners) {
    auto reply = p.client->call("core:session_info", base::Bytes{0xc0});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(reply->is_error);
  }
  // The client's handshake succeeds because the limit is applied to a user, who is known only once
  // it is done.
  Peer beyond = connect("owner");
  ASSERT_TRUE(beyond.client);
  auto refused = beyond.served.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the user holds as many VM-control connections as it may");
  auto closed = beyond.end->read_message();
  ASSERT_FALSE(closed);
  // 1008 is the WebSocket protocol's code for a policy violation, which sets this refusal apart
  // from the going-away code of a stopping server.
  EXPECT_EQ(vmcontrol::close_error_code(closed.error()), 1008) << closed.error().text();
  // Another user's connection is served meanwhile, and once one of the owner's has ended the
  // owner is served on a new one.
  Peer other = connect("second");
  ASSERT_TRUE(other.client);
  auto reply = other.client->call("core:session_info", base::Bytes{0xc0});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_FALSE(reply->is_error);
  // Closing the client's end is not enough to free the place at once. Waiting for handoff_conn to
  // return makes sure the server has let go of the connection before the owner connects again.
  owners.back().end->close();
  (void)owners.back().served.get();
  // Its future has been used up, and the loop at the end calls get() on each peer left in the
  // vector.
  owners.pop_back();
  Peer again = connect("owner");
  ASSERT_TRUE(again.client);
  auto served = again.client->call("core:session_info", base::Bytes{0xc0});
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_FALSE(served->is_error);
  server->close();
  for (auto* p : {&other, &again}) (void)p->served.get();
  for (auto& p : owners) (void)p.served.get();
}

// Sockets that never send their hello hold the handshake's places alone: once all are held, the
// one that came first is closed for the next, and the owner's connection is served beside them.
TEST_F(LocalVMServerTest, WebSocketServerClosesTheSocketWaitingLongestForItsHello) {
  auto server = vmserver::new_websocket_server(vm_.store, vm_.owner, "127.0.0.1:9", server_key(), options());
  // Entry i here is the client's end of the socket that entry i of serving waits for. Holding it
  // keeps the silent socket open.
  std::vector<std::shared_ptr<vmcontrol::WebSocketConn>> silent;
  std::vector<std::future<base::Result<void>>> serving;
  auto hand_over = [&] {
    auto [server_end, client_end] = vmcontrol::memory_websocket_pair();
    silent.push_back(client_end);
    serving.push_back(
        std::async(std::launch::async, [&server, s = server_end] { return server->handoff_conn(nullptr, s); }));
  };
  hand_over();
  // Waiting a second longer than the others.
  std::this_thread::sleep_for(test_support::patience(std::chrono::seconds(1)));
  // Counts from 1 because the first socket already holds a place; after the loop exactly
  // kHandshakingConnections are held.
  for (std::size_t i = 1; i < vmserver::kHandshakingConnections; ++i) hand_over();
  // Gives the tasks time to reach the server, so that the check below really sees all the places
  // taken and the first socket still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(serving.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "closed before the places were all held";
  hand_over();
  ASSERT_EQ(serving.front().wait_for(test_support::patience(std::chrono::seconds(10))), std::future_status::ready);
  // This uses up the first future, which is why the loop at the end starts at 1.
  EXPECT_FALSE(serving.front().get());
  auto closed = silent.front()->read_message();
  ASSERT_FALSE(closed);
  // The evicted socket is dropped without a close frame, unlike the connections closed by a limit
  // or by the server stopping.
  EXPECT_EQ(vmcontrol::close_error_code(closed.error()), vmcontrol::kCloseAbnormalClosure) << closed.error().text();

  // The extra hand-over filled the freed place, so the owner's socket arrives with none free and
  // must still be served.
  auto [server_end, client_end] = vmcontrol::memory_websocket_pair();
  auto owners = std::async(std::launch::async, [&server, s = server_end] { return server->handoff_conn(nullptr, s); });
  secure_channel_test::ClientOptions co;
  co.user = "owner";
  co.user_key = owner_key();
  co.server_key = server_key().public_key();
  auto client = secure_channel_test::SecureClient::connect(client_end, co);
  ASSERT_TRUE(client) << client.error().text();
  auto reply = (*client)->call("core:session_info", base::Bytes{0xc0});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_FALSE(reply->is_error);
  server->close();
  (void)owners.get();
  for (std::size_t i = 1; i < serving.size(); ++i) (void)serving[i].get();
}

// What the places add up to stays within the door's places for upgraded sockets, so the VM-control
// connections alone never fill them and the owner's fresh one always gets through the door.
TEST(LocalVMServerPlaces, AllFitInTheDoorsPlacesForUpgradedSockets) {
  // Default options, so the comparison follows the door's own defaults. The sum is the most the
  // VM-control connections can hold at once, and places_kept is taken off what they may use.
  const http::ServerOptions door;
  EXPECT_LE(vmserver::kUserConnections + vmserver::kOtherUsersConnections + vmserver::kHandshakingConnections,
            door.max_connections - door.places_kept);
}

TEST_F(LocalVMServerTest, WebSocketHandshakeFailureClosesTheSocket) {
  auto server = vmserver::new_websocket_server(vm_.store, vm_.owner, "127.0.0.1:9", server_key(), options());
  auto [server_end, client_end] = vmcontrol::memory_websocket_pair();
  std::thread serving([&, s = server_end] {
    auto r = server->handoff_conn(nullptr, s);
    // A fatal assertion returns from this lambda only; the main thread goes on to join it.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("failed to create secure conn: handshake failed: ")) << r.error().text();
  });
  secure_channel_test::ClientOptions co;
  // No such user is in the store, and the key is not the owner's either.
  co.user = "stranger";
  co.user_key = server_key();
  // The server answers before it looks the user up, so the refusal shows on the first call.
  auto client = secure_channel_test::SecureClient::connect(client_end, co);
  // Connecting may succeed or fail here and both are accepted; the serving thread's check on the
  // error is what decides the test.
  if (client) {
    EXPECT_FALSE((*client)->call("core:service_info", base::Bytes{0xc0}));
  }
  serving.join();
}

// Both variants give their VM the three native groups, so a manager can change another user's
// role in either way round, and the group membership follows the role.
TEST_F(LocalVMServerTest, RoleChangesOfOtherUsersSucceed) {
  struct Variant {
    const char* name;
    // A function rather than a finished server, so that each is built in its own round and
    // destroyed before the next one starts on the same store.
    std::function<std::shared_ptr<vmserver::VMServer>()> make;
  };
  const std::vector<Variant> variants = {
      {"window", [this] { return window_server(); }},
      {"websocket",
       [this] { return vmserver::new_websocket_server(vm_.store, vm_.owner, "127.0.0.1:9", server_key(), options()); }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto server = v.make();
    for (const char* group : {"Everybody", "Nobody", "Managers"}) {
      auto found = vm_.store->get_group_by_name(group);
      // Two levels are checked: the lookup itself must succeed, and the optional inside it must
      // hold a group, since an unknown name is not an error.
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_TRUE(found->has_value()) << group;
    }
    vmcontrol::UserInfo carl;
    // Both rounds share one store, so the id carries the variant's name: "carl-window", then
    // "carl-websocket".
    carl.id = std::string("carl-") + v.name;
    carl.account_name = carl.id;
    carl.role = vmcontrol::RoleUser;
    ASSERT_TRUE(vm_.store->add_user(carl));
    auto manager = vmcontrol::testing::MemoryConnection::user_with(vmcontrol::PermAll);
    manager->id = "manager";
    manager->role = vmcontrol::RoleManager;

    // Asks the store afresh on each call, so it shows the membership after the latest role change.
    auto in_managers = [&] {
      auto groups = vm_.store->get_groups_for_user(carl.id);
      EXPECT_TRUE(groups);
      return groups && std::any_of(groups->begin(), groups->end(),
                                   [](const vmcontrol::Group& g) { return g.name == "Managers"; });
    };
    // carl starts as RoleUser, so going up first makes both steps real changes, one into the group
    // and one out of it.
    for (auto role : {vmcontrol::RoleManager, vmcontrol::RoleUser}) {
      auto r = call(*server, "um", "set_role", encode(vmcontrol::SetUserRoleParams{carl.id, role}), manager);
      ASSERT_FALSE(r.is_error) << error_text(r);
      vmcontrol::UserInfo replied;
      ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r.payload, replied));
      EXPECT_EQ(replied.role, role);
      // The reply, the stored record and the group membership are checked separately, since one
      // could follow the change without the others.
      EXPECT_EQ(vm_.store->get_user_by_id(carl.id)->role, role);
      EXPECT_EQ(in_managers(), role == vmcontrol::RoleManager);
    }
  }
}

}  // namespace
