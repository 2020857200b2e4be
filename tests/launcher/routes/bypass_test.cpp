// GET "/connect/bypass-cors-get-url" on the real TCP door, fetching from a loopback server:
// statuses relayed with their bodies, no headers passed on, unreachable or foreign addresses
// answered 500, and a body over the cap cut off as a broken transfer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "launch_test_support.h"
#include "launcher/routes/table.h"
#include "net/http/client.h"
#include "net/http/server.h"
#include "net/http/url.h"

namespace {

// Runs the launcher's routes on a real loopback listener in a thread of their own, with a client
// to call them and a second server to be fetched from. Each test gets a fresh set.
class Bypass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.ok());
    // Port 0 lets the system choose a free port; fetch() asks the listener which one it got.
    auto l = http::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener = std::make_unique<http::Listener>(std::move(*l));
    // The thread uses the listener and the state through this object, so both must outlive it;
    // TearDown joins it before the members are destroyed.
    server = std::thread([this] { (void)http::Server::serve(*listener, launcher::route_table(*state, true)); });
    auto c = http::Client::create();
    ASSERT_TRUE(c);
    client = std::move(*c);
  }
  void TearDown() override {
    // Closing comes first because it ends the serving loop; joining first would wait forever. Both
    // steps are conditional, since TearDown also runs when SetUp stopped early.
    if (listener) (void)listener->close();
    if (server.joinable()) server.join();
  }

  // The launcher's reply for `target`, its body counted (and kept when small).
  struct Relayed {
    base::Result<http::ClientResponse> res;
    std::uint64_t bytes = 0;
  };
  Relayed fetch(const std::string& target, bool with_secret = true) {
    http::ClientRequest req;
    // The target is escaped so that its own "?" and "&" stay inside the url parameter and are not
    // read as parameters of the launcher's address.
    req.url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/connect/bypass-cors-get-url?url=" +
              http::escape_query(target);
    if (with_secret) req.header.set("Secret", "secret");
    Relayed out;
    std::string kept;
    // Counts each chunk but stops keeping text once 4096 bytes are held, so a transfer of many
    // megabytes does not pile up in memory. Returning true lets the transfer go on.
    req.body_sink = [&](std::string_view chunk) {
      out.bytes += chunk.size();
      if (kept.size() < 4096) kept.append(chunk);
      return true;
    };
    out.res = client->send(req);
    if (out.res) out.res->body = kept;
    return out;
  }

  test_support::FakeServer store{"fake_update_store.py"};
  // Declared before state, which opens its cache in this folder; members are destroyed in reverse
  // order, so the state goes first.
  launch_test::TempDir dir;
  std::unique_ptr<launcher::LauncherState> state = launch_test::new_state(dir);
  std::unique_ptr<http::Listener> listener;
  std::thread server;
  std::unique_ptr<http::Client> client;
};

TEST_F(Bypass, RelaysStatusAndBodyButNoHeaders) {
  for (int code : {200, 404, 503}) {
    SCOPED_TRACE(code);
    // The "+" in the query stands for a space, which is why the expected body is "page 404" for
    // body=page+404.
    Relayed r = fetch(store.url("/status?code=" + std::to_string(code) + "&body=page+" + std::to_string(code)));
    ASSERT_TRUE(r.res) << r.res.error().text();
    EXPECT_EQ(r.res->status, code);
    EXPECT_EQ(r.res->body, "page " + std::to_string(code));
    EXPECT_FALSE(r.res->header.has("X-Store"));
  }
}

TEST_F(Bypass, NeedsTheSecretOnTheTcpDoor) {
  Relayed r = fetch(store.url("/status?code=200&body=x"), false);
  ASSERT_TRUE(r.res);
  EXPECT_EQ(r.res->status, 401);
}

// An address that is refused, empty, malformed or of another scheme gives the same reply, a 500
// without a body, so the launcher's own reply still arrives complete.
TEST_F(Bypass, AnswersEmpty500WhenNothingArrives) {
  // A port that was free a moment ago refuses the connection.
  auto closed = http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(closed);
  std::string refused = "http://127.0.0.1:" + std::to_string(closed->port()) + "/";
  // Closed before the fetch, so that nothing is listening on the port when the launcher connects.
  ASSERT_TRUE(closed->close());
  for (const std::string& target : {refused, std::string(), std::string("file:///etc/passwd"),
                                    std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
    SCOPED_TRACE(target);
    Relayed r = fetch(target);
    ASSERT_TRUE(r.res) << r.res.error().text();
    EXPECT_EQ(r.res->status, 500);
    EXPECT_EQ(r.bytes, 0u);
  }
}

// Sizes on either side of the cap: 60 << 20 is 62914560 bytes and must arrive whole, while 100 <<
// 20 exceeds the 64 << 20 checked below.
TEST_F(Bypass, RelaysALargeBodyWholeAndCutsOffOneOverTheCap) {
  Relayed whole = fetch(store.url("/zeros?n=" + std::to_string(60u << 20)));
  ASSERT_TRUE(whole.res) << whole.res.error().text();
  EXPECT_EQ(whole.res->status, 200);
  EXPECT_EQ(whole.bytes, std::uint64_t{60} << 20);

  Relayed cut = fetch(store.url("/zeros?n=" + std::to_string(100u << 20)));
  // The send itself must fail: with the status already on its way, a broken transfer is what tells
  // the caller that the body is incomplete.
  ASSERT_FALSE(cut.res) << "a cut-off relay must not look complete";
  // The bytes received before the break are still counted, and they may reach the cap but not pass
  // it.
  EXPECT_LE(cut.bytes, std::uint64_t{64} << 20);
}

}  // namespace
