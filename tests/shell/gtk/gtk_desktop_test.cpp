// The windowed back end on a real X server: each test process starts its own Xvfb, and the
// desktop runs on the test's main thread while a driver thread plays the program's part.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "net/http/dir_file_system.h"
#include "net/http/file_server.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/instance_lock.h"
#include "support.h"
#include "shell/gtk/xvfb_environment.h"

namespace {

using base::json::Value;
using namespace std::chrono_literals;

// Long enough for a loaded machine; only a hang ever reaches it.
const auto kPatience = test_support::patience(180s);

// The variable exists so that the call runs during static initialisation, before the tests start.
// GoogleTest takes ownership of the environment and deletes it itself.
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new test_support::Xvfb);

// The streamed asset: many times what the socket between the handler and WebKit holds, so the
// writer waits for the page again and again, and the range lies inside it. WebKit takes a scheme
// reply 8 KiB per turn of the window's main loop, the thread a crowded machine starves first, so
// each MiB more costs 128 more turns there and proves nothing more.
constexpr std::size_t kBigBytes = 4 * 1024 * 1024;

// The script gathers its findings in r and hands them over in a single Report call. The order
// matters twice: the "message" listener exists before the frame that posts to it, and the "ping"
// listener is added before Report, so the test may emit "ping" as soon as the report is in. settle
// turns a rejected promise into a value, so an expected failure does not stop the script. The
// inner closing script tag is written with a backslash because the HTML parser would otherwise end
// the outer script there.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge</title></head><body><p>bridge test</p>
<script>
const hex = (b) => Array.from(new Uint8Array(b)).map((x) => x.toString(16).padStart(2, "0")).join("");
const sha = async (b) => hex(await crypto.subtle.digest("SHA-256", b));
const settle = (p) => p.then((v) => ["resolved", v], (e) => ["rejected", e]);
const frameSaid = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
(async () => {
  const r = {};
  r.names = Object.keys(window.varnic).sort();
  r.echo = await varnic.Echo(1, "two", { three: 3 });
  r.fail = await settle(varnic.Fail());
  r.unknown = await settle(varnic.call("Nope"));
  const big = await fetch("/big.bin");
  const bigBytes = await big.arrayBuffer();
  r.big = { status: big.status, length: bigBytes.byteLength, sha: await sha(bigBytes) };
  const part = await fetch("/big.bin", { headers: { Range: "bytes=1048576-1049599" } });
  const partBytes = await part.arrayBuffer();
  r.range = { status: part.status, length: partBytes.byteLength, sha: await sha(partBytes),
              content_range: part.headers.get("Content-Range") };
  const put = await fetch("/echo?x=1", { method: "PUT", body: "hello body", headers: { "X-Mine": "yes" } });
  r.put = { status: put.status, text: await put.text(), reply_header: put.headers.get("X-Reply") };
  r.untyped = (await fetch("/untyped")).headers.get("Content-Type");
  // A frame of another origin finds no bridge object and cannot speak through the handler.
  const frame = document.createElement("iframe");
  frame.src = "data:text/html," + encodeURIComponent(`<script>
    let said = typeof window.varnic;
    try {
      window.webkit.messageHandlers.varnic.postMessage(
        JSON.stringify({ token: "guess", kind: "call", name: "Spy", args: [] }));
    } catch (e) { said += " no-handler"; }
    parent.postMessage(said, "*");
  <\/script>`);
  document.body.appendChild(frame);
  r.frame = await frameSaid;
  varnic.on("ping", (d) => varnic.emit("pong", { got: d }));
  await varnic.Report(r);
})();
</script></body></html>
)HTML";

// Holds the files the page fetches and the checksums they should have. It must outlive the run,
// since the handler reads from its folder while the page loads.
struct Page {
  test_support::TempDir dir{"varnic-gtk"};
  std::string big_sha;
  std::string range_sha;

  Page() {
    dir.write("index.html", kPage);
    std::string big(kBigBytes, '\0');
    // A fixed start value gives the same bytes on every run. The unsigned product wraps at 32
    // bits, which the sequence relies on.
    std::uint32_t x = 12345;
    for (char& c : big) {
      x = x * 1103515245u + 12345u;
      // Keeps bits 23 to 30, since the low bits of such a generator repeat after short periods.
      // The first step gives x = 3554416254, shifted down 423, stored as the byte 0xA7.
      c = static_cast<char>(x >> 23);
    }
    dir.write("big.bin", big);
    // The same bytes the page asks for: the range 1048576-1049599 includes both ends, so it is
    // 1024 bytes long.
    dir.write("part.bin", big.substr(1048576, 1024));
    big_sha = sha256(dir.file("big.bin"));
    range_sha = sha256(dir.file("part.bin"));
  }

  static std::string sha256(const std::string& file) {
    auto r = test_support::run_command("sha256sum " + test_support::shell_quote(file));
    // The output is 64 hex digits followed by the file name, so the first 64 characters are the
    // checksum. It is worked out apart from the page's own crypto.subtle digest, so the two check
    // each other.
    return r.output.substr(0, 64);
  }

  // Answers two paths itself and leaves the rest to the file server. The returned function holds
  // its own copy of files, so it stays usable after this call returns.
  http::Handler handler() {
    auto files = http::file_server(std::make_shared<http::DirFileSystem>(dir.path()));
    return [files](http::Request& req, http::ResponseWriter& w) {
      if (req.path == "/echo") {
        // Each part of the request comes back somewhere the page can see it: X-Mine as the reply
        // header, and method, query and body in the text "PUT x=1 hello body". Status 201 shows
        // that the handler's own status gets through as well.
        w.header().set("X-Reply", req.header.get("X-Mine"));
        w.write_header(201);
        (void)w.write(req.method + " " + req.raw_query + " " + req.body);
        return;
      }
      // No Content-Type is set here, yet the page is expected to see one for HTML.
      if (req.path == "/untyped") {
        w.write_header(200);
        (void)w.write("<!DOCTYPE html><p>no type given");
        return;
      }
      files(req, w);
    };
  }
};

template <typename T>
bool ready(std::future<T>& f) {
  // Puts a limit on the wait, so a page that stays silent fails the test instead of blocking it.
  // Callers use get() only after this has returned true.
  return f.wait_for(kPatience) == std::future_status::ready;
}

// The run holds the main thread until the second quit, while the driver thread waits for the
// page's report, checks it and then exchanges one event each way. The promises carry the page's
// answers from the callbacks to the driver.
TEST(GtkDesktop, PageReachesMethodsEventsAndStreamedAssets) {
  ASSERT_TRUE(shell::GtkDesktop::display_available());
  Page page;
  std::promise<std::string> report;
  std::promise<std::string> pong;
  std::atomic<int> spied{0};

  shell::Options options;
  options.title = "bridge";
  options.size = {640, 480};
  options.asset_handler = page.handler();
  options.methods["Echo"] = [](std::string_view args) -> base::Result<std::string> { return std::string(args); };
  options.methods["Fail"] = [](std::string_view) -> base::Result<std::string> { return base::fail("it failed: as asked"); };
  // Counts the calls that get through. Only the foreign frame tries this method, so the count must
  // stay at zero.
  options.methods["Spy"] = [&spied](std::string_view) -> base::Result<std::string> {
    ++spied;
    return std::string("null");
  };
  options.methods["Report"] = [&report](std::string_view args) -> base::Result<std::string> {
    // A promise takes one value only, which fits the page calling Report once.
    report.set_value(std::string(args));
    return std::string("null");
  };
  int closes = 0;
  // True prevents the close, so the first quit is turned down and the second ends the run.
  options.hooks.before_close = [&closes](shell::Desktop&) { return ++closes == 1; };
  auto desktop = shell::GtkDesktop::create(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().text();
  shell::GtkDesktop& d = **desktop;

  std::thread driver([&] {
    auto reported = report.get_future();
    if (!ready(reported)) {
      ADD_FAILURE() << "the page never reported";
      // Quit is needed twice here as well, because before_close prevents the first. Without the
      // second, run() would not return and the driver could not be joined.
      d.quit();
      d.quit();
      return;
    }
    auto r = base::json::parse(reported.get());
    ASSERT_TRUE(r && r->is_array() && r->as_array().size() == 1) << reported.get();
    Value got = r->as_array()[0];
    // The page sorted the names, and JavaScript puts capitals before small letters, so the bound
    // methods come ahead of the bridge's own functions.
    EXPECT_EQ(got["names"].to_string(), R"(["Echo","Fail","Report","Spy","call","chosenFile","emit","off","on"])");
    // Echo returns its argument text as it came, so the page gets its own arguments back as one
    // array.
    EXPECT_EQ(got["echo"].to_string(), R"([1,"two",{"three":3}])");
    EXPECT_EQ(got["fail"].to_string(), R"(["rejected","it failed: as asked"])");
    EXPECT_EQ(got["unknown"].to_string(), R"(["rejected","no bound method named \"Nope\""])");
    Value big = got["big"];
    EXPECT_EQ(big["status"].to_string(), "200");
    EXPECT_EQ(big["length"].to_string(), std::to_string(kBigBytes));
    // Equal checksums show that the streamed bytes arrived complete and in order, which the length
    // alone would not.
    EXPECT_EQ(big["sha"].to_string(), "\"" + page.big_sha + "\"");
    Value range = got["range"];
    EXPECT_EQ(range["status"].to_string(), "206");
    EXPECT_EQ(range["length"].to_string(), "1024");
    EXPECT_EQ(range["sha"].to_string(), "\"" + page.range_sha + "\"");
    // The number after the slash is the size of the whole file, 4194304, not that of the part.
    EXPECT_EQ(range["content_range"].to_string(), "\"bytes 1048576-1049599/" + std::to_string(kBigBytes) + "\"");
    // The keys are expected in sorted order, not in the order the page wrote them.
    EXPECT_EQ(got["put"].to_string(), R"({"reply_header":"yes","status":201,"text":"PUT x=1 hello body"})");
    // The text has no " no-handler" at its end, so posting the message did not throw in the frame.
    // That makes the Spy count below the proof that the message had no effect.
    EXPECT_EQ(got["frame"].to_string(), R"("undefined")");
    EXPECT_EQ(got["untyped"].to_string(), R"("text/html; charset=utf-8")");
    EXPECT_EQ(spied.load(), 0);

    auto ponged = pong.get_future();
    // Listening starts before "ping" goes out, since the page answers it at once with "pong".
    d.on_event("pong", [&pong](std::string_view data) { pong.set_value(std::string(data)); });
    d.emit("ping", R"({"n":1})");
    if (ready(ponged)) {
      EXPECT_EQ(ponged.get(), R"({"got":{"n":1}})");
    } else {
      ADD_FAILURE() << "the page's event never arrived";
    }
    d.quit();  // prevented by before_close
    d.quit();
  });
  auto ran = d.run();
  // Joined before the result is checked, because a failed ASSERT leaves the test and the driver
  // uses the locals above.
  driver.join();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(*ran, shell::RunEnd::quit);
  // One prevented close and one that went through.
  EXPECT_EQ(closes, 2);
}

// Covers a desktop's three stages: before the run, during it with calls from a second thread, and
// after the window has closed.
TEST(GtkDesktop, WindowCallsFromOtherThreadsAndAfterTheClose) {
  ASSERT_TRUE(shell::GtkDesktop::display_available());
  shell::Options options;
  options.title = "window";
  options.size = {600, 400};
  // Sets a least width only; the zero leaves the height free, as the second resize below shows.
  options.min_size = {520, 0};
  std::promise<void> loaded;
  options.hooks.dom_ready = [&loaded](shell::Desktop&) { loaded.set_value(); };
  bool shut_down = false;
  options.hooks.shutdown = [&shut_down](shell::Desktop&) { shut_down = true; };
  auto desktop = shell::GtkDesktop::create(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().text();
  shell::GtkDesktop& d = **desktop;

  // Not open yet: an answer at once, not a wait.
  EXPECT_FALSE(d.message_dialog({}));

  std::thread driver([&] {
    auto f = loaded.get_future();
    if (!ready(f)) {
      ADD_FAILURE() << "the start page never loaded";
      d.quit();
      return;
    }
    d.set_size({700, 500});
    // The new size can be read as soon as set_size returns, with no wait in between.
    EXPECT_EQ(d.size(), (shell::Size{700, 500}));
    d.set_size({100, 100});
    // Each side is limited by itself: the width 100 is raised to 520 and the height 100 is kept.
    EXPECT_EQ(d.size(), (shell::Size{520, 100}));
    ASSERT_TRUE(d.set_clipboard_text("copied text"));
    auto text = d.clipboard_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "copied text");
    d.quit();
  });
  auto ran = d.run();
  driver.join();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(shut_down);

  // The late calls run on their own thread and report through a future, because the wait on a
  // future can be limited and join() cannot.
  std::promise<bool> failed;
  std::thread late([&] {
    auto dialog = d.message_dialog({});
    auto clip = d.clipboard_text();
    // True only if both calls came back with an error.
    failed.set_value(!dialog && !clip);
  });
  auto answer = failed.get_future();
  ASSERT_TRUE(ready(answer)) << "a call after the close waited";
  EXPECT_TRUE(answer.get());
  late.join();
  // A desktop whose run has ended cannot be run a second time.
  EXPECT_FALSE(d.run());
}

// A lock the launch took before its window (SingleInstance::held) goes when the run ends, as
// one the shell takes itself does: a launch after the window has closed takes it.
TEST(GtkDesktop, TheLockTakenBeforeTheWindowGoesWithTheRun) {
  ASSERT_TRUE(shell::GtkDesktop::display_available());
  test_support::TempDir dir{"varnic-gtk-lock"};
  auto taken = shell::InstanceLock::take(dir.path(), "VarnicConnect");
  ASSERT_TRUE(taken) << taken.error().text();
  shell::Options options;
  options.cache_dir = dir.path();
  // The lock moves into the options and from there to the desktop, so the test no longer holds it
  // itself.
  options.single_instance = shell::SingleInstance{"VarnicConnect", {}, {}, std::move(*taken)};
  // Closes the window as soon as the start page is ready, so the run ends without a driver thread.
  options.hooks.dom_ready = [](shell::Desktop& d) { d.quit(); };
  auto desktop = shell::GtkDesktop::create(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().text();
  auto ran = (*desktop)->run();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(*ran, shell::RunEnd::quit);
  // The desktop object still exists at this point, so getting the lock again shows that the end of
  // the run released it, not the destructor.
  auto again = shell::InstanceLock::take(dir.path(), "VarnicConnect");
  EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
