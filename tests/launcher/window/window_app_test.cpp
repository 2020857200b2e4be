// The window application object: the request methods through the window's route table, and
// the other bound methods against the headless desktop (not running, so its calls act at once
// and are recorded in its trace).
#include "launcher/window/window_app.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "launch_test_support.h"
#include "launcher/appserver/application_server.h"
#include "launcher/routes/table.h"
#include "shell/headless_desktop.h"

using launch_test::TempDir;

namespace {

// The outcome as the page reads it: "" for success, else the reason.
std::string outcome(const base::Result<void>& r) { return r ? "" : r.error().text(); }
std::string save_outcome(const base::Result<bool>& r) { return !r ? r.error().text() : *r ? "" : "cancelled"; }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = launch_test::new_state(dir);
    state->set_port(8080);
    shell::Options o;
    o.title = "Varnic Connect";
    o.size = {520, 456};
    o.asset_handler = launcher::route_table(*state, false);
    desktop = *shell::HeadlessDesktop::create(std::move(o));
    app = std::make_unique<launcher::App>(launcher::route_table(*state, false), *state);
    app->startup(*desktop);
  }

  // Trace lines from `from` on, each as "method" or "method [args]".
  std::vector<std::string> trace_since(size_t from) {
    std::vector<std::string> out;
    auto lines = desktop->trace_lines();
    for (size_t i = from; i < lines.size(); ++i) {
      auto v = base::json::parse(lines[i]);
      std::string s = v->find("method")->as_string();
      if (const auto* a = v->find("args"); a && !a->as_array().empty()) s += " " + a->to_string();
      out.push_back(s);
    }
    return out;
  }

  // A running application for the methods that need one.
  void fake_running() {
    launcher::appServerSetup setup;
    setup.configuration = std::make_shared<launcher::LaunchConfig>();
    setup.http_handler = [](http::Request&, http::ResponseWriter& w) { (void)w.write("app"); };
    state->set_running(std::make_shared<launcher::appServer>(std::move(setup)));
  }

  TempDir dir;
  std::unique_ptr<launcher::LauncherState> state;
  std::unique_ptr<shell::HeadlessDesktop> desktop;
  std::unique_ptr<launcher::App> app;
};

}  // namespace

TEST_F(AppTest, HttpRunsTheWindowRouteTable) {
  launcher::HTTPReply r = app->http("GET", "/connect/os");
  EXPECT_EQ(r.body, "darwin");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.header.has_value());
  EXPECT_EQ(*r.header, (http::Header::Map{
                           {"Access-Control-Allow-Headers",
                            {"Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization"}},
                           {"Access-Control-Allow-Methods", {"GET"}},
                           {"Access-Control-Allow-Origin", {"*"}},
                       }));
  auto bound = app->bound_methods().at("Http")(R"(["GET","/connect/os"])");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound,
            R"({"body":"darwin","status":0,"Header":{"Access-Control-Allow-Headers":["Accept, Content-Type, )"
            R"(Content-Length, Accept-Encoding, X-CSRF-Token, Authorization"],"Access-Control-Allow-Methods":["GET"],)"
            R"("Access-Control-Allow-Origin":["*"]}})");
}

TEST(App, RepliesKeepPiecesInOrderAndLateHeaders) {
  TempDir dir;
  auto state = launch_test::new_state(dir);
  std::string seen_type, seen_body, seen_method;
  launcher::App app([&](http::Request& r, http::ResponseWriter& w) {
    seen_method = r.method;
    seen_type = r.header.get("Content-Type");
    seen_body = r.body;
    EXPECT_TRUE(r.host.empty());
    EXPECT_TRUE(r.remote_addr.empty());
    EXPECT_TRUE(r.request_uri.empty());
    w.write_header(201);
    (void)w.write("one ");
    w.header().set("X-Late", "yes");
    (void)w.write("two");
    w.write_header(202);
  }, *state);
  launcher::HTTPReply r = app.http_w_body("", "/x?a=1", "{\"k\":1}");
  EXPECT_EQ(seen_method, "GET");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, "{\"k\":1}");
  EXPECT_EQ(r.body, "one two");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.header->at("X-Late"), (std::vector<std::string>{"yes"}));

  struct Case {
    const char* body;
    bool accepted;
    const char* decoded;
  };
  for (const Case& c : {Case{"aGk-Pz8_", true, "hi>???"}, Case{"aGk=", true, "hi"}, Case{"aGk", false, ""},
                        Case{"aGk+Pz8/", false, ""}, Case{"YWJj", true, "abc"}}) {
    SCOPED_TRACE(c.body);
    launcher::HTTPReply b = app.http_binary("PUT", "/bin", c.body);
    if (c.accepted) {
      EXPECT_EQ(b.status, 202);
      EXPECT_EQ(seen_body, c.decoded);
      EXPECT_EQ(seen_type, "application/octet-stream");
    } else {
      EXPECT_EQ(b.status, 500);
      EXPECT_TRUE(b.body.starts_with("Request body not base64 encoded: illegal base64 data at input byte ")) << b.body;
      EXPECT_FALSE(b.header.has_value());
    }
  }

  launcher::HTTPReply bad = app.http("G T", "/x");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Request error: net/http: invalid method \"G T\"");
  auto bound = app.bound_methods().at("Http")(R"(["G T","/x"])");
  EXPECT_EQ(*bound, R"({"body":"Request error: net/http: invalid method \"G T\"","status":500,"Header":null})");
}

TEST_F(AppTest, InfoGivesPortSecretAndOS) {
  auto info = app->bound_methods().at("Info")("[]");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, R"({"Port":8080,"Secret":")" + state->config.secret + R"(","OS":"darwin"})");
}

TEST_F(AppTest, StartOAuthRefusesUnknownOrUnconfiguredProvidersAndOpensNothing) {
  size_t from = desktop->trace_lines().size();
  EXPECT_EQ(outcome(app->start_oauth("github")), "unsupported provider");
  EXPECT_EQ(outcome(app->start_oauth("")), "unsupported provider");
  // Without client settings no provider can start a sign-in.
  EXPECT_EQ(outcome(app->start_oauth("box")), "no OAuth client configured for box");
  EXPECT_TRUE(trace_since(from).empty());
}

TEST_F(AppTest, ConnectNeedsARunningApplicationWithALocalVMServer) {
  EXPECT_EQ(outcome(app->connect()), "No running VM server found");
  fake_running();
  EXPECT_EQ(outcome(app->connect()), "No VM server found");
}

TEST_F(AppTest, StopAppShrinksReloadsAndCentresEvenWhenNothingRuns) {
  desktop->set_size({1040, 912});
  size_t from = desktop->trace_lines().size();
  ASSERT_TRUE(app->stop_app().has_value());
  auto trace = trace_since(from);
  std::vector<std::string> window_calls;
  for (const auto& t : trace) {
    if (t.starts_with("set_size") || t == "reload" || t == "centre") window_calls.push_back(t);
  }
  EXPECT_EQ(window_calls, (std::vector<std::string>{"set_size [520,456]", "reload", "centre"}));
  EXPECT_EQ(desktop->window().size, (shell::Size{520, 456}));
  EXPECT_EQ(desktop->window().position, (shell::Position{(1920 - 520) / 2, (1080 - 456) / 2}));
}

TEST_F(AppTest, SaveFileWritesTheChosenPathOrReportsWhy) {
  std::string target = dir.str() + "/out/report.pdf";
  std::filesystem::create_directories(dir.path() / "out");
  launch_test::write_file(target, "old content that is longer");

  desktop->script_dialog_answer(target);
  auto saved = app->bound_methods().at("SaveFile")(R"(["AAEC/w==","report.pdf"])");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, "\"\"");
  EXPECT_EQ(launch_test::read_file(target), std::string("\x00\x01\x02\xff", 4));

  auto lines = desktop->trace_lines();
  bool dialog_seen = false;
  for (const auto& l : lines) {
    if (l.find("\"save_dialog\"") != std::string::npos) {
      dialog_seen = true;
      EXPECT_NE(l.find("Save file"), std::string::npos) << l;
      EXPECT_NE(l.find("report.pdf"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(dialog_seen);

  std::string fresh = dir.str() + "/out/new.bin";
  desktop->script_dialog_answer(fresh);
  mode_t old_mask = ::umask(022);
  EXPECT_EQ(save_outcome(app->save_file("x", "new.bin")), "");
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Cancelled: nothing written, and it is no write failure.
  desktop->script_dialog_answer("");
  EXPECT_EQ(save_outcome(app->save_file("x", "a.bin")), "cancelled");

  desktop->script_dialog_failure("no display");
  EXPECT_EQ(save_outcome(app->save_file("x", "a.bin")), "Could not open file dialog to select location: no display");

  desktop->script_dialog_answer(dir.str() + "/missing/a.bin");
  EXPECT_EQ(save_outcome(app->save_file("x", "a.bin")),
            "Could not open write the file: open " + dir.str() + "/missing/a.bin: No such file or directory");
}

TEST_F(AppTest, StartRDPWritesAPrivateFileAndOpensIt) {
  // The remote-desktop client opens whether or not an application runs.
  size_t from = desktop->trace_lines().size();
  EXPECT_EQ(outcome(app->start_rdp("full address:s:10.0.0.5")), "");
  auto trace = trace_since(from);
  ASSERT_EQ(trace.size(), 1u);
  ASSERT_TRUE(trace[0].starts_with("open_file ")) << trace[0];
  std::string path = base::json::parse(trace[0].substr(10))->as_array()[0].as_string();
  std::filesystem::path p(path);
  EXPECT_EQ(p.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_TRUE(p.filename().string().starts_with("Varnic-"));
  EXPECT_EQ(p.extension(), ".rdp");
  EXPECT_EQ(launch_test::read_file(p), "full address:s:10.0.0.5");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove(p);
}

TEST_F(AppTest, SmallMethodsDoWhatTheySay) {
  size_t from = desktop->trace_lines().size();
  auto m = app->bound_methods();
  EXPECT_EQ(m.size(), 16u);
  EXPECT_EQ(*m.at("SetVersion")(R"(["4.2.1-rc1"])"), "null");
  EXPECT_EQ(*m.at("Reload")("[]"), "null");
  EXPECT_EQ(*m.at("OpenURL")(R"(["https://example.com/a"])"), "null");
  EXPECT_EQ(*m.at("MFAOpen")(R"(["https://example.com/mfa"])"), "null");
  EXPECT_EQ(*m.at("OnSecondInstanceLaunch")(R"([{"args":["-x"],"working_dir":"/"}])"), "null");
  EXPECT_EQ(*m.at("ShowDialog")("[]"), "null");
  desktop->script_dialog_failure("cannot show");
  EXPECT_FALSE(m.at("ShowDialog")("[]").has_value());
  auto trace = trace_since(from);
  std::vector<std::string> calls;
  for (const auto& t : trace) calls.push_back(t.substr(0, t.find(' ')));
  EXPECT_EQ(calls, (std::vector<std::string>{"reload", "load", "open_url", "open_url", "unminimise", "show", "message_dialog",
                                             "message_dialog"}));
}
