/*
 * Checks the headless desktop, which keeps window, clipboard, dialogs, events and pages in memory,
 * through its public calls and its trace. Tests that act on a running desktop start it with a
 * Runner and wait for dom_ready; others call run() themselves with a startup hook that quits, or
 * do not run it at all. Hooks and menu entries are expected on the thread that runs the desktop,
 * bound methods and page events on others, so what these share with the test sits behind a Signal,
 * a mutex or an atomic.
 */
#include "shell/headless_desktop.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "test_support.h"

using base::json::Value;
using shell_test::element;
using shell_test::json_of;
using shell_test::member;
using shell::HeadlessDesktop;
using shell_test::Runner;
using shell_test::Signal;
using shell_test::TempDir;

namespace {

// Reports a failed create as a test failure with its error text and returns null, so callers can
// use the pointer directly in the normal case.
std::unique_ptr<HeadlessDesktop> make(shell::Options options) {
  auto d = HeadlessDesktop::create(std::move(options));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
  return d ? std::move(*d) : nullptr;
}

// A thread-safe list of what happened, in order.
struct Journal {
  // Guards items, which hooks on the desktop's thread and the test both touch.
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the caller can compare it while entries are still
  // being added.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return items;
  }
};

}  // namespace

// Follows a whole run: startup, the start page, a prevented close, a close that goes through, and
// shutdown. The journal records the order across the hooks and the asset handler.
TEST(HeadlessDesktop, HooksRunInOrderAndBeforeCloseCanPreventOnce) {
  Journal journal;
  Signal ready;
  int closes = 0;
  std::thread::id main_thread;
  shell::Options o;
  o.title = "Varnic Connect";
  o.asset_handler = [&](http::Request& req, http::ResponseWriter& w) {
    journal.add("asset " + req.method + " " + req.path);
    // The request is handed straight to the handler, so there is no host or peer address to
    // report.
    EXPECT_TRUE(req.host.empty());
    EXPECT_TRUE(req.remote_addr.empty());
    (void)w.write("<html>launcher</html>");
  };
  o.hooks.startup = [&](shell::Desktop& d) {
    // Startup runs on the desktop's main thread, so its id serves to check the thread of
    // before_close later.
    main_thread = std::this_thread::get_id();
    journal.add("startup");
    // The size used when the options name none.
    EXPECT_EQ(d.size(), (shell::Size{1024, 768}));
  };
  o.hooks.dom_ready = [&](shell::Desktop&) {
    journal.add("dom_ready");
    ready.set();
  };
  o.hooks.before_close = [&](shell::Desktop&) {
    // The test thread asks for the close, but the hook must still run on the main thread.
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    journal.add("before_close");
    return ++closes == 1;  // the first close is prevented
  };
  o.hooks.shutdown = [&](shell::Desktop&) { journal.add("shutdown"); };
  auto d = make(std::move(o));
  Runner run(*d);
  ASSERT_TRUE(ready.wait());
  EXPECT_TRUE(d->running());

  auto first = d->request_close();
  ASSERT_TRUE(first.has_value());
  // False means that the hook prevented the close; an error is kept for a desktop that is not
  // running, as checked at the end.
  EXPECT_FALSE(*first);
  EXPECT_TRUE(d->running());
  auto second = d->request_close();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);

  auto end = run.result();
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, shell::RunEnd::quit);
  EXPECT_FALSE(d->running());
  // before_close appears once for each request, shutdown only for the one that closed.
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"startup", "asset GET /", "dom_ready", "before_close",
                                                      "before_close", "shutdown"}));
  EXPECT_FALSE(d->request_close().has_value());
  EXPECT_FALSE(d->run().has_value()) << "a desktop runs only once";
}

TEST(HeadlessDesktop, QuitFromStartupEndsAfterTheStartPage) {
  std::atomic<bool> before_close{false};
  shell::Options o;
  // The quit comes before the start page has loaded, but is acted on only after dom_ready.
  o.hooks.startup = [](shell::Desktop& d) { d.quit(); };
  o.hooks.before_close = [&](shell::Desktop&) {
    before_close = true;
    return false;
  };
  auto d = make(std::move(o));
  // Called directly on the test's thread; the quit from startup is what makes it return.
  auto end = d->run();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(before_close);
  auto methods = d->traced_methods();
  // Gives the index of a method's first entry in the trace, so a smaller number means an earlier
  // call.
  auto pos = [&](const std::string& m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  EXPECT_LT(pos("startup"), pos("load"));
  EXPECT_LT(pos("load"), pos("dom_ready"));
  EXPECT_LT(pos("dom_ready"), pos("before_close"));
  EXPECT_LT(pos("before_close"), pos("shutdown"));
}

TEST(HeadlessDesktop, PagesLoadAndReloadThroughTheAssetHandler) {
  std::atomic<int> served{0};
  shell::Options o;
  o.asset_handler = [&](http::Request& req, http::ResponseWriter& w) {
    // The number goes into the body, which shows whether a page was fetched again or merely kept.
    int n = ++served;
    if (req.path == "/missing") {
      w.write_header(404);
      return;
    }
    w.header().set("Content-Type", "text/html");
    (void)w.write("page " + std::to_string(n) + " of " + req.path + "?" + req.raw_query);
  };
  o.hooks.startup = [](shell::Desktop& d) { d.quit(); };
  auto d = make(std::move(o));
  ASSERT_TRUE(d->run().has_value());

  // The run is over by now, yet pages still load: the calls below go through the asset handler on
  // this thread.
  auto page = d->page();
  EXPECT_EQ(page.url, "/");
  EXPECT_EQ(page.status, 200) << "a body without a status is served as 200";
  // The question mark comes from the handler's text; the start page has an empty query.
  EXPECT_EQ(page.body, "page 1 of /?");
  EXPECT_EQ(page.header.get("Content-Type"), "text/html");

  d->reload();
  EXPECT_EQ(d->page().body, "page 2 of /?");
  EXPECT_EQ(d->page().loads, 2);

  d->navigate("/connect/apps?x=1");
  EXPECT_EQ(d->page().body, "page 3 of /connect/apps?x=1");
  // Reload repeats the current address with its query, not the start page.
  d->reload();
  EXPECT_EQ(d->page().body, "page 4 of /connect/apps?x=1");

  d->navigate("/missing");
  EXPECT_EQ(d->page().status, 404);

  d->navigate("https://example.invalid/sign-in");
  // The five are the start page, a reload, the apps page, its reload and the missing page.
  EXPECT_EQ(served.load(), 5) << "an outside address does not reach the asset handler";
  EXPECT_EQ(d->page().url, "https://example.invalid/sign-in");
  EXPECT_FALSE(d->page().from_asset_handler);
}

// The expected positions fit a virtual screen of 1920 by 1080. Centring halves the space left
// over: (1920 - 520) / 2 = 700 across and (1080 - 456) / 2 = 312 down.
TEST(HeadlessDesktop, WindowGeometryOnTheVirtualScreen) {
  shell::Options o;
  o.title = "Varnic Connect";
  o.size = {520, 456};
  o.min_size = {520, 0};
  auto d = make(std::move(o));
  auto w = d->window();
  EXPECT_EQ(w.position, (shell::Position{700, 312})) << "a window without a position starts centred";
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.always_on_top);

  d->set_size({1040, 912});
  d->set_position({100, 80});
  EXPECT_EQ(d->size(), (shell::Size{1040, 912}));
  EXPECT_EQ(d->position(), (shell::Position{100, 80}));
  d->centre();
  // The larger window leaves (1920 - 1040) / 2 = 440 and (1080 - 912) / 2 = 84.
  EXPECT_EQ(d->position(), (shell::Position{440, 84}));

  d->set_size({300, 200});
  // Only the width has a minimum, so 300 becomes 520 and the height 200 stays.
  EXPECT_EQ(d->size(), (shell::Size{520, 200})) << "the minimum width holds";
  d->set_size({2400, 1200});
  d->centre();
  // Plain halving would give -240 and -60; both are raised to zero.
  EXPECT_EQ(d->position(), (shell::Position{0, 0})) << "a window larger than the screen stays on it";

  // Hidden and minimised are separate states, so each is set here and undone by its own call
  // below.
  d->hide();
  d->minimise();
  d->set_always_on_top(true);
  d->set_title("Other");
  w = d->window();
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.minimised);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_EQ(w.title, "Other");
  d->unminimise();
  d->show();
  w = d->window();
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimised);
}

TEST(HeadlessDesktop, OptionsSetTheStartingWindow) {
  shell::Options o;
  o.size = {600, 400};
  // A position given in the options is used as it stands, in place of the centred one.
  o.position = shell::Position{150, 130};
  o.start_hidden = true;
  o.always_on_top = true;
  auto d = make(std::move(o));
  auto w = d->window();
  EXPECT_EQ(w.position, (shell::Position{150, 130}));
  EXPECT_EQ(w.size, (shell::Size{600, 400}));
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.always_on_top);
}

// The entries are chosen from the test thread, while their actions must run on the thread that ran
// startup.
TEST(HeadlessDesktop, MenuEntriesRunOnTheMainThreadByLabel) {
  Journal journal;
  Signal ready;
  std::thread::id main_thread;
  std::atomic<bool> reload_on_main{false};
  shell::Options o;
  o.asset_handler = [](http::Request&, http::ResponseWriter& w) { (void)w.write("x"); };
  o.hooks.startup = [&](shell::Desktop&) { main_thread = std::this_thread::get_id(); };
  o.hooks.dom_ready = [&](shell::Desktop&) { ready.set(); };
  // The menu has to be built before the desktop exists, so the entries capture this pointer by
  // reference. It is filled in after make() and before the run starts, ahead of the first action.
  HeadlessDesktop* self = nullptr;
  o.menu.items = {
      shell::MenuItem::submenu(
          "Varnic",
          {shell::MenuItem::entry("Reload", shell::KeyCombo::cmd("r"),
                                  [&] {
                                    reload_on_main = std::this_thread::get_id() == main_thread;
                                    self->reload();
                                  }),
           shell::MenuItem::entry("Open in browser", shell::KeyCombo::cmd_option("b"),
                                  [&] { journal.add("open"); }),
           shell::MenuItem::separator(),
           shell::MenuItem::entry("Close Window", shell::KeyCombo::cmd("w"), [&] { self->hide(); }),
           shell::MenuItem::entry("Quit Application", shell::KeyCombo::cmd("q"), [&] { self->quit(); })}),
      shell::MenuItem::edit_menu()};
  auto d = make(std::move(o));
  self = d.get();
  Runner run(*d);
  ASSERT_TRUE(ready.wait());

  ASSERT_TRUE(d->activate_menu("Reload").has_value());
  // activate_menu waits for the action to finish, so its effects can be checked without a further
  // signal.
  EXPECT_TRUE(reload_on_main);
  EXPECT_EQ(d->page().loads, 2) << "the action has run when activate_menu returns";
  ASSERT_TRUE(d->activate_menu("Open in browser").has_value());
  EXPECT_EQ(journal.get(), std::vector<std::string>{"open"});
  ASSERT_TRUE(d->activate_menu("Close Window").has_value());
  // Closing the window from the menu only hides it; the run goes on, and the entries chosen
  // afterwards depend on that.
  EXPECT_FALSE(d->window().visible);

  auto missing = d->activate_menu("Nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no menu entry \"Nope\"");
  EXPECT_FALSE(d->activate_menu("Varnic").has_value()) << "a submenu is not an entry";

  // No before_close hook is set, so this quit ends the run at once.
  ASSERT_TRUE(d->activate_menu("Quit Application").has_value());
  ASSERT_TRUE(run.result().has_value());
}

// Modifiers come first in the text, joined by plus signs, and a letter key is written as a
// capital. A combination without a key gives an empty text.
TEST(Menu, KeyCombinationTexts) {
  EXPECT_EQ(shell::KeyCombo::cmd("r").text(), "CmdOrCtrl+R");
  EXPECT_EQ(shell::KeyCombo::cmd_option("b").text(), "CmdOrCtrl+OptionOrAlt+B");
  EXPECT_EQ((shell::KeyCombo{"F5", false, false, true}).text(), "Shift+F5");
  EXPECT_EQ(shell::KeyCombo{}.text(), "");
}

// One queue serves every kind of dialog: each call takes the next entry, whether answer or
// failure, and defaults apply only once the queue is empty.
TEST(HeadlessDesktop, DialogsAnswerFromTheScriptThenByDefault) {
  shell::Options o;
  auto d = make(std::move(o));
  shell::MessageDialog quit{shell::DialogKind::question, "Quit?",
                            "Are you sure you want to quit? Quitting disconnects all remote desktop connections.",
                            {"Yes", "No"}, "", ""};
  d->script_dialog_answer("No");
  d->script_dialog_failure("no display");
  // The third entry is a file path because the third dialog asked below is a save dialog.
  d->script_dialog_answer("/tmp/chosen.rdp");

  EXPECT_EQ(d->message_dialog(quit).value(), "No");
  auto failed = d->message_dialog(quit);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no display");
  EXPECT_EQ(d->save_dialog({"Save file", "", "x.rdp", true}).value(), "/tmp/chosen.rdp");

  // Script used up: defaults.
  EXPECT_EQ(d->message_dialog(quit).value(), "Yes") << "no default named: the first button";
  shell::MessageDialog with_default = quit;
  with_default.default_button = "No";
  // A named default wins over the first button.
  EXPECT_EQ(d->message_dialog(with_default).value(), "No");
  // A dialog without buttons is answered as if it had a single OK button.
  EXPECT_EQ(d->message_dialog({shell::DialogKind::info, "Sample", "text", {}, "", ""}).value(), "OK");
  EXPECT_EQ(d->save_dialog({"Save file", "", "x.rdp", true}).value(), "") << "unscripted save is cancelled";

  auto lines = d->trace_lines();
  ASSERT_FALSE(lines.empty());
  // The first trace line belongs to the first dialog, so neither creating the desktop nor queueing
  // answers adds a line.
  Value first = json_of(lines.front());
  EXPECT_EQ(member(first, "method"), "message_dialog");
  EXPECT_EQ(member(element(member(first, "args"), 0), "title"), "Quit?");
  EXPECT_EQ(member(element(member(first, "args"), 0), "kind"), "question");
  EXPECT_EQ(member(element(member(first, "args"), 0), "buttons"), json_of(R"(["Yes","No"])"));
  EXPECT_EQ(member(first, "result"), "No");
}

TEST(HeadlessDesktop, DialogScriptFileInTheCacheFolder) {
  TempDir dir;
  // The file may hold a bare string, an object with an answer or an object with an error, taken in
  // the order written.
  shell_test::write_file(dir.path() / "headless-dialogs.json", R"(["No", {"answer": "Yes"}, {"error": "boom"}])");
  shell::Options o;
  o.cache_dir = dir.path();
  auto d = make(std::move(o));
  shell::MessageDialog q{shell::DialogKind::question, "Quit?", "", {"Yes", "No"}, "", ""};
  EXPECT_EQ(d->message_dialog(q).value(), "No");
  EXPECT_EQ(d->message_dialog(q).value(), "Yes");
  EXPECT_EQ(d->message_dialog(q).error().text(), "boom");
  // The three entries are used up, so this is the default, the first button.
  EXPECT_EQ(d->message_dialog(q).value(), "Yes");
}

TEST(HeadlessDesktop, MalformedDialogScriptIsAnError) {
  // In turn: broken JSON, an object where a list is expected, an entry that is neither string nor
  // object, and an object without a known key.
  const char* cases[] = {"{", R"({"answer":"x"})", R"([1])", R"([{"other":"x"}])"};
  for (const char* text : cases) {
    TempDir dir;
    shell_test::write_file(dir.path() / "headless-dialogs.json", text);
    shell::Options o;
    o.cache_dir = dir.path();
    auto d = HeadlessDesktop::create(std::move(o));
    ASSERT_FALSE(d.has_value()) << text;
    // The error must name the file, so that a user can tell which one to correct.
    EXPECT_NE(d.error().text().find("headless-dialogs.json"), std::string::npos) << d.error().text();
  }
}

TEST(HeadlessDesktop, ClipboardKeepsText) {
  auto d = make({});
  EXPECT_EQ(d->clipboard_text().value(), "");
  ASSERT_TRUE(d->set_clipboard_text("https://sign-in.example/?a=1&b='2'").has_value());
  EXPECT_EQ(d->clipboard_text().value(), "https://sign-in.example/?a=1&b='2'");
}

TEST(HeadlessDesktop, OpenerCallsAreRecordedNotStarted) {
  auto d = make({});
  ASSERT_TRUE(d->open_url("http://127.0.0.1:8080").has_value());
  ASSERT_TRUE(d->open_file("/tmp/Varnic-1.rdp").has_value());
  EXPECT_FALSE(d->open_url("--help").has_value()) << "refused as it would be by the real opener";
  auto lines = d->trace_lines();
  // Only a lower limit, so the test leaves open whether the refused call is traced too.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(json_of(lines[0]), json_of(R"({"method":"open_url","args":["http://127.0.0.1:8080"]})"));
  EXPECT_EQ(json_of(lines[1]), json_of(R"({"method":"open_file","args":["/tmp/Varnic-1.rdp"]})"));
}

// Each of the methods that call note() records its thread, and the test then compares these with
// each other and with its own.
TEST(HeadlessDesktop, BoundMethodsRunEachOnTheirOwnThread) {
  // "wait" only returns once "release" has run: with calls on one thread this would deadlock.
  Signal released;
  // Guards threads, since the methods may run at the same time.
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto note = [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  };
  shell::Options o;
  o.methods["wait"] = [&](std::string_view) -> base::Result<std::string> {
    note();
    // A wait that runs out becomes an error text, so one shared thread would show up as a failed
    // comparison.
    if (!released.wait()) return base::fail("never released");
    return std::string(R"("waited")");
  };
  o.methods["release"] = [&](std::string_view) -> base::Result<std::string> {
    note();
    released.set();
    return std::string("null");
  };
  o.methods["echo"] = [&](std::string_view args) -> base::Result<std::string> {
    note();
    return std::string(args);
  };
  o.methods["fails"] = [](std::string_view) -> base::Result<std::string> {
    return base::fail("unsupported provider");
  };
  auto d = make(std::move(o));
  // call_method blocks until the method returns, so "wait" is called from a helper thread to leave
  // this one free for "release".
  auto waiting = std::async(std::launch::async, [&] { return d->call_method("wait", "[]"); });
  EXPECT_EQ(d->call_method("release", "[]").value(), "null");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), R"("waited")");
  EXPECT_EQ(d->call_method("echo", R"(["GET","/connect/os"])").value(), R"(["GET","/connect/os"])");
  EXPECT_EQ(d->call_method("fails", "[]").error().text(), "unsupported provider");
  EXPECT_EQ(d->call_method("Nope", "[]").error().text(), "no bound method named \"Nope\"");

  std::lock_guard lock(mu);
  // One thread each for "wait", "release" and "echo"; "fails" does not note its own.
  EXPECT_EQ(threads.size(), 3u);
  // Bound methods do not run on the caller's thread either.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// The desktop is not run here: events pass in both directions without the main loop.
TEST(HeadlessDesktop, EventsBothWays) {
  auto d = make({});
  // Program to page.
  d->emit("webview:reply", R"({"id":1,"data":"AAE="})");
  d->emit("plain", "not json");
  auto events = d->emitted_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "webview:reply");
  EXPECT_EQ(json_of(events[0].data_json), json_of(R"({"id":1,"data":"AAE="})"));
  // The stored data is always parsed as JSON by the page's side, so plain text has to be quoted on
  // the way.
  EXPECT_EQ(json_of(events[1].data_json), "not json") << "non-JSON data travels as a JSON string";

  // Page to program: each delivery on its own thread.
  Signal got;
  std::string data;
  std::thread::id where;
  auto sub = d->on_event("webview:request", [&](std::string_view json_text) {
    // data and where are written before the signal is set, so the test may read them without a
    // lock once wait() has returned.
    data = std::string(json_text);
    where = std::this_thread::get_id();
    got.set();
  });
  // The result is the number of listeners reached: none for this name, one for the next.
  EXPECT_EQ(d->page_emit("other", "1"), 0u);
  EXPECT_EQ(d->page_emit("webview:request", R"([1,2])"), 1u);
  ASSERT_TRUE(got.wait());
  EXPECT_EQ(json_of(data), json_of("[1,2]"));
  EXPECT_NE(where, std::this_thread::get_id());
  d->off_event(sub);
  // Once the subscription has been removed, the same event finds no listener.
  EXPECT_EQ(d->page_emit("webview:request", "null"), 0u);
}

// Makes a few calls during startup and one after the run, then checks that memory and file hold
// the same lines and that method arguments are left out.
TEST(HeadlessDesktop, TraceGoesToMemoryAndFile) {
  TempDir dir;
  shell::Options o;
  o.size = {520, 456};
  o.headless.trace_file = dir.path() / "trace.jsonl";
  o.asset_handler = [](http::Request&, http::ResponseWriter& w) { (void)w.write("x"); };
  o.hooks.startup = [](shell::Desktop& d) {
    d.set_size({520, 456});
    d.reload();
    d.centre();
    d.quit();
  };
  o.methods["Secret"] = [](std::string_view) -> base::Result<std::string> { return std::string("null"); };
  auto d = make(std::move(o));
  ASSERT_TRUE(d->run().has_value());
  // This call comes after the run has ended and still has to appear in both copies of the trace.
  ASSERT_TRUE(d->call_method("Secret", R"(["hunter2"])").has_value());

  auto lines = d->trace_lines();
  // Read while the desktop still exists, so each line must have reached the file by now and not
  // only on destruction.
  std::string file = shell_test::read_file(dir.path() / "trace.jsonl");
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  EXPECT_EQ(file, joined);
  EXPECT_EQ(file.find("hunter2"), std::string::npos) << "method arguments stay out of the trace";

  std::vector<Value> parsed;
  for (const auto& l : lines) parsed.push_back(json_of(l));
  // Returns the first line for a method, or a null value when there is none, which then fails the
  // comparison.
  auto find = [&](const std::string& m) {
    for (const auto& j : parsed)
      if (member(j, "method") == Value(m)) return j;
    return Value();
  };
  EXPECT_EQ(member(find("set_size"), "args"), json_of("[520,456]"));
  // The 520 by 456 window centred on the virtual screen, as in the geometry test.
  EXPECT_EQ(member(find("centre"), "result"), json_of("[700,312]"));
  // A load is traced with its address and the status that came back.
  EXPECT_EQ(member(find("load"), "args"), json_of(R"(["/",200])"));
  // Only the method's name is traced; its argument "hunter2" is not.
  EXPECT_EQ(member(find("call"), "args"), json_of(R"(["Secret"])"));
  // No hook is set, and the step is traced all the same; false means that the close was not
  // prevented.
  EXPECT_EQ(member(find("before_close"), "result"), false);
  for (const auto& j : parsed) {
    // Every line needs a method and a list of arguments; a result is not required.
    EXPECT_TRUE(j.find("method") != nullptr && member(j, "args").is_array()) << j.to_string();
  }
}

TEST(HeadlessDesktop, TraceFileThatCannotBeOpenedIsAnError) {
  shell::Options o;
  // The folder does not exist, so the file cannot be opened and create() must report it instead of
  // running without a trace.
  o.headless.trace_file = "/nonexistent-folder/trace.jsonl";
  EXPECT_FALSE(HeadlessDesktop::create(std::move(o)).has_value());
}

// Uses only what each desktop offers, with no back end named. Startup quits by itself, so run()
// returns without outside help.
TEST(MakeDesktop, GivesAWorkingDesktop) {
  shell::Options o;
  std::atomic<bool> started{false};
  o.hooks.startup = [&](shell::Desktop& d) {
    started = true;
    d.quit();
  };
  auto d = shell::make_desktop(std::move(o));
  ASSERT_TRUE(d.has_value());
  auto end = (*d)->run();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, shell::RunEnd::quit);
  EXPECT_TRUE(started);
}
