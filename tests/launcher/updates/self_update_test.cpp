// Self-update against a loopback store: builds signed with the development trust root by the
// openssl command, installed through the route table into the cache folder and started.
#include "launcher/updates/self_update.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "launch_test_support.h"
#include "launcher/routes/table.h"
#include "launcher/updates/updated_copy.h"
#include "shell/instance_lock.h"
#include "net/http/memory_writer.h"

namespace {

using launch_test::read_file;
using launch_test::shell_quote;

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.ok());
    state->set_stop_after_update([this] { ++stops; });
  }

  // A build: a shell script that records its arguments in "started-<tag>" in the home folder,
  // which appears whole (written beside it, then renamed), so that it is never read half written,
  // and then says that it serves, giving an address that answers (the store's).
  std::string build(const std::string& tag) const {
    std::string record = shell_quote(home.file("started-" + tag));
    std::string part = shell_quote(home.file("started-" + tag + ".part"));
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + part + " && mv " + part + " " + record + "\n" + "printf '%s\\n' " +
           shell_quote(store.url("")) + " >&3\n";
  }
  // Puts `bytes` in the store as `name` and returns the manifest text for it, signed over
  // `signed_bytes` (the same bytes unless given).
  std::string publish(const std::string& name, const std::string& bytes, const std::string& version,
                      std::string signed_bytes = "", const std::string& os = "darwin") {
    store_dir.write(name, bytes);
    scratch.write("signed", signed_bytes.empty() ? bytes : signed_bytes);
    EXPECT_EQ(launch_test::run("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign " +
                               shell_quote(launch_test::trust_root_key()) + " -out " +
                               shell_quote(scratch.file("sig")) + " " + shell_quote(scratch.file("signed"))),
              0);
    std::string sig = read_file(scratch.file("sig"));
    return R"({"version":")" + version + R"(","os":")" + os + R"(","arch":"amd64","url":")" + store.url("/" + name) +
           R"(","signature":")" + base::base64_encode(base::to_bytes(sig)) + R"("})";
  }
  http::Reply serve(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r;
    EXPECT_TRUE(http::Request::parse_target(target, r));
    r.method = method;
    r.body = body;
    http::MemoryWriter w;
    window_door(r, w);
    return w.take_reply();
  }
  std::string installed() const { return home.file("varnicConnect"); }
  std::string recorded_version() const {
    auto v = state->cache.lookup_auto_updated_version();
    return v && *v ? (*v)->to_string() : "";
  }
  // The started build records its arguments once it has run.
  std::string started(const std::string& tag) const {
    for (int i = 0; i < 500 && !std::filesystem::exists(home.file("started-" + tag)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(home.file("started-" + tag));
  }

  launch_test::TempDir home;
  launch_test::TempDir store_dir;
  launch_test::TempDir scratch;
  test_support::FakeServer store{"fake_update_store.py", {"--root", store_dir.str()}};
  std::unique_ptr<launcher::LauncherState> state = launch_test::new_state(
      home, [](launcher::LauncherConfig& c) { c.launcher_args = {"-connect-frontend-dir", "/x y"}; });
  http::Handler window_door = launcher::route_table(*state, false);
  int stops = 0;
};

TEST_F(SelfUpdate, InfoNamesTheStoreOfTheSettingWithItsSlash) {
  ASSERT_TRUE(state->cache.save_settings_json(R"({"connectUpdateBaseURL":")" + store.url("/store") + R"("})"));
  http::Reply reply = serve("GET", "/connect/update");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.get("Content-Type"), "application/json;charset=utf-8");
  std::string base = store.url("/store/");
  EXPECT_EQ(reply.body, R"({"baseURL":")" + base + R"(","os":"darwin","arch":"amd64","manifestFileName":")" +
                            R"(varnicConnect_darwin_amd64.manifest.json","manifestURL":")" + base +
                            R"(varnicConnect_darwin_amd64.manifest.json"})");
  ASSERT_TRUE(state->cache.save_settings_json("{}"));
  EXPECT_NE(serve("GET", "/connect/update").body.find(R"("baseURL":"https://)"), std::string::npos);
}

TEST_F(SelfUpdate, InstallsStartsAndRotatesSignedBuilds) {
  std::string first = build("first");
  http::Reply reply = serve("POST", "/connect/update", publish("b1", first, "4.0.17"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Its length is declared, so the flush sends it whole before the stop can end the program.
  EXPECT_EQ(reply.header.get("Content-Length"), "0");
  EXPECT_EQ(read_file(installed()), first);
  struct stat st{};
  ASSERT_EQ(::stat(installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(home.file("varnicConnect.old")));
  EXPECT_EQ(started("first"), "-connect-frontend-dir\n/x y\n");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(recorded_version(), "4.0.17");

  std::string second = build("second");
  ASSERT_EQ(serve("POST", "/connect/update", publish("b2", second, "4.0.18")).status, 200);
  EXPECT_EQ(read_file(installed()), second);
  EXPECT_EQ(read_file(home.file("varnicConnect.old")), first);
  EXPECT_EQ(started("second"), "-connect-frontend-dir\n/x y\n");
  EXPECT_EQ(recorded_version(), "4.0.18");
}

TEST_F(SelfUpdate, RefusesATamperedBuildOrAnotherPlatformWithoutTouchingTheFiles) {
  std::string genuine = build("genuine");
  std::string tampered = genuine;
  tampered.back() ^= 1;
  http::Reply bad = serve("POST", "/connect/update", publish("t", tampered, "4.0.17", genuine));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to download and verify application: signature verification failed: ", 0), 0u) << bad.body;
  http::Reply linux_build = serve("POST", "/connect/update", publish("l", genuine, "4.0.17", "", "linux"));
  EXPECT_EQ(linux_build.status, 400);
  EXPECT_EQ(linux_build.body,
            "Specified Application built for different platorm.\n\nNew application is built for\t: OS=linux "
            "Arch=amd64\nCurrent application is built for: OS=darwin Arch=amd64\n\n");
  http::Reply missing = serve("POST", "/connect/update", R"({"version":"4.0.17","os":"darwin","arch":"amd64","url":")" +
                                                            store.url("/none") + R"(","signature":""})");
  EXPECT_EQ(missing.body, "Failed to download and verify application: HTTP response returned status code 404: 404 Not Found\n");
  EXPECT_EQ(serve("POST", "/connect/update", R"({"version":"four"})").status, 400);
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_FALSE(std::filesystem::exists(home.file("varnicConnect.old")));
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(recorded_version(), "");
}

// The updating launcher goes on when its new copy ends before it serves: the reply says why
// (its exit status and last line of standard error), the previous build and version are put
// back, the single-instance lock is held again, and a later good build still installs.
TEST_F(SelfUpdate, ABuildThatEndsAtOnceLeavesThisLauncherRunning) {
  auto taken = shell::InstanceLock::take(home.str(), "VarnicConnect");
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  std::shared_ptr<shell::InstanceLock> lock = std::move(*taken);
  state->set_instance_lock(lock);
  std::string good = build("good");
  ASSERT_EQ(serve("POST", "/connect/update", publish("g", good, "4.0.17")).status, 200);
  EXPECT_EQ(stops, 1);
  // The lock went to the copy; this launcher takes it back for the next update.
  ASSERT_TRUE(lock->take_back().has_value());

  http::Reply reply =
      serve("POST", "/connect/update", publish("bad", "#!/bin/sh\necho 'bad build starting' >&2\nexit 3\n", "4.0.18"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            "The new version 4.0.18 did not start (exit status 3: bad build starting). This version goes on.\n");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(read_file(installed()), good);
  EXPECT_FALSE(std::filesystem::exists(home.file("varnicConnect.old")));
  EXPECT_EQ(recorded_version(), "4.0.17");
  auto again = shell::InstanceLock::take(home.str(), "VarnicConnect");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::has_code(again.error(), shell::kErrInstanceRunning));

  std::string later = build("later");
  ASSERT_EQ(serve("POST", "/connect/update", publish("l", later, "4.0.19")).status, 200);
  EXPECT_EQ(started("later"), "-connect-frontend-dir\n/x y\n");
  EXPECT_EQ(recorded_version(), "4.0.19");
  EXPECT_EQ(stops, 2);
}

TEST_F(SelfUpdate, ABuildThatCannotStartPutsTheOldOneBack) {
  std::string good = build("good");
  ASSERT_EQ(serve("POST", "/connect/update", publish("g", good, "4.0.17")).status, 200);
  http::Reply reply = serve("POST", "/connect/update", publish("x", "#!/nonexistent/interpreter\n", "4.0.18"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind("Failed to execute new application: start " + installed() + ": ", 0), 0u) << reply.body;
  EXPECT_EQ(read_file(installed()), good);
  EXPECT_FALSE(std::filesystem::exists(home.file("varnicConnect.old")));
  EXPECT_EQ(recorded_version(), "4.0.17");
  EXPECT_EQ(stops, 1);
}

// A copy that does not serve in time, or names an address that does not answer, is ended and
// reported; nothing of it is left running.
TEST(UpdatedCopy, ACopyThatDoesNotServeIsEndedAndSaysWhy) {
  launch_test::TempDir dir;
  struct Case {
    std::string script;
    std::string failure_start;
  } cases[] = {
      {"echo 'still thinking' >&2\nexec sleep 60\n", "it did not answer within 1 s"},
      {"echo 'http://127.0.0.1:1' >&3\nexec sleep 60\n", "it did not answer at http://127.0.0.1:1: "},
      {"echo 'file:///etc/passwd' >&3\nexec sleep 60\n", "it gave the address \"file:///etc/passwd\""},
      {"kill -9 $$\n", "signal: killed"},
  };
  for (const Case& c : cases) {
    dir.write("copy", "#!/bin/sh\n" + c.script);
    ASSERT_EQ(::chmod(dir.file("copy").c_str(), 0755), 0);
    auto copy = launcher::UpdatedCopy::start({dir.file("copy")}, {});
    ASSERT_TRUE(copy.has_value()) << copy.error().text();
    launcher::CopyOutcome outcome = copy->wait_until_serving(std::chrono::seconds(1));
    EXPECT_FALSE(outcome.serving) << c.script;
    EXPECT_EQ(outcome.failure.rfind(c.failure_start, 0), 0u) << outcome.failure;
    EXPECT_NE(::kill(copy->pid(), 0), 0) << "the copy still runs: " << c.script;
  }
}

TEST(SelfUpdateFiles, OldNameGoesBeforeTheExtension) {
  EXPECT_EQ(launcher::old_file_path("/c/varnicConnect"), "/c/varnicConnect.old");
  EXPECT_EQ(launcher::old_file_path("/c/app.exe"), "/c/app.old.exe");
}

}  // namespace
