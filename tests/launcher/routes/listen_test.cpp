// The listeners of "/connect/listen" over a real TCP door and real WebSocket clients.
#include "launcher/routes/listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/http/server.h"
#include "net/ws/connection.h"
#include "support.h"

namespace {

using test_support::eventually;

// Listeners served by a real door on a free loopback port, with the URL peers dial.
struct ListenDoor : ::testing::Test {
  launcher::Listeners listeners;
  std::optional<http::Listener> listener;
  std::thread server;
  std::string url;

  void SetUp() override {
    auto l = http::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().text();
    listener.emplace(std::move(*l));
    url = "ws://127.0.0.1:" + std::to_string(listener->port()) + "/connect/listen";
    server = std::thread([this] {
      (void)http::Server::serve(*listener, [this](http::Request& r, http::ResponseWriter& w) {
        (void)listeners.upgrade_and_listen(w, r);
      });
    });
  }
  void TearDown() override {
    if (!server.joinable()) return;
    EXPECT_TRUE(listener->close());
    server.join();
  }
};

TEST_F(ListenDoor, APeerThatLeavesIsDroppedAndTheOthersStillHear) {
  auto staying = ws::dial(base::Context::background(), url);
  ASSERT_TRUE(staying) << staying.error().text();
  {
    auto leaving = ws::dial(base::Context::background(), url);
    ASSERT_TRUE(leaving) << leaving.error().text();
    ASSERT_TRUE(eventually([&] { return listeners.size() == 2; }));
    ASSERT_TRUE((*leaving)->close(ws::kCloseNormal, "bye"));
  }
  EXPECT_TRUE(eventually([&] { return listeners.size() == 1; }));

  launcher::Notification n;
  n.type = "server_closed";
  n.time_stamp = 7;
  ASSERT_TRUE(listeners.emit(n));
  auto message = (*staying)->read();
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->data, R"({"__type__":"server_closed","unixTime":7})");

  // A peer that vanishes without a close message goes too.
  (*staying)->close_network();
  EXPECT_TRUE(eventually([&] { return listeners.size() == 0; }));
}

// A peer that holds its 101 answer is a listener: an event sent right then reaches it, although
// the server thread may not have added it yet.
TEST_F(ListenDoor, AnEventRightAfterTheAnswerReachesThePeer) {
  for (int i = 0; i < 20; ++i) {
    auto peer = ws::dial(base::Context::background(), url);
    ASSERT_TRUE(peer) << peer.error().text();
    launcher::Notification n;
    n.type = "server_closed";
    n.time_stamp = i;
    ASSERT_TRUE(listeners.emit(n));
    auto message = (*peer)->read();
    ASSERT_TRUE(message) << i << ": " << message.error().text();
    EXPECT_EQ(message->data, R"({"__type__":"server_closed","unixTime":)" + std::to_string(i) + "}");
    (*peer)->close_network();
    ASSERT_TRUE(eventually([&] { return listeners.size() == 0; }));
  }
}

}  // namespace
