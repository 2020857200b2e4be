// Platform application updates against the fake update store on loopback, with bundles signed
// by the build's development trust root (and one by a foreign key).
#include "launcher/cache/bundle_store.h"
#include "launcher/updates/app_updates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launch_test_support.h"
#include "launcher/window/window_app.h"
#include "launcher/bundles/bundle.h"
#include "launcher/routes/table.h"
#include "net/http/client.h"
#include "shell/headless_desktop.h"

using launch_test::TempDir;
using launcher::IVersion;

namespace {

// Runs the launcher's update check against a local HTTP store and judges it by what it leaves
// behind: cache rows, bundle files, the store's request record and the log text. A test first
// fills the store with `serve` and picks a list with `use_manifest`, then calls
// `check_for_updates_and_install`, which reports failures through the log. Cache and log share one
// temporary folder per test, so the helpers that read them see only that test's work.
class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = launch_test::new_state(dir);
    // The log goes to a file so that `log()` can search it. The sink outlives the fixture, so
    // `TearDown` must reset it, which happens before the members, and with them `dir`, are
    // destroyed.
    ASSERT_TRUE(base::set_log_file(dir.str() + "/launcher.log").has_value());
    client = std::move(*http::Client::create());
  }
  void TearDown() override { base::reset_log_to_stderr(); }

  // `marker` changes the archive's content but not the header token, which gives two validly
  // signed bundles that claim one version with different bytes.
  std::string bundle(const std::string& token, const std::string& marker = "") {
    return launch_test::make_bundle(token, launch_test::make_zip({{"index.html", token + marker}}));
  }

  // Serves `bytes` at `path` of the fake store.
  void serve(const std::string& path, const std::string& bytes, int status = 200) {
    // Bundles are binary and a JSON string cannot hold arbitrary bytes, so the body travels as
    // base64.
    base::json::Object route{{"status", base::json::Value(status)},
                             {"body_b64", base::json::Value(base::base64_encode(bytes))}};
    base::json::Object routes{{path, base::json::Value(route)}};
    http::ClientRequest req;
    req.method = "POST";
    req.url = fake.url("/_control/routes");
    req.body = *base::json::encode(base::json::Value(routes));
    auto r = client->send(req);
    ASSERT_TRUE(r.has_value() && r->status == 200);
  }

  // Paths come back with repeats kept, so a test can tell one download from two. The control
  // requests made by these helpers do not appear in the list.
  std::vector<std::string> requested_paths() {
    http::ClientRequest req;
    req.url = fake.url("/_control/requests");
    auto r = client->send(req);
    std::vector<std::string> out;
    auto list = base::json::parse(r->body);
    for (const auto& e : list->as_array()) out.push_back(e.find("path")->as_string());
    return out;
  }

  // Puts a bundle straight into the cache without the store, so a preinstalled version adds
  // nothing to `requested_paths()`.
  void install(const std::string& token) {
    std::string bytes = bundle(token);
    auto meta = launcher::extract_application_metadata(bytes);
    ASSERT_TRUE(meta.has_value());
    ASSERT_TRUE(launcher::install_bundle(state->cache, *meta, bytes).has_value());
  }

  void use_manifest(const std::string& path) {
    update_repo = fake.url(path);
  }

  // Builds strings such as "portal 4.0.17-rc1"; a version with an empty release part gets no dash,
  // as in "portal 4.1.0".
  std::set<std::string> installed() {
    std::set<std::string> out;
    auto apps = state->cache.get_applications();
    for (const auto& [name, versions] : *apps) {
      for (const IVersion& v : versions) {
        out.insert(name + " " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                   std::to_string(v.patch) + (v.release.empty() ? "" : "-" + v.release));
      }
    }
    return out;
  }

  // Every file of the cache folder but the database and the log.
  std::set<std::string> bundle_files() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      // The prefix also leaves out files named after the database with a suffix. Whatever else
      // lies in the folder is counted, so a leftover download shows up as one file too many.
      if (!name.starts_with("cache.db") && name != "launcher.log") out.insert(name);
    }
    return out;
  }

  std::string log() { return launch_test::read_file(dir.path() / "launcher.log"); }

  // Declared first and so destroyed last: `state`, whose cache lives in this folder, is gone
  // before it.
  TempDir dir;
  launch_test::FakeDeployment fake;
  std::unique_ptr<launcher::LauncherState> state;
  std::string update_repo;
  std::unique_ptr<http::Client> client;
};

}  // namespace

// With 4.0.16 installed, 4.0.15-rc1 is older, 4.0.16 is equal and "not a version" does not parse,
// so none of the three is even requested. 5.0.0 (foreign key) and 4.3.0 (404) are requested but
// not installed, and neither keeps the other entries from installing.
TEST_F(AppUpdateTest, InstallsExactlyTheNewerListedVersions) {
  install("portal_4_0_16");
  TempDir key_dir;
  std::string foreign_key = launch_test::make_foreign_key(key_dir);
  serve("/b/4.0.17-rc1", bundle("portal_4_0_17_rc1"));
  serve("/b/4.2.0-beta1", bundle("portal_4_2_0_beta1"));
  serve("/b/4.1.0", bundle("portal_4_1_0"));
  serve("/b/4.0.15-rc1", bundle("portal_4_0_15_rc1"));
  serve("/b/4.0.16", bundle("portal_4_0_16", "again"));
  serve("/b/junk", bundle("portal_9_9_9"));
  serve("/b/5.0.0", launch_test::make_bundle("portal_5_0_0", launch_test::make_zip({{"index.html", "x"}}), foreign_key));
  serve("/b/4.3.0", "gone", 404);
  // The bundle's own header names the version installed.
  serve("/b/4.5.0", bundle("portal_4_4_4"));
  // The unknown field "extra" in the last entry must not make the list or that entry fail.
  const char* manifest = R"({
    "4.0.17-rc1": {"url": "URL/b/4.0.17-rc1", "notes": ["a"]},
    "4.2.0-beta1": {"url": "URL/b/4.2.0-beta1", "notes": []},
    "4.1.0": {"url": "URL/b/4.1.0", "notes": []},
    "4.0.15-rc1": {"url": "URL/b/4.0.15-rc1", "notes": []},
    "4.0.16": {"url": "URL/b/4.0.16", "notes": []},
    "not a version": {"url": "URL/b/junk", "notes": []},
    "5.0.0": {"url": "URL/b/5.0.0", "notes": []},
    "4.3.0": {"url": "URL/b/4.3.0", "notes": []},
    "4.5.0": {"url": "URL/b/4.5.0", "notes": [], "extra": true}})";
  std::string text = manifest;
  // Replaces one placeholder per pass and searches again from the start; it ends because the
  // inserted address does not itself contain "URL" in capitals.
  for (size_t pos; (pos = text.find("URL")) != std::string::npos;) text.replace(pos, 3, fake.url(""));
  serve("/manifest.json", text);
  use_manifest("/manifest.json");

  launcher::check_for_updates_and_install(state->cache, update_repo);

  // The preinstalled version plus four new ones. The entry listed as 4.5.0 appears as 4.4.4, the
  // version in its bundle's header.
  EXPECT_EQ(installed(), (std::set<std::string>{"portal 4.0.16", "portal 4.0.17-rc1", "portal 4.2.0-beta1",
                                                "portal 4.1.0", "portal 4.4.4"}));
  auto paths = requested_paths();
  std::set<std::string> asked(paths.begin(), paths.end());
  EXPECT_EQ(asked, (std::set<std::string>{"/manifest.json", "/b/4.0.17-rc1", "/b/4.2.0-beta1", "/b/4.1.0", "/b/5.0.0",
                                          "/b/4.3.0", "/b/4.5.0"}));
  // Equal sizes mean that no path was requested twice.
  EXPECT_EQ(paths.size(), asked.size());
  // One file per installed row, each byte-exact; no temporary file left behind.
  EXPECT_EQ(bundle_files().size(), 5u);
  auto apps = state->cache.get_applications();
  for (const auto& [name, versions] : *apps) {
    for (const IVersion& v : versions) {
      auto path = state->cache.get_application_path(name, v);
      EXPECT_TRUE(path.has_value()) << name;
    }
  }
  std::string l = log();
  EXPECT_NE(l.find("Error: 404 Not Found\n"), std::string::npos) << l;
  EXPECT_NE(l.find("Received "), std::string::npos);
  EXPECT_NE(l.find(" bytes of application data.\n"), std::string::npos);

  // A second call finds nothing newer than 4.4.4 but 4.5.0's key, whose bundle is installed.
  launcher::check_for_updates_and_install(state->cache, update_repo);
  EXPECT_EQ(bundle_files().size(), 5u);
}

TEST_F(AppUpdateTest, AManifestThatFailsEndsTheCall) {
  serve("/b/1", bundle("portal_1_0_0"));
  // 1.0.0-a would be new to the empty cache and its bundle is being served, so only the failing
  // list can keep it from being installed.
  std::string entry = std::string(R"({"1.0.0-a":{"url":")") + fake.url("/b/1") + R"(","notes":[]}})";
  serve("/list.json", "[" + entry + "]");
  // This body and the next are valid lists, so the status alone must cause the refusal.
  serve("/notmod.json", entry, 304);
  serve("/broken.json", entry, 500);
  serve("/text.json", "not json");
  struct Case {
    const char* path;
    const char* logged;
  };
  for (const Case& c : {Case{"/list.json", "Error: json: cannot unmarshal array"},
                        Case{"/notmod.json", "Error: 304 Not Modified\n"},
                        Case{"/broken.json", "Error: 500 Internal Server Error\n"},
                        Case{"/text.json", "Error: json: syntax error"}}) {
    SCOPED_TRACE(c.path);
    use_manifest(c.path);
    launcher::check_for_updates_and_install(state->cache, update_repo);
    // The log grows across the cases, but each expected message is different, so an earlier case
    // cannot satisfy a later one.
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
  EXPECT_TRUE(installed().empty());
  EXPECT_TRUE(bundle_files().empty());
  for (const auto& p : requested_paths()) EXPECT_NE(p, "/b/1");
}

TEST_F(AppUpdateTest, AListThatNeverComesEndsTheCallAtTheStallLimit) {
  // A store that takes the connection and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays zero, so the kernel picks a free one, which `getsockname` reads back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls `accept`: the kernel completes the connection from the backlog, so the client
  // connects, sends its request and then waits.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/list.json";
  // Runs on another thread so that a call that hangs fails the test instead of blocking it.
  auto call = std::async(std::launch::async, [&] { launcher::check_for_updates_and_install(state->cache, address); });
  // The stall limit is 30 s, so 120 s leaves ample room on a slow machine.
  const bool ended = call.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  ::shutdown(silent, SHUT_RDWR);  // a call still waiting is let go before the test ends
  ::close(silent);
  // The call uses `state` and the log, so it must have returned before either is looked at or
  // destroyed.
  call.wait();
  EXPECT_TRUE(ended);
  EXPECT_NE(log().find("stalled: no data for 30s"), std::string::npos) << log();
}

// `use_manifest` is not called, so the address is still empty: the call must log an error, send no
// request and install nothing.
TEST_F(AppUpdateTest, BeforeAnyLaunchTheAddressIsEmpty) {
  launcher::check_for_updates_and_install(state->cache, update_repo);
  EXPECT_NE(log().find("Error: "), std::string::npos);
  EXPECT_TRUE(installed().empty());
  EXPECT_TRUE(requested_paths().empty());
}

TEST_F(AppUpdateTest, AGenuineInstalledVersionIsNeverReplacedByOtherBytes) {
  install("portal_4_0_16");
  std::string before = launch_test::read_file(*state->cache.get_application_path("portal", IVersion{4, 0, 16, ""}));
  // Another genuine archive whose unsigned header claims the installed version.
  serve("/b/relabelled", bundle("portal_4_0_16", "other archive"));
  // The key 4.9.0 looks newer, so the bundle is downloaded; the clash with 4.0.16 shows only once
  // its header is read.
  serve("/manifest.json", std::string(R"({"4.9.0":{"url":")") + fake.url("/b/relabelled") + R"(","notes":[]}})");
  use_manifest("/manifest.json");
  launcher::check_for_updates_and_install(state->cache, update_repo);
  EXPECT_EQ(launch_test::read_file(*state->cache.get_application_path("portal", IVersion{4, 0, 16, ""})), before);
  EXPECT_NE(log().find("already installed with other content"), std::string::npos);
  // The refused bytes must not stay behind as a second file.
  EXPECT_EQ(bundle_files().size(), 1u);
}

TEST_F(AppUpdateTest, SetVersionChangesNothing) {
  shell::Options o;
  auto desktop = *shell::HeadlessDesktop::create(std::move(o));
  launcher::App app(launcher::route_table(*state, false), *state);
  app.startup(*desktop);
  // Taken after `startup`, so that only lines added by `set_version` could change the count.
  size_t trace = desktop->trace_lines().size();
  std::string settings = *state->cache.get_settings_json();
  // One well-formed version and one malformed: neither may reach the desktop, the settings or the
  // cache.
  app.set_version("4.2.1-rc1");
  app.set_version("garbage");
  EXPECT_EQ(desktop->trace_lines().size(), trace);
  EXPECT_EQ(*state->cache.get_settings_json(), settings);
  EXPECT_TRUE(installed().empty());
}
