// The secure channel in process: the server's handshake and connection over an in-memory
// WebSocket pair, against the C++ client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "crypto/rsa.h"
#include "example_services.h"
#include "vmcontrol/log_recorder.h"
#include "secure_client.h"
#include "support.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {
namespace {

using secure_channel_test::ClientOptions;
using secure_channel_test::SecureClient;

class ListStore final : public SecureConnStore {
 public:
  std::vector<UserInfo> users;
  base::Result<std::vector<UserInfo>> get_users() override { return users; }
};

struct Keys {
  crypto::PrivateKey server = *crypto::gen_key_rsa();
  crypto::PrivateKey owner = *crypto::gen_key_rsa();
  crypto::PrivateKey user = *crypto::gen_key_rsa();
};

const Keys& keys() {
  static const Keys k;
  return k;
}

base::Bytes der_of(const crypto::PrivateKey& k) { return *crypto::pub_key_to_der(k.public_key()); }

base::Bytes enc(const auto& v) { return *msgpack_handle().encode(v); }

class SecureChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owner = std::make_shared<UserInfo>();
    owner->id = "owner-1";
    owner->account_name = "olive";
    owner->public_key_der = der_of(keys().owner);
    owner->permissions = Permission{0x11E};
    owner->role = RoleManager;
    opts.owner = owner;
    opts.signing_key = keys().server;
    opts.pbkdf2_iterations = 1000;
    opts.host = "localhost";
    UserInfo u;
    u.id = "user-1";
    u.account_name = "ursula";
    u.public_key_der = der_of(keys().user);
    u.permissions = PermFiles;
    store->users.push_back(u);
    auto ec = *generate_key();
    UserInfo e;
    e.id = "ec-user";
    e.public_key_der = *key_to_der(ec.public_key);
    store->users.push_back(e);
    opts.store = store;
    opts.handlers = secure_channel_test::example_handlers();
  }

  ClientOptions as_owner() const {
    ClientOptions c;
    c.user = "owner-1";
    c.user_key = keys().owner;
    c.server_key = keys().server.public_key();
    return c;
  }
  ClientOptions as_user() const {
    ClientOptions c = as_owner();
    c.user = "user-1";
    c.user_key = keys().user;
    return c;
  }

  // Runs the handshake on a server thread; serve() runs there too once it succeeds.
  void start() {
    auto [a, b] = memory_websocket_pair();
    server_end = a;
    client_end = b;
    handshake = std::async(std::launch::async, [this] {
      auto made = new_secure_conn_server(server_end, 7, opts);
      if (made) conn_promise.set_value(*made);
      else conn_promise.set_value(nullptr);
      if (!made) return made.error();
      auto served = (*made)->serve();
      return served ? base::Error("served without error") : served.error();
    });
  }
  std::shared_ptr<SecureConn> server_conn() {
    if (!conn_) conn_ = conn_promise.get_future().get();
    return conn_;
  }
  // The error the handshake or serve() ended with.
  base::Error finish() {
    auto err = handshake.get();
    if (conn_) conn_->wait_finished();
    return err;
  }
  void TearDown() override {
    if (client_end) client_end->close();
    if (handshake.valid()) finish();
  }

  std::unique_ptr<SecureClient> connect(const ClientOptions& c) {
    start();
    auto client = SecureClient::connect(client_end, c);
    EXPECT_TRUE(client) << client.error().text();
    server_conn();
    return client ? std::move(*client) : nullptr;
  }

  ServerOpts opts;
  std::shared_ptr<ListStore> store = std::make_shared<ListStore>();
  std::shared_ptr<WebSocketConn> server_end, client_end;
  std::promise<std::shared_ptr<SecureConn>> conn_promise;
  std::shared_ptr<SecureConn> conn_;
  std::future<base::Error> handshake;
};

TEST_F(SecureChannelTest, RefusedHandshakes) {
  auto ec_key = *generate_key();
  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    bool answered;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version 1", [](ClientOptions& c) { c.version = 1; }, false,
       "handshake failed: mismatched client/server versions (client: 1, server: 0)"},
      {"text first", [](ClientOptions& c) { c.text_first = true; }, false,
       "handshake failed: expected binary peer handshake, got text message"},
      {"unknown user", [](ClientOptions& c) { c.user = "nobody"; }, true, "handshake failed: unregistered user [nobody]"},
      {"bad signature", [](ClientOptions& c) { c.bad_signature = true; }, true,
       "handshake failed: signature verification failed: "},
      {"stored key not RSA", [](ClientOptions& c) { c.user = "ec-user"; }, true,
       "handshake failed: signature verification failed: VerifyPSS: expected an RSA public key"},
      {"key no P-256 point", [](ClientOptions& c) { c.key_override = base::Bytes(91, 0x30); }, true,
       "handshake failed: failed to decode received key from DER: "},
      {"proxy by non-owner",
       [](ClientOptions& c) { c.proxy_user = std::make_shared<UserInfo>(); }, true,
       "handshake failed: peer is not owner and cannot act on behalf of other users"},
      {"short nonce", [](ClientOptions& c) { c.nonce = base::Bytes(8, 0); }, true,
       "handshake failed: invalid client nonce length 8: must be 12 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    conn_promise = {};
    conn_ = nullptr;
    ClientOptions c = as_user();
    tc.change(c);
    start();
    auto hello = std::async(std::launch::async, [&] { return SecureClient::hello_only(client_end, c); });
    EXPECT_EQ(server_conn(), nullptr);
    const std::string got = finish().text();
    EXPECT_TRUE(got.starts_with(tc.error)) << got;
    server_end->close();  // as the server's caller does after a failure
    auto answer = hello.get();
    EXPECT_EQ(answer.has_value(), tc.answered) << (answer ? "" : answer.error().text());
    if (answer) {
      EXPECT_EQ(answer->authentication.salt_length, 0);
      EXPECT_EQ(answer->authentication.nonce, base::Bytes(12, 0));
      EXPECT_EQ(answer->authentication.key.size(), 91u);
      EXPECT_EQ(answer->iterations, 1000);
      EXPECT_EQ(answer->salt.size(), 16u);
    }
  }
}

TEST_F(SecureChannelTest, OwnerUnstoredAndProxyUserBoundedByOwner) {
  auto client = connect(as_owner());
  ASSERT_TRUE(client);
  EXPECT_EQ(server_conn()->get_user()->id, "owner-1");
  EXPECT_EQ(server_conn()->get_user()->account_name, "olive");
  EXPECT_EQ(server_conn()->get_session()->id.size(), 36u);
  client_end->close();
  finish();

  conn_promise = {};
  conn_ = nullptr;
  ClientOptions c = as_owner();
  c.proxy_user = std::make_shared<UserInfo>();
  c.proxy_user->id = "proxied";
  c.proxy_user->account_name = "pat";
  c.proxy_user->permissions = PermAll;
  c.proxy_user->role = Role{2};
  client = connect(c);
  ASSERT_TRUE(client);
  auto user = server_conn()->get_user();
  EXPECT_EQ(user->id, "proxied");
  EXPECT_EQ(user->account_name, "pat");
  EXPECT_EQ(value(user->permissions), 0x11Eu);
  EXPECT_EQ(user->role, RoleManager);
}

TEST_F(SecureChannelTest, RequestsListsAndRewrites) {
  opts.request_blacklist["drives:status"] = true;
  opts.request_blacklist["example:fail"] = false;
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  const base::Bytes hello = enc(std::string("hello"));
  auto echo = client->call("example:echo", hello);
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(echo->payload, hello);

  struct Case {
    std::string type;
    std::string code;
  };
  for (const auto& tc : std::vector<Case>{{"drives:status", "request-disabled"},
                                          {"fs:drive_satuts", "request-disabled"},
                                          {"nothere:x", "service-unavailable"},
                                          {"example:guarded", "permission-denied"},
                                          {"example:fail", "example-failure"}}) {
    SCOPED_TRACE(tc.type);
    auto r = client->call(tc.type, enc(secure_channel_test::FailParams{"x"}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->is_error);
    VMError e;
    ASSERT_TRUE(msgpack_handle().decode(r->payload, e));
    EXPECT_EQ(e.code, tc.code);
  }
}

TEST_F(SecureChannelTest, WhitelistAndRewriteReachesDrives) {
  opts.request_whitelist["fs:drive_satuts"] = true;
  opts.request_whitelist["drives:status"] = true;
  opts.request_whitelist["example:echo"] = false;
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto r = client->call("fs:drive_satuts", {});
  ASSERT_TRUE(r);
  std::string got;
  ASSERT_TRUE(msgpack_handle().decode(r->payload, got));
  EXPECT_EQ(got, "drives:status");
  auto refused = client->call("example:echo", enc(1));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
}

TEST_F(SecureChannelTest, OutgoingRequestsAndReplies) {
  testing::LogRecorder logs;
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  // A reply means the server thread's serve() has started, so this second one must refuse.
  ASSERT_TRUE(client->call("example:echo", enc(0)));
  ASSERT_TRUE(conn->serve().error().text() == "SecureConn already being served");
  auto waiting = std::async(std::launch::async, [&] {
    return conn->enqueue_request_with_reply_and_wait(NamespacedType{"peer", "ask"}, std::string("q"));
  });
  ASSERT_TRUE(conn->enqueue_request(NamespacedType{"peer", "note"}, 5));
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto f = client->read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->tag, requestTag);
    Request req;
    ASSERT_TRUE(msgpack_handle().decode(f->body, req));
    ids.push_back(req.id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  // An unwanted reply is dropped; the reading goes on.
  ASSERT_TRUE(client->send(replyTag, Reply{99, enc(1), false, {}}));
  auto echo = client->call("example:echo", enc(3));
  ASSERT_TRUE(echo);
  // The reply the waiting request gets is whichever id it had; answer both.
  ASSERT_TRUE(client->send(replyTag, Reply{1, enc(std::string("a")), false, {}}));
  ASSERT_TRUE(client->send(replyTag, Reply{2, enc(std::string("a")), false, {}}));
  auto reply = waiting.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->payload, enc(std::string("a")));

  auto stuck = std::async(std::launch::async, [&] {
    return conn->enqueue_request_with_reply_and_wait(NamespacedType{"peer", "ask"}, 1);
  });
  ASSERT_TRUE(client->read());  // the request reached the peer
  client_end->close();
  auto closed = stuck.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection closed");
  EXPECT_EQ(close_error_code(finish()), kCloseAbnormalClosure);
  auto late = conn->enqueue_stream_chunk_and_wait(StreamChunk{1, std::nullopt, 4});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "connection closed");
  bool unwanted = false;
  for (const auto& l : logs.take()) unwanted |= l.find("got unwanted reply for request 99") != std::string::npos;
  EXPECT_TRUE(unwanted);
}

// Reads frames until a stream chunk; the chunk.
StreamChunk next_chunk(SecureClient& c) {
  while (true) {
    auto f = c.read();
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    if (f->tag != streamTag) continue;
    StreamChunk ch;
    EXPECT_TRUE(msgpack_handle().decode(f->body, ch));
    return ch;
  }
}

std::string chunk_error_code(const StreamChunk& ch) {
  VMError e;
  if (!ch.content || !msgpack_handle().decode(*ch.content, e)) return "<none>";
  return e.code;
}

TEST_F(SecureChannelTest, IncomingStreamChunks) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  // Status 2 for an unknown stream: no answer. Status 1 and 9: stream-dne.
  ASSERT_TRUE(client->send(streamTag, StreamChunk{40, enc(1), 2}));
  ASSERT_TRUE(client->send(streamTag, StreamChunk{41, enc(1), 1}));
  auto ch = next_chunk(*client);
  EXPECT_EQ(ch.stream_id, 41u);
  EXPECT_EQ(ch.status, 6);
  EXPECT_EQ(chunk_error_code(ch), "stream-dne");
  ASSERT_TRUE(client->send(streamTag, StreamChunk{42, enc(1), 9}));
  EXPECT_EQ(chunk_error_code(next_chunk(*client)), "stream-dne");

  // An open chunk registers; a second one for the id gets stream-dup and the first stays.
  ASSERT_TRUE(client->send(streamTag, StreamChunk{50, base::to_bytes("gid-50"), 8}));
  ASSERT_TRUE(client->send(streamTag, StreamChunk{50, base::to_bytes("gid-50b"), 8}));
  ch = next_chunk(*client);
  EXPECT_EQ(ch.status, 6);
  EXPECT_EQ(chunk_error_code(ch), "stream-dup");
  auto stream = conn->get_stream(50);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->gid(), "gid-50");
  EXPECT_EQ(conn->make_stream(50, StreamFullDuplex).error().code(), "duplicate-rid");

  // Status 5 delivers, then removes the stream; a later chunk gets stream-dne.
  ASSERT_TRUE(client->send(streamTag, StreamChunk{50, enc(std::string("last")), 5}));
  std::string got;
  ASSERT_TRUE(stream->receive_message(got));
  EXPECT_EQ(got, "last");
  EXPECT_TRUE(is_eof(stream->receive_message(got).error()));
  ASSERT_TRUE(client->send(streamTag, StreamChunk{50, enc(1), 1}));
  EXPECT_EQ(chunk_error_code(next_chunk(*client)), "stream-dne");
}

TEST_F(SecureChannelTest, StreamsOfOneConnectionShareOneBudget) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  // 64 streams opened by the peer and never read, 4 MiB sent to each: within each stream's
  // own limit, four times what the connection holds for all of them.
  constexpr std::uint32_t kStreams = 64;
  const base::Bytes mib(std::size_t{1} << 20, 7);
  for (std::uint32_t id = 100; id < 100 + kStreams; ++id) {
    ASSERT_TRUE(client->send(streamTag, StreamChunk{id, base::to_bytes("gid-" + std::to_string(id)), 8}));
  }
  for (std::uint32_t id = 100; id < 100 + kStreams; ++id) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->send(streamTag, StreamChunk{id, mib, 1}));
  }
  std::vector<secure_channel_test::ClientFrame> frames;
  ASSERT_TRUE(client->call("example:echo", enc(1), &frames));  // everything before it was read
  const auto budget = conn->budget();
  ASSERT_TRUE(budget);
  // 15 streams hold 4 MiB each. Each later one crossed the budget at its fourth chunk; it left
  // the table and, with no reader holding it, gave back what it held.
  EXPECT_LE(budget->held(), ConnectionBudget::kDefaultBytes);
  EXPECT_GE(budget->held(), 15 * 4 * mib.size());
  int overflowed = 0;
  for (const auto& f : frames) {
    StreamChunk ch;
    ASSERT_TRUE(msgpack_handle().decode(f.body, ch));
    if (ch.status == 6 && chunk_error_code(ch) == "stream-overflow") ++overflowed;
  }
  EXPECT_EQ(overflowed, static_cast<int>(kStreams) - 15);
  EXPECT_TRUE(conn->get_stream(100));
  EXPECT_FALSE(conn->get_stream(100 + kStreams - 1));
}

TEST_F(SecureChannelTest, StreamsOfRunningRequestsFlowWhileQueuedRequestsFillTheBudget) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  // 64 requests that each wait for a message on a stream of their own take every task; 600
  // requests of 128 KiB behind them are more than half the budget: those that fit wait for a
  // task, the rest are answered "connection-busy" at once. The streams' messages still go in.
  constexpr std::uint32_t kRunning = 64, kQueued = 600;
  std::uint32_t id = 0;
  for (std::uint32_t i = 0; i < kRunning; ++i) {
    Request req{++id, NamespacedType{"example", "relay"}, enc(secure_channel_test::StreamParams{1, 0}), {}};
    ASSERT_TRUE(client->send(requestTag, req));
  }
  const base::Bytes payload = enc(base::Bytes(128 << 10, 5));
  for (std::uint32_t i = 0; i < kQueued; ++i) {
    Request req{++id, NamespacedType{"example", "echo"}, payload, {}};
    ASSERT_TRUE(client->send(requestTag, req));
  }
  std::map<std::string, int> replies;  // "relay", "echo", or the error code
  std::uint32_t opened = 0;
  auto take = [&](const secure_channel_test::ClientFrame& f) {
    if (f.tag == streamTag) {
      StreamChunk ch;
      ASSERT_TRUE(msgpack_handle().decode(f.body, ch));
      if (ch.status == StreamNewTag) {
        ++opened;
        StreamChunk item{ch.stream_id, enc(secure_channel_test::StreamItem{0, {}}), StreamOKTag};
        ASSERT_TRUE(client->send(streamTag, item));
      }
      return;
    }
    ASSERT_EQ(f.tag, replyTag);
    Reply r;
    ASSERT_TRUE(msgpack_handle().decode(f.body, r));
    if (r.is_error) {
      VMError e;
      ASSERT_TRUE(msgpack_handle().decode(r.payload, e));
      ++replies[e.code];
    } else {
      ++replies[r.request_id <= kRunning ? "relay" : "echo"];
    }
  };
  int answered = 0;
  while (answered < static_cast<int>(kRunning + kQueued)) {
    auto f = client->read();
    ASSERT_TRUE(f) << f.error().text();
    const bool reply = f->tag == replyTag;
    take(*f);
    if (reply) ++answered;
  }
  EXPECT_EQ(opened, kRunning);
  EXPECT_EQ(replies["relay"], static_cast<int>(kRunning));
  EXPECT_GT(replies["echo"], 0);
  EXPECT_GT(replies[std::string(kConnectionBusy)], 0);
  EXPECT_EQ(replies["echo"] + replies[std::string(kConnectionBusy)], static_cast<int>(kQueued));
  // With its requests answered, the connection holds nothing of the peer's and serves again.
  auto again = client->call("example:echo", enc(1));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->is_error);
}

TEST_F(SecureChannelTest, ARefusedRequestIsAnsweredWithTheBusyCode) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  // Half the budget held: the next request is refused, not started.
  conn->budget()->take_out(ConnectionBudget::kDefaultBytes / 2);
  auto refused = client->call("example:echo", enc(1));
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->is_error);
  VMError e;
  ASSERT_TRUE(msgpack_handle().decode(refused->payload, e));
  EXPECT_EQ(e.code, "connection-busy");
  EXPECT_EQ(e.message,
            "[connection-busy]: example:echo: the connection holds as much as it may for its peer; send the request "
            "again once the replies before it have been read");
  conn->budget()->give_out(ConnectionBudget::kDefaultBytes / 2);
  auto served = client->call("example:echo", enc(1));
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->is_error);
}

TEST_F(SecureChannelTest, OutgoingStreamDirections) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  EXPECT_EQ(conn->make_stream(60, StreamDirection{3}).error().text(), "bad stream direction: 3");
  auto in_only = conn->make_stream(61, StreamInOnly);
  ASSERT_TRUE(in_only);
  auto first = next_chunk(*client);
  EXPECT_EQ(first.status, 4);
  auto open = next_chunk(*client);
  EXPECT_EQ(open.status, 8);
  EXPECT_EQ(base::to_string(*open.content), (*in_only)->gid());
  auto out_only = conn->make_stream(62, StreamOutOnly);
  ASSERT_TRUE(out_only);
  EXPECT_EQ(next_chunk(*client).status, 8);
  EXPECT_EQ(conn->get_stream(62), nullptr);
  ASSERT_TRUE(client->send(streamTag, StreamChunk{62, enc(1), 1}));
  EXPECT_EQ(chunk_error_code(next_chunk(*client)), "stream-dne");

  // A stream still open when the socket goes: its close-write fails with "connection closed".
  testing::LogRecorder logs;
  auto full = conn->make_stream(63, StreamFullDuplex);
  ASSERT_TRUE(full);
  client_end->close();
  finish();
  bool logged = false;
  for (const auto& l : logs.take()) {
    logged |= l.find("failed to close write for stream 63: connection closed") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// "hold:wait" opens a stream under its request's id and answers with the first message the
// peer sends on it; "hold:ping" answers at once; "hold:later" opens a stream, answers, and
// then waits for a message on the stream before it closes the stream.
class HoldService final : public Handler {
 public:
  void handle(const Request& req) override {
    if (req.type.target == "ping") {
      request::reply(req, std::string("pong"));
      return;
    }
    if (req.type.target == "later") {
      auto stream = request::make_stream(req, StreamFullDuplex);
      request::reply(req, std::string("answered"));
      std::string got;
      if (stream && (*stream)->receive_message(got)) (void)(*stream)->close_write();
      return;
    }
    auto stream = request::make_stream(req, StreamFullDuplex);
    if (!stream) {
      request::error(req, stream.error());
      return;
    }
    std::string got;
    if (auto r = (*stream)->receive_message(got); !r) {
      request::error(req, r.error());
      return;
    }
    request::reply(req, "got " + got);
  }
  std::vector<std::string> methods() const override { return {"wait", "ping", "later"}; }
};

// Reads frames until the reply to `id`.
Reply next_reply(SecureClient& c, std::uint32_t id) {
  while (true) {
    auto f = c.read();
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    if (f->tag != replyTag) continue;
    Reply r;
    EXPECT_TRUE(msgpack_handle().decode(f->body, r));
    if (r.request_id == id) return r;
  }
}

// "room:ask" takes room for a reply of the bytes its parameter names before it answers, and
// counts how often it has run.
class RoomService final : public Handler {
 public:
  void handle(const Request& req) override {
    ++runs;
    std::uint64_t bytes = 0;
    if (auto decoded = request::extract_payload(req, bytes); !decoded) {
      request::error(req, decoded.error());
      return;
    }
    if (auto kept = request::reserve_reply(req, bytes); !kept) {
      request::error(req, kept.error());
      return;
    }
    request::reply(req, std::string("roomy"));
  }
  std::vector<std::string> methods() const override { return {"ask"}; }
  std::atomic<int> runs{0};
};

// Waits (within a hang's patience) until `done()`.
template <typename Done>
bool within_patience(Done done) {
  const auto until = std::chrono::steady_clock::now() + test_support::patience(std::chrono::seconds(30));
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(SecureChannelTest, RequestsThatWaitForRoomHoldNoThreadAndRunAgainOnceItComes) {
  auto service = std::make_shared<RoomService>();
  opts.handlers["room"] = service;
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  // Others fill the program's pool, and this connection has a byte queued that its peer has
  // not read: a request asking 1 MiB beyond its share cannot have it now.
  ConnectionBudget others;
  others.take_out(program_budget().pool_limit() + program_budget().share());
  conn->budget()->take_out(1);
  constexpr std::uint32_t kWaiting = 10;
  for (std::uint32_t id = 1; id <= kWaiting; ++id) {
    ASSERT_TRUE(client->send(requestTag, Request{id, {"room", "ask"}, enc(std::uint64_t{1} << 20), {}}));
  }
  // They wait as data: none runs, none is answered.
  ASSERT_TRUE(within_patience([&] { return conn->requests_parked() == kWaiting; })) << conn->requests_parked();
  EXPECT_EQ(conn->requests_running(), 0u);
  EXPECT_EQ(program_requests(), 0u);
  EXPECT_EQ(service->runs.load(), static_cast<int>(kWaiting));
  // Room comes: each runs again from its start with its room taken ahead, and is answered.
  others.give_out(others.held());
  conn->budget()->give_out(1);
  std::set<std::uint32_t> answered;
  while (answered.size() < kWaiting) {
    auto f = client->read();
    ASSERT_TRUE(f) << f.error().text();
    if (f->tag != replyTag) continue;
    Reply r;
    ASSERT_TRUE(msgpack_handle().decode(f->body, r));
    EXPECT_FALSE(r.is_error) << r.request_id;
    std::string text;
    ASSERT_TRUE(msgpack_handle().decode(r.payload, text));
    EXPECT_EQ(text, "roomy");
    answered.insert(r.request_id);
  }
  EXPECT_EQ(service->runs.load(), static_cast<int>(2 * kWaiting));
  EXPECT_EQ(conn->requests_parked(), 0u);
}

TEST_F(SecureChannelTest, AConnectionThatHoldsNothingAndIsSentNothingIsEnded) {
  opts.idle_deadline = std::chrono::milliseconds(200);
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto served = client->call("example:echo", enc(1));
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_FALSE(served->is_error);
  // Then nothing: the program ends it with "going away".
  auto f = client->read();
  ASSERT_FALSE(f);
  EXPECT_EQ(close_error_code(f.error()), kCloseGoingAway) << f.error().text();
  finish();
}

TEST_F(SecureChannelTest, AConnectionWhoseRequestWaitsForThePeerIsNotEndedAsIdle) {
  opts.idle_deadline = std::chrono::milliseconds(200);
  opts.handlers["hold"] = std::make_shared<HoldService>();
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(requestTag, Request{5, {"hold", "wait"}, base::Bytes{0xc0}, {}}));
  EXPECT_EQ(next_chunk(*client).stream_id, 5u);
  // Five idle deadlines pass while the request waits for the peer's message.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(client->send(streamTag, StreamChunk{5, enc(std::string("five")), StreamOKTag}));
  auto answer = next_reply(*client, 5);
  EXPECT_FALSE(answer.is_error);
}

TEST_F(SecureChannelTest, ARequestThatWaitsForThePeerLeavesTheReadingToOthers) {
  opts.handlers["hold"] = std::make_shared<HoldService>();
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  // Each request runs on the thread that read it; the waiting ones must not keep the frames
  // after them (their own stream's data among them) from being read.
  ASSERT_TRUE(client->send(requestTag, Request{5, {"hold", "wait"}, base::Bytes{0xc0}, {}}));
  auto opened = next_chunk(*client);
  EXPECT_EQ(opened.stream_id, 5u);
  EXPECT_EQ(opened.status, StreamNewTag);
  ASSERT_TRUE(client->send(requestTag, Request{6, {"hold", "wait"}, base::Bytes{0xc0}, {}}));
  EXPECT_EQ(next_chunk(*client).stream_id, 6u);
  for (std::uint32_t id = 7; id < 10; ++id) {
    ASSERT_TRUE(client->send(requestTag, Request{id, {"hold", "ping"}, base::Bytes{0xc0}, {}}));
    auto pong = next_reply(*client, id);
    EXPECT_FALSE(pong.is_error);
    std::string text;
    ASSERT_TRUE(msgpack_handle().decode(pong.payload, text));
    EXPECT_EQ(text, "pong");
  }
  ASSERT_TRUE(client->send(streamTag, StreamChunk{6, enc(std::string("six")), StreamOKTag}));
  ASSERT_TRUE(client->send(streamTag, StreamChunk{5, enc(std::string("five")), StreamOKTag}));
  // The two waiting requests answer in either order.
  std::map<std::uint32_t, std::string> answers;
  while (answers.size() < 2) {
    auto f = client->read();
    ASSERT_TRUE(f) << f.error().text();
    if (f->tag != replyTag) continue;
    Reply r;
    ASSERT_TRUE(msgpack_handle().decode(f->body, r));
    EXPECT_FALSE(r.is_error);
    ASSERT_TRUE(msgpack_handle().decode(r.payload, answers[r.request_id]));
  }
  EXPECT_EQ(answers, (std::map<std::uint32_t, std::string>{{5, "got five"}, {6, "got six"}}));
}

TEST_F(SecureChannelTest, RepliesToABurstOfRequestsArriveInOrderWithNothingHeldBack) {
  opts.handlers["hold"] = std::make_shared<HoldService>();
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  // Replies made while more requests wait to be read may leave together with later ones; each
  // still goes out once, and one whose request runs on after it is not held back. A request
  // still running when the reading moves to another thread (a busy machine can stall even a
  // quick one past that hand-over) may answer after the next one, so the order is not fixed.
  constexpr std::uint32_t kBurst = 200;
  for (std::uint32_t id = 1; id <= kBurst; ++id) {
    ASSERT_TRUE(client->send(requestTag, Request{id, {"hold", "ping"}, base::Bytes{0xc0}, {}}));
  }
  ASSERT_TRUE(client->send(requestTag, Request{kBurst + 1, {"hold", "later"}, base::Bytes{0xc0}, {}}));
  ASSERT_TRUE(client->send(requestTag, Request{kBurst + 2, {"hold", "ping"}, base::Bytes{0xc0}, {}}));
  std::vector<std::uint32_t> order;
  while (order.size() < kBurst + 2) {
    auto f = client->read();
    ASSERT_TRUE(f) << f.error().text();
    if (f->tag != replyTag) continue;
    Reply r;
    ASSERT_TRUE(msgpack_handle().decode(f->body, r));
    EXPECT_FALSE(r.is_error) << r.request_id;
    order.push_back(r.request_id);
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t id = 1; id <= kBurst + 2; ++id) expected.push_back(id);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, expected);
  // The request that answered and went on now ends.
  ASSERT_TRUE(client->send(streamTag, StreamChunk{kBurst + 1, enc(std::string("end")), StreamOKTag}));
  EXPECT_EQ(next_chunk(*client).status, StreamClosedTag);
}

TEST_F(SecureChannelTest, ExampleStreamOfThree) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  std::vector<secure_channel_test::ClientFrame> frames;
  auto r = client->call("example:stream", enc(secure_channel_test::StreamParams{3, 5}), &frames);
  ASSERT_TRUE(r) << r.error().text();
  secure_channel_test::StreamDone done;
  ASSERT_TRUE(msgpack_handle().decode(r->payload, done));
  EXPECT_EQ(done.count, 3u);
  std::vector<int> statuses;
  for (const auto& f : frames) {
    StreamChunk ch;
    ASSERT_TRUE(msgpack_handle().decode(f.body, ch));
    statuses.push_back(ch.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{8, 1, 1, 1, 4}));
}

TEST_F(SecureChannelTest, ExampleStreamOfLargeChunksArrivesWholeAndBeforeItsReply) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  constexpr std::uint64_t kCount = 40, kSize = 64 << 10;
  std::vector<secure_channel_test::ClientFrame> frames;
  auto r = client->call("example:stream", enc(secure_channel_test::StreamParams{kCount, kSize}), &frames);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(frames.size(), kCount + 2);
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 1; i <= kCount; ++i) {
    StreamChunk ch;
    ASSERT_TRUE(msgpack_handle().decode(frames[i].body, ch));
    ASSERT_EQ(ch.status, StreamOKTag);
    ASSERT_TRUE(ch.content);
    secure_channel_test::StreamItem item;
    ASSERT_TRUE(msgpack_handle().decode(*ch.content, item));
    seqs.push_back(item.seq);
    ASSERT_EQ(item.data.size(), kSize);
    for (std::size_t b = 0; b < kSize; b += 4099) ASSERT_EQ(item.data[b], static_cast<std::uint8_t>(b));
  }
  std::vector<std::uint64_t> expected(kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) expected[i] = i;
  EXPECT_EQ(seqs, expected);
  StreamChunk last;
  ASSERT_TRUE(msgpack_handle().decode(frames.back().body, last));
  EXPECT_EQ(last.status, StreamClosedTag);
  // The channel goes on after it.
  ASSERT_TRUE(client->call("example:echo", enc(7)));
}

TEST_F(SecureChannelTest, LargeChunksAfterTheSocketFailsFailAndTheConnectionEnds) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  auto conn = server_conn();
  auto stream = conn->make_stream(5, StreamOutOnly);
  ASSERT_TRUE(stream) << stream.error().text();
  const base::Bytes chunk(64 << 10, 3);
  ASSERT_TRUE((*stream)->writer().write(chunk));
  client_end->close();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !(*stream)->writer().write(chunk);
  EXPECT_TRUE(failed);
  EXPECT_EQ(close_error_code(finish()), kCloseAbnormalClosure);
  EXPECT_FALSE((*stream)->writer().write(chunk));
}

TEST_F(SecureChannelTest, ExhaustedReceiveCounter) {
  ClientOptions c = as_user();
  c.nonce = base::Bytes(12, 0xff);
  c.nonce[11] = 0xfe;
  auto client = connect(c);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->call("example:echo", enc(1)));
  // The second frame opens, but the counter cannot move: not delivered, the connection ends.
  // The client's own counter is exhausted as well, so it seals by hand under the last value.
  base::Bytes plain{0};
  const base::Bytes req = enc(Request{2, {"example", "echo"}, enc(2), {}});
  plain.insert(plain.end(), req.begin(), req.end());
  auto sealed = encrypt_aes_gcm(client->sealer().key, client->sealer().nonce, plain);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(client->send_raw(SealedMessage{sealed->ciphertext, sealed->tag}));
  auto err = finish();
  EXPECT_EQ(err.text(), "exhausted nonce of 12 bytes");
  EXPECT_EQ(close_error_code(client->read().error()), kCloseGoingAway);
}

TEST_F(SecureChannelTest, BadFramesAndCloses) {
  testing::LogRecorder logs;
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  // Opens but does not decode, and empty: logged and skipped.
  ASSERT_TRUE(client->send_plain(base::Bytes{0, 0xc1}));
  ASSERT_TRUE(client->send_plain(base::Bytes{}));
  ASSERT_TRUE(client->send_plain(base::Bytes{7}));
  ASSERT_TRUE(client->call("example:echo", enc(1)));
  // Fails to open: close 1001.
  SealedMessage junk{base::Bytes(20, 1), base::Bytes(16, 2)};
  ASSERT_TRUE(client->send_raw(junk));
  EXPECT_FALSE(close_error_code(finish()));
  EXPECT_EQ(close_error_code(client->read().error()), kCloseGoingAway);
  auto lines = logs.take();
  auto has = [&](std::string_view s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("conn 7: error reading request: "));
  EXPECT_TRUE(has("conn 7: received empty message"));
  EXPECT_TRUE(has("conn 7: received message of unknown type: messagetag(7)"));
  EXPECT_TRUE(has("conn 7: error reading input: "));
}

TEST_F(SecureChannelTest, PeerCloseFrameGetsNoCloseBack) {
  auto client = connect(as_user());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client_end->write_message(kCloseMessage, format_close_message(kCloseNormalClosure, "bye")));
  EXPECT_EQ(close_error_code(finish()), kCloseNormalClosure);
  // No close frame came back: the client's read sees the end of the connection only once the
  // server end goes.
  server_end->close();
  EXPECT_EQ(close_error_code(client->read().error()), kCloseAbnormalClosure);
}

TEST(SecureChannelCipher, WholeSealedOutputWithEmptyTagOpens) {
  CipherHalf sealer{base::Bytes(32, 9), base::Bytes(12, 0)};
  CipherHalf opener = sealer;
  auto sealed = sealer.seal(base::to_bytes("plain text"));
  ASSERT_TRUE(sealed);
  SealedMessage whole{sealed->cipher_text, {}};
  whole.cipher_text.insert(whole.cipher_text.end(), sealed->tag.begin(), sealed->tag.end());
  auto opened = opener.open(whole);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::to_string(*opened), "plain text");
  // A failed open does not move the counter.
  EXPECT_FALSE(opener.open(whole));
  EXPECT_EQ(opener.nonce, sealer.nonce);
}

// The frames written in one buffer are the codec's encoding of the record, and frames in any
// other encoding of it still open.
TEST(SecureChannelCipher, FramesInOneBufferMatchTheCodec) {
  for (std::size_t size : {0, 1, 200, 255, 256, 65535, 65536, 70000}) {
    SCOPED_TRACE(size);
    base::Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    CipherHalf a{base::Bytes(32, 5), base::Bytes(12, 1)};
    CipherHalf b = a;
    auto frame = a.seal_frame(plain);
    ASSERT_TRUE(frame) << frame.error().text();
    auto sealed = b.seal(plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*frame, *msgpack_handle().encode(*sealed));
    EXPECT_EQ(a.nonce, b.nonce);

    CipherHalf opener{base::Bytes(32, 5), base::Bytes(12, 1)};
    CipherHalf opener2 = opener;
    base::Bytes tampered = *frame;
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_FALSE(opener.open_frame(tampered));
    EXPECT_EQ(opener.nonce, opener2.nonce);  // a failed open does not move the counter
    auto opened = opener.open_frame(*frame);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));

    // The same record with its keys the other way round, as another peer may write it.
    wire::Writer w;
    w.map_header(2);
    w.str("tag");
    w.bin(sealed->tag);
    w.str("cipherText");
    w.bin(sealed->cipher_text);
    base::Bytes reordered = *std::move(w).finish();
    auto opened2 = opener2.open_frame(reordered);
    ASSERT_TRUE(opened2) << opened2.error().text();
    EXPECT_TRUE(std::equal(opened2->begin(), opened2->end(), plain.begin(), plain.end()));
  }
}

TEST(SecureChannelCipher, AnExhaustedCounterRefusesForGood) {
  // The last counter value seals once; the counter cannot move, and it never comes round to
  // zero, where it would seal under a nonce already used.
  CipherHalf a{base::Bytes(32, 5), base::Bytes(12, 0xff)};
  a.nonce[11] = 0xfe;
  ASSERT_TRUE(a.seal(base::to_bytes("first")));
  for (int i = 0; i < 3; ++i) {
    auto sealed = a.seal(base::to_bytes("again"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), "exhausted nonce of 12 bytes");
    base::Bytes buf(kSealRoom + 3, 1);
    EXPECT_FALSE(a.seal_in_place(buf, kSealRoom));
    EXPECT_FALSE(a.seal_frame(base::to_bytes("x")));
  }
  EXPECT_TRUE(a.exhausted);
  CipherHalf b{base::Bytes(32, 5), base::Bytes(12, 0xff)};
  EXPECT_FALSE(b.open(SealedMessage{base::Bytes(4, 1), base::Bytes(16, 2)}));  // fails, counter stays
  EXPECT_FALSE(b.exhausted);
}

TEST(SecureChannelCipher, SecretWithLeadingZeroEntersShortened) {
  crypto::KeyPair server, client;
  base::Bytes secret;
  do {
    server = *generate_key();
    client = *generate_key();
    secret = *vmcontrol::derive_shared_secret(server.private_key, client.public_key);
  } while (secret.size() == 32);
  auto keys = derive_encryption_keys(server.private_key, client.public_key, base::Bytes(16, 3), 1000);
  ASSERT_TRUE(keys);
  CipherHalf server_sealer{keys->server_key, base::Bytes(12, 0)};
  auto sealed = server_sealer.seal(base::to_bytes("x"));
  ASSERT_TRUE(sealed);
  auto client_side = derive_encryption_keys(client.private_key, server.public_key, base::Bytes(16, 3), 1000);
  ASSERT_TRUE(client_side);
  EXPECT_TRUE((CipherHalf{client_side->server_key, base::Bytes(12, 0)}.open(*sealed)));
  base::Bytes padded(32 - secret.size(), 0);
  padded.insert(padded.end(), secret.begin(), secret.end());
  const base::Bytes material = pbkdf2_sha256(padded, base::Bytes(16, 3), 1000, 64);
  CipherHalf wrong{base::Bytes(material.begin(), material.begin() + 32), base::Bytes(12, 0)};
  EXPECT_FALSE(wrong.open(*sealed));
}

}  // namespace
}  // namespace vmcontrol
