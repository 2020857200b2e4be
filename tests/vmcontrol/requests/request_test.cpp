/*
 * Covers the path of a request from its arrival on an in-memory connection, through namespace
 * lookup and permission and payload checks, to the reply or stream chunks that leave. Small
 * handlers provide actions that succeed, fail, throw or stream, and the connection keeps what was
 * sent so the tests can inspect both decoded values and raw bytes. Requests are handled as tasks,
 * so a test waits for the connection to go idle before it reads results. The last tests use the
 * task group directly and check its limit on threads and its rule for running work on the caller's
 * thread.
 */
#include "vmcontrol/requests/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/hex.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/memory_connection.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/msgpack.h"

namespace vmcontrol {
namespace {

using testing::LogRecorder;
using testing::MemoryConnection;

std::string hex(const base::Bytes& b) { return base::to_hex(b); }

// This one field list also serves the wire format, since encoded() hands the struct straight to
// wire::encode.
struct ListDirParams {
  std::string path;
  static constexpr auto json_fields() { return base::Fields{base::json::field("path", &ListDirParams::path)}; }
};

// A small "fs" service: list_dir takes parameters, create needs two bits, ping needs none and
// answers nothing, error_nil answers the error of no error, boom throws.
class ExampleHandler : public Handler {
 public:
  // Counts the actions that really ran, which tells a refused request from one that was carried
  // out. It is atomic because the test and the request tasks may be on different threads.
  std::atomic<int> actions{0};

  void handle(const Request& req) override {
    const std::string& t = req.type.target;
    if (t == "list_dir") {
      ListDirParams params;
      // The action reads params by reference, so it must not run before the payload has been
      // decoded into it. The permission comes first: a caller without PermFiles is refused even if
      // the payload is malformed.
      request::extract_and_proceed(req, params, PermFiles, [&]() -> base::Result<std::vector<std::string>> {
        ++actions;
        return std::vector<std::string>{"entry of " + params.path};
      });
    } else if (t == "create") {
      ListDirParams params;
      // Both bits of the mask are needed. A caller holding one of them is refused, and the message
      // names just the missing one.
      request::extract_and_proceed(req, params, PermFiles | PermUploadFiles, [&]() -> base::Result<void> {
        ++actions;
        return {};
      });
    } else if (t == "ping") {
      request::check_perms_and_proceed(req, PermNone, [&]() -> base::Result<void> {
        ++actions;
        return {};
      });
    } else if (t == "fail") {
      // The count goes up before the failure is returned, so a failing action still counts as run.
      // The coded error becomes the code and message of the error reply.
      request::check_perms_and_proceed(req, PermNone, [&]() -> base::Result<int> {
        ++actions;
        return base::fail(coded_error("drive-dne", "no such drive"));
      });
    } else if (t == "error_nil") {
      // The cast gives the null pointer a definite type, so the call picks the overload that takes
      // a pointer to an error. The reply is still marked as an error, but its payload is nil.
      request::error(req, static_cast<const base::Error*>(nullptr));
    } else if (t == "boom") {
      // The exception leaves handle() without a reply having been sent. Whoever called the handler
      // must catch it and answer with panic-on-request.
      throw std::runtime_error("boom");
    } else {
      request::error(req, bad_request_type(req.type));
    }
  }
  std::vector<std::string> methods() const override { return {"list_dir", "create", "ping", "fail", "error_nil", "boom"}; }
};

// The type text joins namespace and target with a colon: "fs:list_dir" goes to the handler added
// as "fs", which sees the target "list_dir". No connection is set here, so a test that skips
// receive() must set one itself if the call under test needs it.
Request make_request(std::uint32_t id, std::string type, base::Bytes payload) {
  Request req;
  req.id = id;
  EXPECT_TRUE(req.type.unmarshal_text(type));
  req.payload = std::move(payload);
  return req;
}

base::Bytes encoded(const ListDirParams& p) { return *wire::encode(p); }

// One row of the table: the permissions held, the request sent and the single reply expected. An
// error row fills code and message, while a success row fills payload_hex, because the two kinds
// of reply are compared differently.
struct RequestCase {
  const char* name;
  Permission held;
  const char* type;
  base::Bytes payload;
  bool is_error;
  std::string code;     // error replies
  std::string message;  // error replies: the VMError's message
  std::string payload_hex;  // success replies
  int actions;
};

class RequestPattern : public ::testing::TestWithParam<RequestCase> {};

// Each row gets a handler and a connection of its own, so the action count and the sent messages
// belong to that one request.
TEST_P(RequestPattern, AnswersOnceAsThePatternSays) {
  const RequestCase& c = GetParam();
  auto handler = std::make_shared<ExampleHandler>();
  auto conn = MemoryConnection::create(MemoryConnection::user_with(c.held));
  conn->add_handler("fs", handler);
  conn->receive(make_request(5, c.type, c.payload));
  // Without this wait the request could still be running, and both the sent list and the action
  // count might be read too early.
  conn->wait_idle();

  auto sent = conn->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& s = sent[0];
  ASSERT_FALSE(s.is_chunk);
  EXPECT_EQ(s.reply.request_id, 5u);
  EXPECT_EQ(s.reply.is_error, c.is_error);
  EXPECT_EQ(handler->actions.load(), c.actions);
  // The connection slot: an empty map on success, nil on an error reply.
  const std::string wire = hex(s.bytes);
  const std::string conn_entry = "a4436f6e6e";
  // Two hex digits make one byte, so the substring is the key plus the one-byte value after it.
  // Taking it from the end also requires this slot to be the last entry of the message.
  EXPECT_EQ(wire.substr(wire.size() - conn_entry.size() - 2), conn_entry + (c.is_error ? "c0" : "80"));
  EXPECT_EQ(s.reply_had_conn, !c.is_error);
  if (!c.is_error) {
    EXPECT_EQ(hex(s.reply.payload), c.payload_hex);
    return;
  }
  VMError rec;
  // This also has to work for a nil payload, which decodes to a VMError with empty code and
  // message. That is what the row ErrorOfNoErrorIsNil expects.
  ASSERT_TRUE(wire::decode(s.reply.payload, rec));
  EXPECT_EQ(rec.code, c.code);
  if (c.code == "panic-on-request") {
    // Only the start is compared, because the stack trace that follows differs between builds and
    // runs.
    EXPECT_TRUE(rec.message.starts_with(c.message)) << rec.message;
  } else {
    EXPECT_EQ(rec.message, c.message);
  }
}

// These constants must stay above the table. Objects at namespace scope are initialised from top
// to bottom within a source file, and the rows copy them.
const base::Bytes kEmpty;
// MessagePack never assigns the byte 0xc1, so it cannot begin a valid value. This differs from the
// empty payload, which has no value at all.
const base::Bytes kMalformed{0xc1};
const base::Bytes kNil{0xc0};

// The rows pin the order of the checks as well as the answers: a missing permission beats a
// malformed payload, and the action count stays 0 whenever a check refuses. A lone nil is accepted
// as a payload and leaves path empty, so list_dir answers one entry, "entry of " with nothing
// after it. With the path "a" the same entry ends in "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPattern,
    ::testing::Values(
        RequestCase{"MissingBitEmptyPayload", PermNone, "fs:list_dir", kEmpty, true, "permission-denied",
             "[permission-denied]: fs:list_dir: missing permission: {PermFiles}", "", 0},
        RequestCase{"MissingBitMalformedPayload", PermUploadFiles, "fs:list_dir", kMalformed, true, "permission-denied",
             "[permission-denied]: fs:list_dir: missing permission: {PermFiles}", "", 0},
        RequestCase{"MissingTwoBits", PermDrives, "fs:create", encoded({"x"}), true, "permission-denied",
             "[permission-denied]: fs:create: missing permissions: {PermFiles,PermUploadFiles}", "", 0},
        RequestCase{"MissingOneOfTwo", PermFiles, "fs:create", encoded({"x"}), true, "permission-denied",
             "[permission-denied]: fs:create: missing permission: {PermUploadFiles}", "", 0},
        RequestCase{"MaskZeroPasses", PermNone, "fs:ping", kEmpty, false, "", "", "c0", 1},
        RequestCase{"EmptyPayloadIsBad", PermFiles, "fs:list_dir", kEmpty, true, "bad-payload",
             "[bad-payload]: fs:list_dir: invalid payload", "", 0},
        RequestCase{"MalformedPayloadIsBad", PermFiles, "fs:list_dir", kMalformed, true, "bad-payload",
             "[bad-payload]: fs:list_dir: invalid payload", "", 0},
        RequestCase{"LoneNilIsZeroValues", PermFiles, "fs:list_dir", kNil, false, "", "", "91a9656e747279206f6620", 1},
        RequestCase{"ValueReplied", PermAll, "fs:list_dir", encoded({"a"}), false, "", "", "91aa656e747279206f662061", 1},
        RequestCase{"NoValueIsNil", PermFiles | PermUploadFiles, "fs:create", encoded({"x"}), false, "", "", "c0", 1},
        RequestCase{"ActionError", PermNone, "fs:fail", kEmpty, true, "drive-dne", "[drive-dne]: no such drive", "", 1},
        RequestCase{"ErrorOfNoErrorIsNil", PermNone, "fs:error_nil", kEmpty, true, "", "", "", 0},
        RequestCase{"ThrowIsPanicOnRequest", PermNone, "fs:boom", kEmpty, true, "panic-on-request",
             "[panic-on-request]: panicked while processing request with reason boom.\nStack trace: ", "", 0},
        RequestCase{"UnknownTarget", PermAll, "fs:nope", kEmpty, true, "unhandled-request-type",
             "[unhandled-request-type]: unhandled request type: fs:nope", "", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RequestError, ErrorOfNoErrorSendsNil) {
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermNone));
  auto handler = std::make_shared<ExampleHandler>();
  conn->add_handler("fs", handler);
  conn->receive(make_request(9, "fs:error_nil", {}));
  conn->wait_idle();
  auto replies = conn->replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].is_error);
  // The raw byte is compared here because decoding into a VMError cannot tell nil from a record
  // whose fields are empty.
  EXPECT_EQ(hex(replies[0].payload), "c0");
}

TEST(Dispatch, UnknownNamespaceIsServiceUnavailable) {
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
  // The handler knows list_dir but is added under another namespace. The lookup goes by namespace
  // first, so the target is never looked at and the error names "fs".
  conn->add_handler("drives", std::make_shared<ExampleHandler>());
  conn->receive(make_request(3, "fs:list_dir", encoded({"x"})));
  conn->wait_idle();
  auto replies = conn->replies();
  ASSERT_EQ(replies.size(), 1u);
  VMError rec;
  ASSERT_TRUE(wire::decode(replies[0].payload, rec));
  EXPECT_EQ(rec.code, "service-unavailable");
  EXPECT_EQ(rec.message, "[service-unavailable]: unavailable service: fs");
}

TEST(Dispatch, PanicIsLoggedWithItsStackAndTheConnectionKeepsServing) {
  // The recorder is created before the connection so that it is in place for whatever the request
  // logs.
  LogRecorder logs;
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
  conn->add_handler("fs", std::make_shared<ExampleHandler>());
  conn->receive(make_request(1, "fs:boom", {}));
  conn->wait_idle();
  conn->receive(make_request(2, "fs:ping", {}));
  // Waiting after each request fixes the order of the replies: replies[0] belongs to the request
  // that threw and replies[1] to the ping after it.
  conn->wait_idle();
  auto replies = conn->replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].is_error);
  EXPECT_FALSE(replies[1].is_error);
  bool found = false;
  for (const auto& line : logs.take()) {
    if (line.starts_with("Error: panic while handle request.\nreason: boom.\nstacktrace:\n")) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(Dispatch, NonStandardExceptionIsUnknownException) {
  class Thrower : public Handler {
   public:
    // An int is not a std::exception and has no what() to quote, so the reason in the reply falls
    // back to "unknown exception".
    void handle(const Request&) override { throw 42; }
    std::vector<std::string> methods() const override { return {}; }
  };
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
  conn->add_handler("fs", std::make_shared<Thrower>());
  conn->receive(make_request(1, "fs:x", {}));
  conn->wait_idle();
  auto replies = conn->replies();
  ASSERT_EQ(replies.size(), 1u);
  VMError rec;
  ASSERT_TRUE(wire::decode(replies[0].payload, rec));
  EXPECT_TRUE(rec.message.starts_with("[panic-on-request]: panicked while processing request with reason unknown "
                                      "exception.\nStack trace: "))
      << rec.message;
}

TEST(RequestReply, SendFailuresAreLoggedWithUserAndRequest) {
  LogRecorder logs;
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
  conn->add_handler("fs", std::make_shared<ExampleHandler>());
  // Set before the requests arrive, so both sends fail. The ping takes the path of an ordinary
  // reply and the unknown target that of an error reply, and each path logs a text of its own.
  conn->fail_sends(base::Error("pipe broke"));
  conn->receive(make_request(11, "fs:ping", {}));
  conn->receive(make_request(12, "fs:nope", {}));
  conn->wait_idle();
  EXPECT_TRUE(conn->sent().empty());
  auto lines = logs.take();
  // The lines are searched for rather than indexed, because both requests may be under way at once
  // and their log order is not fixed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: [u1] send for reply to message 11 failed: pipe broke"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: [u1] send for error reply to message 12 failed: pipe broke"),
            lines.end());
}

TEST(RequestReply, UnencodableValueIsLoggedAndNotAnswered) {
  struct Unencodable {
    // The failure is reported through the writer, not thrown, so reply() has to notice it after
    // encoding and before sending.
    void msgpack_write(wire::Writer& w) const { w.fail(base::Error("cannot write this")); }
  };
  LogRecorder logs;
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
  Request req = make_request(4, "fs:x", {});
  // This request does not come in through receive(), so its connection is set by hand. The call
  // runs on this thread, and no wait is needed before the checks.
  req.conn.conn = conn;
  request::reply(req, Unencodable{});
  // When encoding fails, nothing is sent in place of the reply, not even an error. The log line is
  // the only trace.
  EXPECT_TRUE(conn->sent().empty());
  auto lines = logs.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error: [u1] failed to encode payload for reply to message 4: cannot write this"),
            lines.end());
}

TEST(RequestLog, SuccessAndFailureLines) {
  LogRecorder logs;
  Request req = make_request(1, "fs:list_dir", {});
  // Logging needs the type of the request but no connection, and none is set here.
  request::log(req, "Listed");
  request::log(req, "Listing", base::Error("Disk gone"));
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  // The first letter of the message is put in lower case to follow the prefix: "Listed" becomes
  // "listed". On failure the error text is treated the same way, so "Disk gone" becomes "disk
  // gone" on its own indented line.
  EXPECT_EQ(lines[0], "Info: [success] fs:list_dir: listed");
  EXPECT_EQ(lines[1], "Error: [failure] fs:list_dir: listing\n\tdisk gone");
}

TEST(RequestOps, SessionClientAndStreamComeFromTheConnection) {
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermAll));
  Request req = make_request(21, "fs:x", {});
  req.conn.conn = conn;
  EXPECT_EQ(request::session(req), conn->get_session());
  EXPECT_EQ(request::varnic_client(req), nullptr);
  auto stream = request::make_stream(req, StreamOutOnly);
  ASSERT_TRUE(stream);
  // The stream takes the id of the request that opened it. That is how a chunk is matched to its
  // request, and it means request ids must differ among open streams.
  EXPECT_EQ((*stream)->id(), 21u);
  conn->close();
}

// A service that streams three numbered messages on a stream of its own, then replies.
class StreamingHandler : public Handler {
 public:
  struct Message {
    std::uint32_t request = 0;
    std::uint32_t seq = 0;
    static constexpr auto json_fields() {
      return base::Fields{base::json::field("r", &Message::request), base::json::field("n", &Message::seq)};
    }
  };
  void handle(const Request& req) override {
    // The stream is opened inside the action, so a caller without PermFiles gets an error reply
    // and no stream. If a later step fails, its error is returned and becomes the reply.
    request::check_perms_and_proceed(req, PermFiles, [&]() -> base::Result<std::uint32_t> {
      auto stream = request::make_stream(req, StreamOutOnly);
      if (!stream) return base::fail(stream.error());
      for (std::uint32_t n = 0; n < 3; ++n) {
        if (auto sent = (*stream)->write_message(Message{req.id, n}); !sent) return base::fail(sent.error());
      }
      // The write side is closed before the action returns, so the closing chunk is sent ahead of
      // the reply.
      if (auto closed = (*stream)->close_write(); !closed) return base::fail(closed.error());
      return req.id;
    });
  }
  std::vector<std::string> methods() const override { return {"stream"}; }
};

TEST(Dispatch, ManyRequestsAtOnceEachReplyAndChunkArrivesOnceInOrderPerStream) {
  constexpr std::uint32_t kRequests = 64;
  auto conn = MemoryConnection::create(MemoryConnection::user_with(PermFiles));
  conn->add_handler("fs", std::make_shared<StreamingHandler>());
  // The requests are handed over without waiting in between, so many can run at once and their
  // chunks may interleave.
  for (std::uint32_t id = 1; id <= kRequests; ++id) conn->receive(make_request(id, "fs:stream", {}));
  ASSERT_TRUE(conn->wait_for_replies(kRequests));
  conn->wait_idle();

  std::map<std::uint32_t, int> replies;
  for (const auto& r : conn->replies()) {
    ASSERT_FALSE(r.is_error);
    std::uint32_t value = 0;
    ASSERT_TRUE(wire::decode(r.payload, value));
    // The handler answers with the request's own id, so a reply delivered under another request's
    // id would show here.
    EXPECT_EQ(value, r.request_id);
    ++replies[r.request_id];
  }
  // 64 different ids with a count of 1 each mean that no reply was lost or sent twice.
  ASSERT_EQ(replies.size(), kRequests);
  for (const auto& [id, n] : replies) EXPECT_EQ(n, 1) << id;

  // Per stream: the open chunk with the stream's UUID, three messages in order, the close.
  std::map<std::uint32_t, std::vector<StreamChunk>> per_stream;
  // Appending keeps the order of arrival within a stream. The order between streams is left open,
  // since nothing promises it.
  for (const auto& c : conn->chunks()) per_stream[c.stream_id].push_back(c);
  ASSERT_EQ(per_stream.size(), kRequests);
  for (const auto& [id, chunks] : per_stream) {
    // One opening chunk, three messages and one closing chunk make five.
    ASSERT_EQ(chunks.size(), 5u) << id;
    EXPECT_EQ(chunks[0].status, StreamNewTag);
    ASSERT_TRUE(chunks[0].content);
    EXPECT_EQ(chunks[0].content->size(), 36u);
    for (std::uint32_t n = 0; n < 3; ++n) {
      EXPECT_EQ(chunks[n + 1].status, StreamOKTag);
      StreamingHandler::Message m;
      ASSERT_TRUE(wire::decode(*chunks[n + 1].content, m));
      EXPECT_EQ(m.request, id);
      EXPECT_EQ(m.seq, n);
    }
    EXPECT_EQ(chunks[4].status, StreamClosedTag);
    EXPECT_FALSE(chunks[4].content);
  }
  conn->close();
}

// The number of threads of this process.
std::size_t thread_count() {
  // Linux lists the thread count of the process in this file. If the file cannot be opened, the
  // loop ends at once and the result is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" is 8 characters long, and std::stoull skips the white space between it and the
    // number.
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

TEST(RequestTasks, AtMostTheLimitRunAndTheRestWait) {
  constexpr int kTasks = 400;
  constexpr std::size_t kLimit = 64;
  base::TaskGroup tasks(kLimit, kRequestThreadLinger);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int now = 0, most = 0, started = 0;
  // Taken before any task starts, so that threads already in the process are not charged to the
  // group.
  const std::size_t before = thread_count();
  for (int i = 0; i < kTasks; ++i) {
    start_request_task(
        tasks,
        [&] {
          // The counters are shared by all the tasks and are changed only under this lock. The
          // wait below gives the lock up, which lets the other tasks get in and be counted.
          std::unique_lock lock(mu);
          ++started;
          // now is the number of tasks inside at this moment, and most keeps its highest value.
          most = std::max(most, ++now);
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          --now;
        });
  }
  {
    std::unique_lock lock(mu);
    // None of the running tasks can finish before release is set, so started stops at 64 while the
    // other 336 wait for a place.
    cv.wait(lock, [&] { return started == static_cast<int>(kLimit); });
  }
  EXPECT_LE(thread_count(), before + kLimit);
  // running() counts the waiting tasks too, hence 400 and not 64.
  EXPECT_EQ(tasks.running(), static_cast<std::size_t>(kTasks));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The tasks hold references to locals of this test, so they must all have ended before it
  // returns. After this the counters can also be read without the lock.
  tasks.wait_idle();
  EXPECT_EQ(started, kTasks);
  EXPECT_EQ(most, static_cast<int>(kLimit));
}

TEST(RequestTasks, RunHereTakesAPlaceAndLeavesTheWaitingToAThreadOfTheirOwn) {
  base::TaskGroup tasks(2, kRequestThreadLinger);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  // Keeps its place until release is set. It signals after counting itself, although this test
  // does not wait for that signal.
  auto held = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on, waited_on;
  bool refused = false;
  // One task on a thread and one here fill the two places: a third one waits, and so does the
  // next run_here().
  start_request_task(tasks, held);
  ASSERT_TRUE(tasks.run_here([&] {
    ran_on = std::this_thread::get_id();
    // Queued from inside the body of run_here(), while both places are taken. It therefore cannot
    // start before this body returns or the held task is released.
    start_request_task(tasks, [&] {
      waited_on = std::this_thread::get_id();
      std::lock_guard lock(mu);
      ++started;
    });
    // The held task, this body and the waiting task make three, although only two places exist.
    EXPECT_EQ(tasks.running(), 3u);
    // With no place free, run_here() returns false at once and does not run the function. Waiting
    // for a place here would block the very thread that holds one.
    refused = !tasks.run_here([] {});
  }));
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(refused);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  tasks.wait_idle();
  // The held task and the queued one add to started, while the body given to run_here() does not.
  EXPECT_EQ(started, 2);
  // Once its own body is done, run_here() returns to the caller instead of working off the queue,
  // so the queued task must have run on another thread.
  EXPECT_NE(waited_on, caller);
  // A default id stands for no thread, so this shows that the queued task really set the variable.
  EXPECT_NE(waited_on, std::thread::id{});
  // With places free it runs here.
  bool ran = false;
  EXPECT_TRUE(tasks.run_here([&] { ran = std::this_thread::get_id() == caller; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace vmcontrol
