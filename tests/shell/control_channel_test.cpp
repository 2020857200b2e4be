/*
 * Drives a running headless desktop through its control socket, one JSON command per line, and
 * compares the JSON answers. Program builds the desktop with methods, hooks and a menu, starts it
 * through a Runner and returns only after dom_ready, so a test can connect straight away. Commands
 * act on the same desktop object that the tests also inspect directly. The last test hands
 * commands to the handler without running the desktop.
 */
#include "shell/control_channel.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/headless_desktop.h"
#include "test_support.h"

using base::json::Value;
using shell_test::element;
using shell_test::json_of;
using shell_test::member;
using shell::HeadlessDesktop;
using shell_test::LineClient;
using shell_test::Runner;
using shell_test::Signal;
using shell_test::TempDir;

namespace {

// The callbacks capture this, so a Program must stay where it was built. Members are destroyed in
// reverse order: the runner goes before its desktop, and the desktop before the signals and text
// its callbacks use.
struct Program {
  TempDir dir;
  Signal ready;
  Signal got_event;
  std::string event_data;
  std::unique_ptr<HeadlessDesktop> desktop;
  std::unique_ptr<Runner> runner;

  Program() {
    shell::Options o;
    o.cache_dir = dir.path();
    o.headless.control_channel = true;
    o.asset_handler = [](http::Request&, http::ResponseWriter& w) { (void)w.write("page"); };
    o.hooks.dom_ready = [this](shell::Desktop& d) {
      // The listener is added before ready is set, so a test that emits right after construction
      // finds it in place.
      d.on_event("webview:request", [this](std::string_view data) {
        // The text is stored before the signal is set, so a test reads it only after
        // got_event.wait().
        event_data = std::string(data);
        got_event.set();
      });
      ready.set();
    };
    o.hooks.before_close = [this](shell::Desktop& d) {
      auto answer = d.message_dialog({shell::DialogKind::question, "Quit?", "", {"Yes", "No"}, "", ""});
      // True prevents the close. A dialog that fails gives false, so the close then goes ahead.
      return answer && *answer != "Yes";
    };
    o.methods["Info"] = [](std::string_view) -> base::Result<std::string> {
      return std::string(R"({"Port":8080,"Secret":"s","OS":"darwin"})");
    };
    o.methods["Echo"] = [](std::string_view args) -> base::Result<std::string> { return std::string(args); };
    // Returns text that is not JSON, to show that it reaches the client as a JSON string.
    o.methods["Plain"] = [](std::string_view) -> base::Result<std::string> { return std::string("not json"); };
    o.methods["Fails"] = [](std::string_view) -> base::Result<std::string> {
      return base::fail("No running VM server found");
    };
    // The entry reads the desktop member when it is chosen, not now, so it may be built before
    // that member is filled below.
    o.menu.items = {shell::MenuItem::submenu(
        "Varnic", {shell::MenuItem::entry("Reload", shell::KeyCombo::cmd("r"), [this] { desktop->reload(); })})};
    auto d = HeadlessDesktop::create(std::move(o));
    EXPECT_TRUE(d.has_value());
    desktop = std::move(*d);
    runner = std::make_unique<Runner>(*desktop);
    EXPECT_TRUE(ready.wait());
  }
  std::filesystem::path socket() const { return dir.path() / "shell.sock"; }
};

Value ask(LineClient& c, const std::string& line) { return json_of(c.ask(line)); }

}  // namespace

TEST(ControlChannel, RoundTripOfEveryCommand) {
  Program p;
  struct stat st {};
  ASSERT_EQ(::stat(p.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LineClient c(p.socket());
  ASSERT_TRUE(c.connected());

  // The method's JSON text is put into the answer as a value, not as a quoted string.
  EXPECT_EQ(ask(c, R"({"cmd":"call","method":"Info"})"),
            json_of(R"({"ok":true,"result":{"Port":8080,"Secret":"s","OS":"darwin"}})"));
  EXPECT_EQ(ask(c, R"({"cmd":"call","method":"Echo","args":["POST","/connect/stop",{"a":[1]}]})"),
            json_of(R"({"ok":true,"result":["POST","/connect/stop",{"a":[1]}]})"));
  EXPECT_EQ(member(ask(c, R"({"cmd":"call","method":"Plain"})"), "result"), "not json");
  EXPECT_EQ(ask(c, R"({"cmd":"call","method":"Fails"})"),
            json_of(R"({"ok":false,"error":"No running VM server found"})"));

  EXPECT_EQ(ask(c, R"({"cmd":"menu","label":"Reload"})"), json_of(R"({"ok":true})"));
  // The start page was the first load and the menu's reload the second.
  EXPECT_EQ(p.desktop->page().loads, 2);
  EXPECT_EQ(ask(c, R"({"cmd":"menu","label":"Nope"})")["ok"], false);

  EXPECT_EQ(ask(c, R"({"cmd":"emit","name":"webview:request","data":{"id":7}})"),
            json_of(R"({"ok":true,"listeners":1})"));
  // The answer gives the number of listeners, not their completion, so the test waits for the
  // handler before it reads event_data.
  ASSERT_TRUE(p.got_event.wait());
  EXPECT_EQ(json_of(p.event_data), json_of(R"({"id":7})"));

  // Bad input gets a clear error and the connection stays usable.
  EXPECT_EQ(ask(c, "{nope")["error"], "bad command: expected one JSON object");
  EXPECT_EQ(ask(c, R"({"cmd":"fly"})")["error"], "unknown command \"fly\"");
  // Echo would accept any text, so this failure shows that args which are not an array are refused
  // before the method runs.
  EXPECT_EQ(ask(c, R"({"cmd":"call","method":"Echo","args":"x"})")["ok"], false);
  EXPECT_EQ(ask(c, R"({"cmd":"dialog"})")["ok"], false);

  // The quit question answered "No" keeps the program running; "Yes" lets it close.
  EXPECT_EQ(ask(c, R"({"cmd":"dialog","answer":"No"})"), json_of(R"({"ok":true})"));
  EXPECT_EQ(ask(c, R"({"cmd":"close"})"), json_of(R"({"ok":true,"closed":false})"));
  EXPECT_TRUE(p.desktop->running());
  // The queue is empty now, so the question gets its default, the first button, which is "Yes".
  EXPECT_EQ(ask(c, R"({"cmd":"close"})"), json_of(R"({"ok":true,"closed":true})"));
  ASSERT_TRUE(p.runner->result().has_value());
  EXPECT_FALSE(std::filesystem::exists(p.socket())) << "the socket goes with the running shell";
  EXPECT_EQ(c.read_line(), "") << "the connection ends once the shell has stopped";
}

TEST(ControlChannel, SeveralConnectionsAtOnce) {
  Program p;
  LineClient a(p.socket());
  LineClient b(p.socket());
  ASSERT_TRUE(a.connected() && b.connected());
  // The later connection is asked first: a server that finished with one client before turning to
  // the next would leave this call waiting on a.
  EXPECT_EQ(member(ask(b, R"({"cmd":"call","method":"Echo","args":[2]})"), "result"), json_of("[2]"));
  EXPECT_EQ(member(ask(a, R"({"cmd":"call","method":"Echo","args":[1]})"), "result"), json_of("[1]"));
  // The quit question is unscripted here and so answered "Yes", which lets the run end.
  p.desktop->quit();
  ASSERT_TRUE(p.runner->result().has_value());
}

TEST(ControlChannel, HandleAnswersWithoutASocket) {
  // The desktop is created but not run, so close is refused, while scripting a dialog still works.
  auto d = HeadlessDesktop::create({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(json_of(shell::ControlChannel::handle(**d, R"({"cmd":"close"})")),
            json_of(R"({"ok":false,"error":"the shell is not running"})"));
  EXPECT_EQ(json_of(shell::ControlChannel::handle(**d, R"({"cmd":"dialog","error":"gone"})")),
            json_of(R"({"ok":true})"));
  // Takes the failure queued by the dialog command above.
  EXPECT_EQ((*d)->message_dialog({}).error().text(), "gone");
}
