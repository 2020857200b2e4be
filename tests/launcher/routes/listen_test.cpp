// The listeners of "/connect/listen" over a real TCP door and real WebSocket clients.
#include "launcher/routes/listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <memory>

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
        if (auto ok = listeners.upgrade_and_listen(w, r); !ok && ok.error().http_status() != 0) {
          w.write_header(ok.error().http_status());
          (void)w.write(ok.error().text());
        }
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

// Listeners are bounded: the one past the bound is refused at its upgrade and holds nothing; a
// place a listener gives up takes the next.
TEST_F(ListenDoor, ListenersPastTheBoundAreRefusedAndAPlaceGivenUpTakesTheNext) {
  std::vector<std::unique_ptr<ws::Connection>> peers;
  for (std::size_t i = 0; i < launcher::kMostListeners; ++i) {
    auto peer = ws::dial(base::Context::background(), url);
    ASSERT_TRUE(peer) << i << ": " << peer.error().text();
    peers.push_back(std::move(*peer));
  }
  ASSERT_TRUE(eventually([&] { return listeners.size() == launcher::kMostListeners; }));
  auto refused = ws::dial(base::Context::background(), url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("503"), std::string::npos) << refused.error().text();
  EXPECT_EQ(listeners.size(), launcher::kMostListeners);

  peers.front()->close_network();
  peers.erase(peers.begin());
  ASSERT_TRUE(eventually([&] { return listeners.size() == launcher::kMostListeners - 1; }));
  auto next = ws::dial(base::Context::background(), url);
  ASSERT_TRUE(next) << next.error().text();
  for (auto& p : peers) p->close_network();
  (*next)->close_network();
  EXPECT_TRUE(eventually([&] { return listeners.size() == 0; }));
}

}  // namespace
