// "/connect/mfa" on the real TCP door with a headless main window: the sign-in window's command
// line (through a recording executable in place of the program), the hand-over of the posted
// result byte for byte, the end of the child, and the refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "launch_test_support.h"
#include "launcher/routes/table.h"
#include "net/http/client.h"
#include "net/http/server.h"
#include "net/http/url.h"
#include "shell/headless_desktop.h"

namespace {

using test_support::read_file;

// Drives the sign-in route end to end over a loopback socket, with a shell script standing where
// the launcher's own executable would be started. A GET blocks until its sign-in ends, so the
// tests run it through std::async and post the result, stop the launcher or kill the child from
// the test thread. The two sides meet in `state->mfa`, which is polled to learn whether a sign-in
// waits, and in the files `args` and `pid` that the script leaves in `dir`. A test that starts a
// second child removes `pid` first, because the waiting loop looks only for that file's existence.
class Mfa : public ::testing::Test {
 protected:
  void SetUp() override {
    // `child` is read here, in SetUp, so a derived fixture can still change the name in its
    // constructor.
    state = launch_test::new_state(home, [this](launcher::LauncherConfig& c) { c.self_executable = dir.file(child); });
    auto d = shell::HeadlessDesktop::create({});
    ASSERT_TRUE(d);
    desktop = std::move(*d);
    // These numbers decide the child's expected geometry: the tests look for a window 50 inside
    // each edge, so x = 100 + 50 = 150, y = 80 + 50 = 130, w = 1040 - 100 = 940 and h = 912 - 100
    // = 812.
    desktop->set_position({100, 80});
    desktop->set_size({1040, 912});
    // The state gets a plain pointer; `desktop` stays the owner.
    state->window.store(desktop.get());
    // Records its arguments and its process id, then stays until it is killed.
    dir.write("child", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                           test_support::shell_quote(dir.file("args.tmp")) + "\nmv " +
                           test_support::shell_quote(dir.file("args.tmp")) + " " +
                           test_support::shell_quote(dir.file("args")) + "\necho $$ > " +
                           test_support::shell_quote(dir.file("pid")) + "\nexec sleep 600\n");
    ::chmod(dir.file("child").c_str(), 0755);

    // Port 0 lets the system choose a free port, which send() reads back from the listener.
    auto l = http::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener = std::make_unique<http::Listener>(std::move(*l));
    // The thread uses `*listener` and `*state` by reference, so TearDown has to join it before the
    // members are destroyed.
    server = std::thread([this] { (void)http::Server::serve(*listener, launcher::route_table(*state, true)); });
    auto c = http::Client::create();
    ASSERT_TRUE(c);
    client = std::move(*c);
  }
  void TearDown() override {
    // Closing the listener is what makes serve() return, so it comes before the join. Both checks
    // cover a SetUp that stopped at a failed assertion before the listener or the thread existed.
    if (listener) (void)listener->close();
    if (server.joinable()) server.join();
  }

  base::Result<http::ClientResponse> send(const std::string& method, const std::string& target,
                                          const std::string& body = "", const std::string& origin = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(listener->port()) + target;
    req.body = body;
    // An empty `origin` sends no Origin header at all, which is a different request from one that
    // says "null".
    if (!origin.empty()) req.header.set("Origin", origin);
    return client->send(req);
  }

  // Waits until the sign-in waits (a POST before that is refused with 409) and, unless it
  // cannot start, its child has recorded itself.
  void wait_for_sign_in(bool child_starts = true) {
    // The script moves the finished `args` into place before it writes `pid`, so once `pid` exists
    // the arguments can be read whole.
    while (child_starts && !std::filesystem::exists(dir.file("pid"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Status 409 for the right origin means that no sign-in is waiting yet; any other answer, or
    // no refusal, ends the loop.
    while (state->mfa.refusal(kOrigin) && state->mfa.refusal(kOrigin)->status == 409) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Posts `body` from the sign-in page's origin once the sign-in waits.
  base::Result<http::ClientResponse> post_when_waiting(const std::string& body, bool child_starts = true) {
    wait_for_sign_in(child_starts);
    return send("POST", "/connect/mfa", body, kOrigin);
  }

  bool child_gone() {
    // The script ends in `exec sleep`, which keeps the process id it recorded, so this id is the
    // one of the running child.
    pid_t pid = std::stoi(read_file(dir.file("pid")));
    // Signal 0 delivers nothing and only tests for existence. A killed child that nobody has
    // reaped would still be found, so ESRCH proves both the kill and the reaping.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
  }

  static constexpr const char* kOrigin = "https://sso.example";

  // The file in `dir` the sign-in window is started from.
  std::string child = "child";
  launch_test::TempDir dir;
  launch_test::TempDir home;
  std::unique_ptr<launcher::LauncherState> state;
  std::unique_ptr<shell::HeadlessDesktop> desktop;
  std::unique_ptr<http::Listener> listener;
  std::thread server;
  std::unique_ptr<http::Client> client;
};

TEST_F(Mfa, StartsTheWindowInsideTheMainOneAndHandsOverTheResult) {
  // The quotes, ampersand and backslash would be altered if the address passed through a shell on
  // its way to the child.
  const std::string url = "https://sso.example/mfa?a=1&b='x\"y\\z";
  auto get = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa?url=" + http::escape_query(url)); });
  // The 31 bytes run from the opening brace to the carriage return. With a line feed, a two-byte
  // character and an escaped NUL among them, trimming the body or writing the JSON anew would show
  // in the comparison below.
  const std::string result = std::string("{\"token\":\"a\\u0000b\",\n\"x\":\"\xc3\xa9\"}\r\n", 31);
  auto post = post_when_waiting(result);
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "MFA setup complete.");
  EXPECT_EQ(post->body.size(), 19u);

  // The GET can be collected only after the POST, since the posted result is what ends its wait.
  auto reply = get.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header.get("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, result);

  EXPECT_EQ(read_file(dir.file("args")),
            "-mfa\n-url=" + url + "\n-x=150\n-y=130\n-w=940\n-h=812\n");
  // The child is gone (killed and reaped) once the GET has answered.
  pid_t pid = std::stoi(read_file(dir.file("pid")));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Mfa, WithoutUrlTheWindowGetsAnEmptyAddressAndNoPageCanAnswerIt) {
  auto get = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa"); });
  while (!std::filesystem::exists(dir.file("pid"))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(dir.file("args")), "-mfa\n-url=\n-x=150\n-y=130\n-w=940\n-h=812\n");
  // Without an address there is no origin to match, so a missing header, "null" and an ordinary
  // page's origin are all refused with 403 and the GET keeps waiting.
  for (const std::string origin : {"", "null", kOrigin}) {
    auto post = send("POST", "/connect/mfa", "{}", origin);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403) << origin;
  }
  // The launcher stopping ends the wait and the window.
  state->mfa.stop();
  // None of the posts was accepted, so without the stop() above this would block.
  auto reply = get.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "the launcher is stopping");
  EXPECT_TRUE(child_gone());
  // The stop is lasting: a later sign-in is refused with 503 too, instead of starting a window.
  auto again = send("GET", "/connect/mfa?url=https://sso.example/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 503);
}

TEST_F(Mfa, OneSignInWaitsAndOnlyItsOwnPageAnswersIt) {
  // The upper-case host and the explicit port 443 name the same origin as kOrigin, whose post is
  // accepted below, so the comparison cannot be one of raw text.
  auto get = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa?url=https://SSO.example:443/mfa"); });
  wait_for_sign_in();
  auto second = send("GET", "/connect/mfa?url=https://evil.example/");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "an MFA sign-in is already waiting\n");
  struct Forged {
    const char* origin;
    std::string body;
    int status;
  };
  // Each row but the last differs from the waiting origin in one respect: no header, another host,
  // another scheme, another port, or a longer host that merely begins with the right one. The last
  // has the right origin and a body one byte over the limit.
  const Forged forged[] = {
      {"", "{}", 403},
      {"https://evil.example", "{}", 403},
      {"http://sso.example", "{}", 403},
      {"https://sso.example:8443", "{}", 403},
      {"https://sso.example.evil.example", "{}", 403},
      {kOrigin, std::string(launcher::kMfaResultLimit + 1, 'x'), 413},
  };
  for (const Forged& f : forged) {
    auto post = send("POST", "/connect/mfa", f.body, f.origin);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, f.status) << f.origin;
  }
  // Accepted after six refusals, which shows that a refused post does not use up the sign-in.
  auto real = send("POST", "/connect/mfa", "real", kOrigin);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200);
  // The first accepted result settles the sign-in, so a second post finds none waiting, whether or
  // not the GET has been collected.
  auto late = send("POST", "/connect/mfa", "late", kOrigin);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  auto reply = get.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "real");
}

TEST_F(Mfa, ACallerThatLeavesEndsItsSignInAndItsWindow) {
  // A raw socket is used because the client's send() would block for the reply, while this caller
  // has to hang up in the middle of the wait.
  int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener->port());
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string get_head = "GET /connect/mfa?url=https://sso.example/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(caller, get_head.data(), get_head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get_head.size()));
  wait_for_sign_in();
  ::close(caller);
  // The next sign-in may start once the first has ended with its child.
  for (;;) {
    // Here 409 is the state wanted: it says the abandoned sign-in has given up its place.
    auto refused = state->mfa.refusal(kOrigin);
    if (refused && refused->status == 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(child_gone());
  // A leftover `pid` would let the next wait_for_sign_in() pass before the second child has
  // recorded itself.
  std::filesystem::remove(dir.file("pid"));
  auto get = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa?url=https://sso.example/"); });
  auto post = post_when_waiting("second");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(get.get()->body, "second");
}

TEST_F(Mfa, ASignInWhoseWindowHasEndedGivesWayToTheNext) {
  auto first = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa?url=https://sso.example/1"); });
  wait_for_sign_in();
  // While the window is open the sign-in holds its place.
  auto refused = send("GET", "/connect/mfa?url=https://sso.example/2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "an MFA sign-in is already waiting\n");
  // The user closes the window: the first sign-in still waits, and the next one takes its place.
  pid_t window = std::stoi(read_file(dir.file("pid")));
  // The id is read first and the file removed before the second sign-in starts, so the file that
  // appears next belongs to the new child.
  std::filesystem::remove(dir.file("pid"));
  ASSERT_EQ(::kill(window, SIGKILL), 0);
  // The timeout is the expected outcome: the end of the window alone does not answer the first
  // GET.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto second = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa?url=https://sso.example/3"); });
  // Returns only because the second GET has arrived; with the window gone nothing else in this
  // test would end the first.
  auto replaced = first.get();
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(replaced->status, 409);
  EXPECT_EQ(replaced->body, "the MFA sign-in was replaced by a new one\n");
  auto post = post_when_waiting("third");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto reply = second.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "third");
  // The second child's `args` replaced the first one's, so the address ends in 3.
  EXPECT_EQ(read_file(dir.file("args")), "-mfa\n-url=https://sso.example/3\n-x=150\n-y=130\n-w=940\n-h=812\n");
}

// The sign-in window's executable is not there.
class MfaWithoutItsChild : public Mfa {
 protected:
  // Set in the constructor, which runs before SetUp builds the configuration from it. SetUp still
  // writes the script as "child", so "missing" names no file.
  MfaWithoutItsChild() { child = "missing"; }
};

TEST_F(MfaWithoutItsChild, AChildThatCannotStartLeavesTheAddressOnTheClipboardAndInTheBrowser) {
  const std::string url = "https://sso.example/mfa";
  auto get = std::async(std::launch::async, [&] { return send("GET", "/connect/mfa?url=" + http::escape_query(url)); });
  // No child will write `pid`, so only the route's own state is polled.
  wait_for_sign_in(false);
  // With no window to watch, the sign-in in the browser holds its place.
  auto second = send("GET", "/connect/mfa?url=" + http::escape_query(url));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  auto post = post_when_waiting("done", false);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto reply = get.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  // The address on the clipboard is the decoded one, not the escaped form from the query.
  EXPECT_EQ(*desktop->clipboard_text(), url);
  auto calls = desktop->traced_methods();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "open_url"), calls.end());
}

TEST_F(Mfa, RefusesAnAddressThatIsNotHttpAndAPostWithoutSignIn) {
  // Three addresses have a scheme other than http or https, and the last has none.
  for (const std::string bad : {"javascript:alert(1)", "data:text/html,x", "file:///etc/passwd", "sso.example/x"}) {
    SCOPED_TRACE(bad);
    auto res = send("GET", "/connect/mfa?url=" + http::escape_query(bad));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  // This post has no Origin either, yet gets 409 and not 403: that no sign-in waits is decided
  // before the origin is looked at.
  auto post = send("POST", "/connect/mfa", "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 409);
  EXPECT_EQ(post->body, "no MFA sign-in is waiting\n");
  // No arguments were recorded, so no refused address reached a child.
  EXPECT_TRUE(read_file(dir.file("args")).empty());
}

}  // namespace
