// The window-event connection against the headless shell: the page's "webview:request"
// events in, "webview:reply" events out, with the independent MessagePack peer reading them.
#include "vmserver/webview/webview_connection.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/json.h"
#include "vmcontrol/node_peer.h"
#include "shell/headless_desktop.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"

namespace {

using vmcontrol::Reply;
using vmcontrol::Request;
using vmcontrol::StreamChunk;

// Answers with its method name.
class NameHandler : public vmcontrol::Handler {
 public:
  // The target is what follows the first colon, so "x:a:b" is answered with "a:b". Requests arrive
  // here although methods() lists nothing, which lets tests use whatever method name suits them.
  void handle(const Request& req) override { vmcontrol::request::reply(req, req.type.target); }
  std::vector<std::string> methods() const override { return {}; }
};

// Never replies itself, so an error reply to one of its requests has to come from the code that
// called it.
class ThrowingHandler : public vmcontrol::Handler {
 public:
  void handle(const Request&) override { throw std::runtime_error("boom"); }
  std::vector<std::string> methods() const override { return {}; }
};

// An emitted event with its JSON opened but its payload still base64 text. Protocol 1 marks a
// reply and 2 a stream chunk; 0 stays when the key is absent.
struct Envelope {
  std::string payload;
  int protocol = 0;
};

class WebviewConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = shell::HeadlessDesktop::create({});
    ASSERT_TRUE(d.has_value()) << d.error().text();
    desktop_ = std::move(*d);
    auto handlers = std::make_shared<vmcontrol::HandlerMap>();
    (*handlers)["x"] = std::make_shared<NameHandler>();
    (*handlers)["boom"] = std::make_shared<ThrowingHandler>();
    auto session = std::make_shared<vmcontrol::Session>();
    session->id = "me";
    session->user = std::make_shared<vmcontrol::UserInfo>();
    session->user->id = "owner";
    // Lines arrive from the threads that deliver events while the test reads them, hence the lock
    // here and in lines().
    conn_ = vmserver::WebviewConnection::create(handlers, session, nullptr, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    cancel_ = conn_->serve(*desktop_);
  }
  // Also runs when SetUp stopped early, in which case there is no canceller to call.
  void TearDown() override {
    if (cancel_) cancel_();
  }

  // The defaults give a well-formed event. The other parameters let a case change one thing at a
  // time: the base64 form or the spelling of a key.
  static std::string request_event(std::uint32_t id, const std::string& type, base::Base64 encoding = base::Base64::standard,
                                    const std::string& payload_key = "payload", const std::string& protocol_key = "protocol") {
    // The request record as the page's code writes it: {"id", "type", "payload"}.
    vmcontrol::wire::AnyMap record{{"id", vmcontrol::wire::Any(std::uint64_t{id})},
                                   {"type", vmcontrol::wire::Any(type)},
                                   {"payload", vmcontrol::wire::Any(base::Bytes{0xc0})}};
    vmcontrol::wire::Writer w;
    w.map_header(3);
    // Keys are written one by one, so the bytes have this order whatever order the map keeps. The
    // count in the header must match the number of keys in this list.
    for (const char* key : {"id", "type", "payload"}) {
      w.str(key);
      w.any(record.at(key));
    }
    auto bytes = std::move(w).finish().value();
    return "{\"" + payload_key + "\":\"" + base::base64_encode(bytes, encoding) + "\",\"" + protocol_key + "\":1}";
  }

  // Waits until `n` events have gone to the page; the limit only turns a hang into a failure.
  std::vector<Envelope> wait_for_events(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // This is the whole history since the desktop was made, so `n` is a running total and not a
      // number of new events. The result may hold more than `n`.
      auto events = desktop_->emitted_events();
      if (events.size() >= n) {
        std::vector<Envelope> out;
        for (const auto& e : events) {
          EXPECT_EQ(e.name, "webview:reply");
          auto v = base::json::parse(e.data_json);
          EXPECT_TRUE(v.has_value() && v->is_object()) << e.data_json;
          Envelope env;
          if (v && v->find("payload")) env.payload = v->find("payload")->as_string();
          if (v && v->find("protocol")) env.protocol = static_cast<int>(v->find("protocol")->as_double());
          out.push_back(env);
        }
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The empty result means callers have to assert the size before they index into it.
    ADD_FAILURE() << "timed out waiting for " << n << " events";
    return {};
  }

  static Reply reply_of(const Envelope& e) {
    // Outgoing payloads are read as unpadded base64, while request_event sends padded text by
    // default. The two directions differ.
    auto bytes = base::base64_decode(e.payload, base::Base64::raw_standard);
    EXPECT_TRUE(bytes.has_value()) << e.payload;
    Reply r;
    EXPECT_TRUE(vmcontrol::msgpack_handle().decode(bytes.value_or(base::Bytes{}), r).has_value());
    return r;
  }
  static StreamChunk chunk_of(const Envelope& e) {
    auto bytes = base::base64_decode(e.payload, base::Base64::raw_standard);
    StreamChunk c;
    EXPECT_TRUE(vmcontrol::msgpack_handle().decode(bytes.value_or(base::Bytes{}), c).has_value());
    return c;
  }
  static std::string text_of(const Reply& r) {
    std::string s;
    EXPECT_TRUE(r.extract_payload(s).has_value());
    return s;
  }

  // Returns a copy, so a test can look through it while more lines are being added.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::unique_ptr<shell::HeadlessDesktop> desktop_;
  std::shared_ptr<vmserver::WebviewConnection> conn_;
  // Reset to null by a test that cancels for itself, so TearDown does not call it a second time.
  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(WebviewConnectionTest, MalformedEventsAreDroppedWithOneLineAndServingGoesOn) {
  // Each case, then one good request that must still be answered.
  struct Case {
    std::string data;
    std::string line;  // the printed line's start; "" for none
    bool served;
  };
  // "x:abcd" makes a record whose length is no multiple of 3, so its unpadded form is refused.
  const std::string unpadded = request_event(1, "x:abcd", base::Base64::raw_standard);
  // Guards the premise of the unpadded case: if this record needed no padding, both forms would be
  // the same text and the case would test nothing.
  ASSERT_NE(request_event(1, "x:abcd").find("=\""), std::string::npos);
  // The cases go from the outside in: data that is no object, a payload of the wrong type, text
  // that is not padded base64, bytes that hold no request, and a type without a colon. "null" is
  // dropped without a line, and keys that differ just in letter case are still accepted.
  const std::vector<Case> cases = {
      {"null", "", false},
      {"5", "Error converting data to map", false},
      {R"("x")", "Error converting data to map", false},
      {"[1]", "Error converting data to map", false},
      {R"({"payload":7})", "Error unmarshalling data: ", false},
      {request_event(1, "x:abcd", base::Base64::standard, "PAYLOAD", "Protocol"), "", true},
      {unpadded, "Error decoding request: illegal base64 data at input byte ", false},
      {request_event(1, "x:abcd"), "", true},
      {R"({"payload":"AAE="})", "Error decoding request: ", false},
      {request_event(1, "core"), "Error decoding request: ", false},
  };
  // Running total to match wait_for_events: the first five cases add one reply each, making 5, and
  // the sixth is served itself and adds two, making 7.
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Taken before the event is sent, so the line it causes cannot already be in the count.
    const auto before = lines().size();
    desktop_->page_emit("webview:request", c.data);
    desktop_->page_emit("webview:request", request_event(2, "x:after"));
    events += c.served ? 2 : 1;
    auto out = wait_for_events(events);
    ASSERT_EQ(out.size(), events);
    std::set<std::uint32_t> rids;
    // Looks at just this case's replies, the last one or two. They go into a set because the bad
    // event and the good one run on separate threads and may be answered in either order.
    for (std::size_t i = out.size() - (c.served ? 2 : 1); i < out.size(); ++i) rids.insert(reply_of(out[i]).request_id);
    const std::set<std::uint32_t> want = c.served ? std::set<std::uint32_t>{1, 2} : std::set<std::uint32_t>{2};
    EXPECT_EQ(rids, want);
    // Each event is delivered on a thread of its own, so a dropped event's line may come after
    // the reply to the next one.
    auto now = lines();
    // Up to 6000 rounds of 5 ms, about 30 seconds, and skipped when no line is expected.
    for (int i = 0; !c.line.empty() && now.size() <= before && i < 6000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = lines();
    }
    if (c.line.empty()) {
      EXPECT_EQ(now.size(), before);
    } else {
      ASSERT_EQ(now.size(), before + 1);
      // rfind from position 0 matches at the start alone, so the rest of the message, such as a
      // byte offset, may vary.
      EXPECT_EQ(now.back().rfind(c.line, 0), 0u) << now.back();
      EXPECT_EQ(now.back().find("c0"), std::string::npos) << "the payload is never printed";
    }
  }
}

TEST_F(WebviewConnectionTest, TypeSplitsAtTheFirstColonAndRepliesAreUnpaddedForTheNodePeer) {
  desktop_->page_emit("webview:request", request_event(9, "x:a:b"));
  auto out = wait_for_events(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].protocol, 1);
  EXPECT_EQ(out[0].payload.find('='), std::string::npos);
  auto r = reply_of(out[0]);
  EXPECT_EQ(r.request_id, 9u);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "a:b");
  // The independent peer reads the unpadded text with Buffer.from and sees an empty map as
  // "Conn" of an ordinary reply.
  EXPECT_EQ(vmcontrol::testing::node_peer("decode64", out[0].payload),
            R"({"rid":9,"payload":{"$bin":"a3613a62"},"isError":false,"Conn":{}})");
}

TEST_F(WebviewConnectionTest, UnknownNamespaceAndThrowingServiceGetOneErrorReplyEach) {
  desktop_->page_emit("webview:request", request_event(3, "fs:list"));
  desktop_->page_emit("webview:request", request_event(4, "boom:now"));
  auto out = wait_for_events(2);
  ASSERT_EQ(out.size(), 2u);
  // Keyed by request id because the two replies may arrive in either order. Two entries also show
  // that neither request was answered twice in place of the other.
  std::map<std::uint32_t, Reply> by_rid;
  for (const auto& e : out) {
    auto r = reply_of(e);
    by_rid[r.request_id] = r;
  }
  ASSERT_EQ(by_rid.size(), 2u);
  for (auto& [rid, r] : by_rid) {
    EXPECT_TRUE(r.is_error);
    vmcontrol::VMError err;
    ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r.payload, err).has_value());
    // Request 3 names a namespace with no handler, and request 4 reaches the handler that throws.
    EXPECT_EQ(err.code, rid == 3 ? "service-unavailable" : "panic-on-request");
  }
  // Either reply may be first, which does not matter: both are errors and must show "Conn" as
  // null, where an ordinary reply has an empty map.
  auto described = vmcontrol::testing::node_peer("decode64", out[0].payload);
  EXPECT_NE(described.find(R"("isError":true,"Conn":null)"), std::string::npos) << described;
  // A second reply would come late, so some time has to pass before the count says anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(desktop_->emitted_events().size(), 2u) << "exactly one reply per request";
}

TEST_F(WebviewConnectionTest, StreamsAnnounceThemselvesByDirection) {
  EXPECT_EQ(conn_->get_id(), 0u);
  // A direction that is refused must leave no trace: the error comes back to the caller and the
  // page hears of no stream.
  auto bad = conn_->make_stream(7, vmcontrol::StreamDirection{3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "bad stream direction: 3");
  EXPECT_TRUE(desktop_->emitted_events().empty());

  // The stream is announced before anything is written to it. The opening chunk carries the
  // stream's 36-byte gid as content.
  auto out_only = conn_->make_stream(7, vmcontrol::StreamOutOnly);
  ASSERT_TRUE(out_only.has_value());
  auto events = wait_for_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].protocol, 2);
  auto open = chunk_of(events[0]);
  EXPECT_EQ(open.stream_id, 7u);
  EXPECT_EQ(open.status, vmcontrol::StreamNewTag);
  ASSERT_TRUE(open.content.has_value());
  EXPECT_EQ(open.content->size(), 36u);
  EXPECT_EQ(base::to_string(*open.content), (*out_only)->gid());

  // One message, then the close.
  ASSERT_TRUE((*out_only)->write_message(std::string("hi")).has_value());
  ASSERT_TRUE((*out_only)->close_write().has_value());
  // Three in total, counting the announcement: open, message, close. The fixed positions below
  // rely on chunks of one stream leaving in the order they were made.
  events = wait_for_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(chunk_of(events[1]).status, vmcontrol::StreamOKTag);
  EXPECT_EQ(chunk_of(events[2]).status, vmcontrol::StreamClosedTag);

  // Direction 1 closes its write side first: the close chunk goes before the open chunk.
  ASSERT_TRUE(conn_->make_stream(8, vmcontrol::StreamInOnly).has_value());
  events = wait_for_events(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(chunk_of(events[3]).status, vmcontrol::StreamClosedTag);
  EXPECT_EQ(chunk_of(events[4]).status, vmcontrol::StreamNewTag);
}

// Replies and chunks far larger than a request, over every length the last base64 group can
// have: one envelope each, of exactly two keys, whose text decodes back to the record's bytes.
TEST_F(WebviewConnectionTest, LargeRecordsLeaveAsOneEnvelopeThatDecodesToTheirBytes) {
  base::Bytes big(200000);
  // Without the i / 251 term the bytes would repeat every 256, and a block lost or moved by a
  // multiple of that could go unseen.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  std::size_t sent = 0;
  // Three lengths in a row leave remainders 0, 1 and 2 when divided by 3. The fields around the
  // payload keep their size, so the encoded records cover the three possible endings too.
  for (std::size_t n : {199998, 199999, 200000}) {
    Reply reply;
    reply.request_id = 77;
    reply.payload.assign(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n));
    StreamChunk chunk;
    chunk.stream_id = 5;
    chunk.content = reply.payload;
    chunk.status = vmcontrol::StreamOKTag;
    ASSERT_TRUE(conn_->enqueue_reply_and_wait(reply).has_value());
    ASSERT_TRUE(conn_->enqueue_stream_chunk_and_wait(chunk).has_value());
    sent += 2;
    // No polling is needed, since both calls above return after their event has gone out. The copy
    // must stay alive for the pointers taken into it below.
    const auto events = desktop_->emitted_events();
    ASSERT_EQ(events.size(), sent);
    const std::pair<const shell::HeadlessDesktop::Event*, int> cases[] = {{&events[sent - 2], 1},
                                                                           {&events[sent - 1], 2}};
    for (const auto& [event, protocol] : cases) {
      auto v = base::json::parse(event->data_json);
      ASSERT_TRUE(v && v->is_object());
      EXPECT_EQ(v->as_object().size(), 2u);
      ASSERT_TRUE(v->find("payload") && v->find("protocol"));
      EXPECT_EQ(v->find("protocol")->as_double(), protocol);
      const std::string& text = v->find("payload")->as_string();
      EXPECT_EQ(text.find('='), std::string::npos);
      auto bytes = base::base64_decode(text, base::Base64::raw_standard);
      ASSERT_TRUE(bytes.has_value()) << n << ": " << bytes.error().text();
      // The expected bytes are encoded anew from the same record, so the comparison covers its
      // header fields as well as the large payload.
      auto want = protocol == 1 ? vmcontrol::msgpack_handle().encode(reply) : vmcontrol::msgpack_handle().encode(chunk);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(*bytes, *want) << n;
    }
  }
}

TEST_F(WebviewConnectionTest, ConcurrentRequestsAreEachAnsweredOnceAndTheCancellerSilencesIt) {
  constexpr std::uint32_t kRequests = 64;
  std::vector<std::thread> senders;
  for (std::uint32_t i = 1; i <= kRequests; ++i) {
    // `i` is captured by value, since the loop changes it while the threads are running.
    senders.emplace_back([this, i] { desktop_->page_emit("webview:request", request_event(i, "x:m")); });
  }
  // Joining shows that the events were sent, not that they were answered, so the wait for replies
  // still follows.
  for (auto& t : senders) t.join();
  auto out = wait_for_events(kRequests);
  ASSERT_EQ(out.size(), kRequests);
  // A multiset keeps duplicates, which a set would hide. With 64 replies and each id from 1 to 64
  // found once, no stray id can be among them.
  std::multiset<std::uint32_t> rids;
  for (const auto& e : out) rids.insert(reply_of(e).request_id);
  for (std::uint32_t i = 1; i <= kRequests; ++i) EXPECT_EQ(rids.count(i), 1u) << i;

  cancel_();
  cancel_ = nullptr;
  // After the cancel an event yields 0, and the number of replies stays at 64.
  EXPECT_EQ(desktop_->page_emit("webview:request", request_event(100, "x:m")), 0u);
  EXPECT_EQ(desktop_->emitted_events().size(), kRequests);
}

}  // namespace
