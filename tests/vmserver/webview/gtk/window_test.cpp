// The window-event connection served in the real window on a virtual display. The program's own
// page reaches "webview:request"; a loopback http page, framed in that page or sent to the main
// window, finds no bridge, and what it tries to emit reaches no listener.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/value.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "net/http/server.h"
#include "shell/gtk/gtk_desktop.h"
#include "support.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/msgpack.h"
#include "vmserver/webview/webview_connection.h"
#include "shell/gtk/xvfb_environment.h"

namespace {

using base::json::Value;
using namespace std::chrono_literals;

// Long enough for a loaded machine; only a hang ever reaches it.
constexpr auto kPatience = 180s;

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new test_support::Xvfb);

// Notes the id of every request that reaches it, and answers.
class Probe : public vmcontrol::Handler {
 public:
  void handle(const vmcontrol::Request& req) override {
    {
      std::lock_guard lock(mu_);
      ids_.push_back(req.id);
    }
    vmcontrol::request::reply(req, std::string("seen"));
  }
  std::vector<std::string> methods() const override { return {"hello"}; }
  std::vector<std::uint32_t> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<std::uint32_t> ids_;
};

// The event data of a well-formed "probe:hello" request with this id, as JSON.
std::string request_event(std::uint32_t id) {
  vmcontrol::wire::Writer w;
  w.map_header(3);
  w.str("id");
  w.any(vmcontrol::wire::Any(std::uint64_t{id}));
  w.str("type");
  w.str("probe:hello");
  w.str("payload");
  w.any(vmcontrol::wire::Any(base::Bytes{0xc0}));
  auto bytes = std::move(w).finish().value();
  return R"({"payload":")" + base::base64_encode(bytes, base::Base64::standard) + R"(","protocol":1})";
}

// What a foreign page tries: the bridge object of its own window or its parent's, and the
// window's message handler with a guessed token, once well formed and once not.
std::string foreign_script(std::uint32_t id) {
  return R"JS(
const tried = [typeof window.varnic];
try { tried.push(typeof window.parent.varnic); } catch (e) { tried.push("parent closed"); }
for (const data of [)JS" +
         request_event(id) + R"JS(, "x"]) {
  try {
    window.webkit.messageHandlers.varnic.postMessage(
        JSON.stringify({ token: "guess", kind: "emit", name: "webview:request", data: data }));
    tried.push("posted");
  } catch (e) {
    tried.push("no handler");
  }
}
)JS";
}

// The loopback side: the framed page, the page for the main window, and notes of what ran.
class Loopback {
 public:
  Loopback() {
    auto l = http::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().text();
    listener_.emplace(std::move(*l));
    url_ = "http://127.0.0.1:" + std::to_string(listener_->port());
    thread_ = std::thread([this] {
      (void)http::Server::serve(*listener_, [this](http::Request& req, http::ResponseWriter& w) { serve(req, w); });
    });
  }
  ~Loopback() {
    (void)listener_->close();
    thread_.join();
  }

  const std::string& url() const { return url_; }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  void serve(http::Request& req, http::ResponseWriter& w) {
    std::string body;
    if (req.method == "POST") {
      std::lock_guard lock(mu_);
      notes_.push_back(req.path + " " + req.body);
    } else if (req.path == "/frame") {
      body = "<!DOCTYPE html><script>" + foreign_script(2) + "parent.postMessage(tried.join(','), '*');</script>";
    } else if (req.path == "/page") {
      body = "<!DOCTYPE html><script>" + foreign_script(4) +
             "fetch('/ran', { method: 'POST', body: tried.join(',') });</script>";
    }
    w.header().set("Content-Type", "text/html");
    w.write_header(200);
    (void)w.write(body);
  }

  std::optional<http::Listener> listener_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::thread thread_;
};

// The program's page: one request of its own, the loopback frame, another request of its own,
// then its report; afterwards it answers "ping" with "pong" for as long as it stays loaded.
std::string own_page(const std::string& loopback) {
  return R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>webview</title></head><body>
<script>
const replies = [];
const waiters = [];
varnic.on("webview:reply", (d) => { replies.push(d); waiters.splice(0).forEach((w) => w()); });
const replyCount = (n) => new Promise(function check(resolve) {
  if (replies.length >= n) resolve(); else waiters.push(() => check(resolve));
});
varnic.on("ping", () => varnic.emit("pong", "still here"));
(async () => {
  const r = {};
  varnic.emit("webview:request", )HTML" +
         request_event(1) + R"HTML();
  await replyCount(1);
  const said = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
  const frame = document.createElement("iframe");
  frame.src = )HTML" +
         Value(loopback + "/frame").to_string() + R"HTML(;
  document.body.appendChild(frame);
  r.frame = await said;
  varnic.emit("webview:request", )HTML" +
         request_event(3) + R"HTML();
  await replyCount(2);
  r.replies = replies;
  await varnic.Report(r);
})();
</script></body></html>)HTML";
}

std::uint32_t reply_id(const Value& envelope) {
  const Value* payload = envelope.find("payload");
  if (payload == nullptr || !payload->is_string()) return 0;
  auto bytes = base::base64_decode(payload->as_string(), base::Base64::raw_standard);
  vmcontrol::Reply reply;
  if (!bytes || !vmcontrol::msgpack_handle().decode(*bytes, reply)) return 0;
  return reply.request_id;
}

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

TEST(WebviewWindow, OnlyTheProgramsOwnPageReachesTheConnection) {
  ASSERT_TRUE(shell::GtkDesktop::display_available());
  test_support::TempDir home{"varnic-webview-window"};
  // The system opener, as the window finds it on PATH, only notes the addresses it is given.
  home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/../opened\"\n");
  std::filesystem::permissions(home.file("bin/xdg-open"), std::filesystem::perms::owner_all);
  const std::string path = home.file("bin") + ":" + ::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  Loopback loopback;
  auto probe = std::make_shared<Probe>();
  auto handlers = std::make_shared<vmcontrol::HandlerMap>();
  (*handlers)["probe"] = probe;
  auto session = std::make_shared<vmcontrol::Session>();
  session->user = std::make_shared<vmcontrol::UserInfo>();
  session->user->id = "owner";
  std::mutex lines_mu;
  std::vector<std::string> lines;
  auto conn = vmserver::WebviewConnection::create(handlers, session, nullptr, [&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });

  std::promise<std::string> report;
  shell::Options options;
  options.title = "webview";
  options.size = {640, 480};
  const std::string page = own_page(loopback.url());
  options.asset_handler = [&page](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/html");
    w.write_header(200);
    (void)w.write(page);
  };
  options.methods["Report"] = [&report](std::string_view args) -> base::Result<std::string> {
    report.set_value(std::string(args));
    return std::string("null");
  };
  auto desktop = shell::GtkDesktop::create(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().text();
  shell::GtkDesktop& d = **desktop;
  auto cancel = conn->serve(d);

  std::thread driver([&] {
    auto reported = report.get_future();
    if (!ready(reported)) {
      ADD_FAILURE() << "the page never reported";
      d.quit();
      return;
    }
    auto r = base::json::parse(reported.get());
    ASSERT_TRUE(r && r->is_array() && r->as_array().size() == 1) << reported.get();
    Value got = r->as_array()[0];
    // The window's message handler is there in every frame, but the shell drops what a frame
    // posts through it without the page's token.
    EXPECT_EQ(got["frame"].to_string(), R"("undefined,parent closed,posted,posted")");
    std::vector<std::uint32_t> replied;
    for (const Value& e : got["replies"].as_array()) replied.push_back(reply_id(e));
    EXPECT_EQ(replied, (std::vector<std::uint32_t>{1, 3}));

    // Sent to the main window, the loopback page goes to the system opener instead.
    const std::string foreign = loopback.url() + "/page";
    d.navigate(foreign);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (test_support::read_file(home.file("opened")) != foreign + "\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(test_support::read_file(home.file("opened")), foreign + "\n");
    // The program's page is still the one in the window, its bridge working.
    std::promise<std::string> pong;
    auto ponged = pong.get_future();
    d.on_event("pong", [&pong](std::string_view data) { pong.set_value(std::string(data)); });
    d.emit("ping", "null");
    if (ready(ponged)) {
      EXPECT_EQ(ponged.get(), R"("still here")");
    } else {
      ADD_FAILURE() << "the program's page no longer answers";
    }
    d.quit();
  });
  auto ran = d.run();
  driver.join();
  cancel();
  ASSERT_TRUE(ran) << ran.error().text();

  EXPECT_EQ(probe->ids(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(loopback.notes().empty()) << loopback.notes()[0];
  std::lock_guard lock(lines_mu);
  EXPECT_TRUE(lines.empty()) << lines[0];
}

}  // namespace
