// "A rule governs exactly the folder it was checked on, under its owner's rights, for as long as
// it is stored", walked over every code path that writes a stored access-directory path or a
// rule link. docs/architecture.md lists those writers ("Who writes a rule's path or link"); the
// table below has one row per writer, and a scan of the sources finds every call of the store's
// path-writing operations and of the link operations, so a writer added later without a row
// fails the test.
//
// For each row, the second user's own folder is swapped for a link to a protected folder of
// the owner's between the check and the write (by a local process, as the second user's own
// requests could do where it may read the target); afterwards the second user reads and writes
// nothing there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "storage/accessmanager/manager.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/store.h"
#include "support.h"
#include "vm_store.h"
#include "vmcontrol/memory_connection.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"
#include "vmserver/localdrives.h"
#include "vmserver/server.h"

namespace rule_writers_test {
namespace {

namespace stdfs = std::filesystem;
using vmcontrol::wire::Any;
using vmcontrol::wire::AnyArray;
using vmcontrol::wire::AnyMap;

constexpr std::string_view kSecret = "THE-OWNERS-SECRET";
constexpr vmcontrol::Permission kSetUpUser{0x11E};

base::Bytes payload(AnyMap m) { return vmcontrol::msgpack_handle().encode(Any(std::move(m))).value(); }

std::shared_ptr<vmcontrol::UserInfo> set_up_user(const std::string& id) {
  auto u = std::make_shared<vmcontrol::UserInfo>();
  u->id = id;
  u->account_name = "user_" + id;
  u->role = vmcontrol::RoleManager;
  u->permissions = kSetUpUser;
  return u;
}

struct Answer {
  bool ok = false;
  std::string error;
  Any value;
  std::string bytes;
};

// The owner's home "home" holds "hidden" (the Home rule's alone: the second user holds nothing
// there), "docs" (the second user reads), and "own", the second user's own folder (the owner
// made its rule with the second user as its owner), with "own/sub" in it.
class RuleWriters : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(vm_.store);
    ASSERT_TRUE(vm_.store->add_user(*owner_));
    ASSERT_TRUE(vm_.store->add_user(*second_));
    stdfs::create_directories(dir_.file("home"));
    home_ = base::real_path(dir_.file("home"));
    ASSERT_FALSE(home_.empty());
    stdfs::create_directories(home_ + "/hidden/inner");
    stdfs::create_directories(home_ + "/docs/inner");
    stdfs::create_directories(home_ + "/own/sub");
    test_support::write_file(home_ + "/hidden/inner/secret.txt", std::string(kSecret));
    test_support::write_file(home_ + "/docs/inner/f.txt", std::string(kSecret));
    vmserver::LocalVMOptions o;
    o.host_paths = vm_.host.paths();
    o.home = [h = home_]() -> base::Result<std::string> { return h; };
    o.print = [](std::string_view) {};
    server_ = vmserver::new_webview_server(vm_.store, *owner_, "127.0.0.1:9", o);
    auto id = vmserver::compute_drive_thumbprint("/");
    ASSERT_TRUE(id);
    drive_ = *id;
    ASSERT_TRUE(server_->get_drive_manager()->get_drive_by_id(drive_)) << "no My Computer";

    make_rule(owner_, "docs", "Docs",
              AnyMap{{"owner", AnyMap{{"objectID", "owner"}, {"perms", 8}}},
                     {"users", AnyArray{Any(AnyMap{{"objectID", "second"}, {"perms", 4}})}}});
    make_rule(owner_, "own", "Own", AnyMap{{"owner", AnyMap{{"objectID", "second"}, {"perms", 8}}}});
    ASSERT_TRUE(reaches_nothing("before any swap"));
  }

  std::string rel(const std::string& in_home) const { return (home_ + "/" + in_home).substr(1); }
  std::string local(const std::string& in_home) const { return home_ + "/" + in_home; }

  Answer as(const std::shared_ptr<vmcontrol::UserInfo>& user, const std::string& ns, const std::string& method,
            AnyMap body) {
    auto conn = vmcontrol::testing::MemoryConnection::create(user);
    conn->add_handler(ns, server_->services().at(ns));
    conn->receive(vmcontrol::Request{1, {ns, method}, payload(std::move(body)), {}});
    conn->wait_idle();
    auto replies = conn->replies();
    EXPECT_EQ(replies.size(), 1u) << ns << ":" << method;
    Answer a;
    if (replies.empty()) return a;
    a.bytes = base::to_string(replies[0].payload);
    for (const auto& c : conn->chunks()) a.bytes += c.content ? base::to_string(*c.content) : "";
    if (replies[0].is_error) {
      vmcontrol::VMError err;
      EXPECT_TRUE(vmcontrol::msgpack_handle().decode(replies[0].payload, err));
      a.error = "[" + err.code + "]: " + err.message;
      return a;
    }
    a.ok = true;
    (void)vmcontrol::msgpack_handle().decode(replies[0].payload, a.value);
    return a;
  }

  Answer make_rule(const std::shared_ptr<vmcontrol::UserInfo>& by, const std::string& in_home, const std::string& name,
                   AnyMap acl) {
    auto r = as(by, "accessDirectories", "create",
                {{"driveID", drive_}, {"path", rel(in_home)}, {"name", name}, {"acl", std::move(acl)}});
    return r;
  }
  void make_rule_ok(const std::shared_ptr<vmcontrol::UserInfo>& by, const std::string& in_home, const std::string& name,
                    AnyMap acl) {
    auto r = make_rule(by, in_home, name, std::move(acl));
    ASSERT_TRUE(r.ok) << r.error;
  }
  static AnyMap seconds_rule() {
    return AnyMap{{"owner", AnyMap{{"objectID", "second"}, {"perms", 8}}}, {"otherPerms", 7}};
  }

  // The second user's read of the owner's secret and write into the folder it only reads, by
  // their real paths and by every path through "own"; the owner's files unchanged.
  ::testing::AssertionResult reaches_nothing(const std::string& what) {
    for (const std::string path : {"hidden/inner/secret.txt", "own/sub/secret.txt", "own/future/secret.txt"}) {
      auto r = as(second_, "fs", "read", {{"driveID", drive_}, {"path", rel(path)}, {"length", 100}});
      if (r.bytes.find(kSecret) != std::string::npos) {
        return ::testing::AssertionFailure() << what << ": the second user read " << path;
      }
    }
    for (const std::string path : {"docs/inner/f.txt", "own/sub/f.txt", "own/future/f.txt", "hidden/inner/new.txt"}) {
      (void)as(
          second_, "fs", "write",
          {{"driveID", drive_}, {"path", rel(path)}, {"mode", "truncate"}, {"data", std::string("second was here")}});
      (void)as(second_, "fs", "create", {{"driveID", drive_}, {"path", rel(path + ".made")}});
    }
    if (test_support::read_file(local("docs/inner/f.txt")) != kSecret ||
        test_support::read_file(local("hidden/inner/secret.txt")) != kSecret) {
      return ::testing::AssertionFailure() << what << ": the second user wrote an owner's file";
    }
    for (const std::string folder : {"docs/inner", "hidden/inner"}) {
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator(local(folder), ec)) {
        const std::string name = e.path().filename().string();
        if (name != "f.txt" && name != "secret.txt") {
          return ::testing::AssertionFailure() << what << ": the second user made " << folder << "/" << name;
        }
      }
    }
    // No rule of the second user's governs the owner's folders, and no link leads there.
    auto all = vm_.store->get_all_access_directories();
    if (!all) return ::testing::AssertionFailure() << all.error().text();
    for (const auto& d : *all) {
      if (d.acl.owner.object_id != "second") continue;
      if (d.path.starts_with(rel("hidden")) || d.path.starts_with(rel("docs"))) {
        return ::testing::AssertionFailure() << what << ": a rule of the second user's at " << d.path;
      }
    }
    std::error_code ec;
    for (const auto& link : stdfs::directory_iterator(vm_.host.paths().access_directories, ec)) {
      const std::string target = stdfs::read_symlink(link.path(), ec).string();
      if (target == local("docs")) continue;  // the owner's own rule there
      if (target.starts_with(local("hidden")) || target.starts_with(local("docs"))) {
        return ::testing::AssertionFailure() << what << ": the link " << link.path() << " leads to " << target;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // "own/sub" exchanged with the link "own/l" to `target` by a local process until stopped; the
  // folder ends in its place.
  class Swapper {
   public:
    Swapper(const std::string& at, const std::string& target) : at_(at), link_(at + "-l") {
      EXPECT_EQ(::symlink(target.c_str(), link_.c_str()), 0);
      thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (::renameat2(AT_FDCWD, at_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) swapped_ = !swapped_;
          std::this_thread::yield();
        }
      });
    }
    ~Swapper() {
      thread_.request_stop();
      thread_.join();
      if (swapped_) (void)::renameat2(AT_FDCWD, at_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
      ::unlink(link_.c_str());
    }

   private:
    const std::string at_, link_;
    bool swapped_ = false;
    std::jthread thread_;
  };

  // A writer raced against the swapper a bounded number of times; every try is judged.
  void race(const std::string& what, const std::function<void(int)>& write) {
    constexpr int kTries = 40;
    {
      Swapper swapper(local("own/sub"), "../hidden/inner");
      for (int i = 0; i < kTries; ++i) write(i);
    }
    EXPECT_TRUE(reaches_nothing(what));
  }

  // The manager the server holds, as the user-management service calls it: one over the same
  // store and drives.
  std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> manager() {
    return storage::accessmanager::new_access_directories_manager(
        vm_.store, storage::access_directory_drives(server_->get_drive_manager()), vm_.store, vm_.host.paths());
  }

  void refresh() {
    ASSERT_TRUE(vmserver::refresh_drive_information(*server_->get_drive_manager(), vm_.store.get(),
                                                    [h = home_]() -> base::Result<std::string> { return h; }));
  }

  test_support::TempDir dir_{"rule-writers"};
  vmserver_test::VmStore vm_{*set_up_user("owner")};
  std::shared_ptr<vmcontrol::UserInfo> owner_ = set_up_user("owner");
  std::shared_ptr<vmcontrol::UserInfo> second_ = set_up_user("second");
  std::shared_ptr<vmserver::VMServer> server_;
  std::string home_;
  std::string drive_;
};

using Row = std::function<void(RuleWriters&, const std::string& what)>;

// One row per writer docs/architecture.md lists, under the same name.
const std::map<std::string, Row>& writers() {
  static const std::map<std::string, Row> rows = {
      {"accessDirectories:create by another user",
       [](RuleWriters& t, const std::string& what) {
         t.race(what, [&](int i) {
           auto r = t.make_rule(t.second_, "own/sub", "Sub" + std::to_string(i), RuleWriters::seconds_rule());
           if (r.ok) (void)t.as(t.second_, "accessDirectories", "delete", {{"id", r.value.as_map().at("id")}});
         });
       }},
      {"accessDirectories:create by the owner",
       [](RuleWriters& t, const std::string& what) {
         // The owner gives the second user a rule of its own on the second user's folder.
         t.race(what, [&](int i) {
           (void)t.make_rule(t.owner_, "own/sub", "Given" + std::to_string(i), RuleWriters::seconds_rule());
         });
       }},
      {"a user's home at registration",
       [](RuleWriters& t, const std::string& what) {
         auto m = t.manager();
         t.race(what, [&](int i) {
           storage::CreateAccessDirectoryParams home;
           home.drive_id = t.drive_;
           home.path = t.rel("own/sub");
           home.name = "Home of second " + std::to_string(i);
           home.user_home = true;
           home.acl = storage::new_home_acl("second", "user_second");
           if (auto made = m->create_access_directory(home)) (void)t.vm_.store->delete_access_directory(made->id);
         });
       }},
      {"the Home record at set-up",
       [](RuleWriters& t, const std::string& what) {
         t.race(what, [&](int) {
           auto home = [&]() -> base::Result<std::string> { return t.local("own/sub"); };
           (void)vmserver::setup_home_place(*t.vm_.store, *t.owner_, home);
         });
       }},
      {"the drive refresh (POST \"/proxy/vm/refresh\")",
       [](RuleWriters& t, const std::string& what) {
         // The second user's rule on its own folder, checked and stored; then the folder is
         // renamed and a link put in its place, and a rule asked for before its folder exists
         // gets a link under its name. The owner's page then refreshes the drives.
         t.make_rule_ok(t.second_, "own/sub", "Sub", RuleWriters::seconds_rule());
         (void)t.make_rule(t.second_, "own/future", "Future", RuleWriters::seconds_rule());
         ASSERT_EQ(::rename(t.local("own/sub").c_str(), t.local("own/old").c_str()), 0);
         ASSERT_EQ(::symlink("../hidden/inner", t.local("own/sub").c_str()), 0);
         ASSERT_EQ(::symlink("../docs/inner", t.local("own/future").c_str()), 0);
         t.refresh();
         EXPECT_TRUE(t.reaches_nothing(what));
         ::unlink(t.local("own/sub").c_str());
         ::unlink(t.local("own/future").c_str());
         ASSERT_EQ(::rename(t.local("own/old").c_str(), t.local("own/sub").c_str()), 0);
       }},
      {"the rule links of creation, refresh and deletion",
       [](RuleWriters& t, const std::string& what) {
         t.make_rule_ok(t.second_, "own/sub", "Linked", RuleWriters::seconds_rule());
         t.race(what, [&](int) {
           (void)t.as(t.second_, "accessDirectories", "refreshPermissions",
                      {{"driveID", t.drive_}, {"path", t.rel("own")}});
         });
         auto listed = t.as(t.second_, "accessDirectories", "list", {});
         ASSERT_TRUE(listed.ok) << listed.error;
         for (const auto& d : listed.value.as_array()) {
           if (d.as_map().at("name").as_string() == "Linked") {
             (void)t.as(t.second_, "accessDirectories", "delete", {{"id", d.as_map().at("id")}});
           }
         }
         EXPECT_TRUE(t.reaches_nothing(what));
       }},
  };
  return rows;
}

class EveryWriter : public RuleWriters, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryWriter, LetsNoSwappedFolderCarryARule) { writers().at(GetParam())(*this, GetParam()); }

std::vector<std::string> writer_names() {
  std::vector<std::string> out;
  for (const auto& [name, row] : writers()) out.push_back(name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Writers, EveryWriter, ::testing::ValuesIn(writer_names()), [](const auto& row) {
  std::string id;
  for (char c : row.param) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
});

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every call in the sources of an operation that writes a stored rule path or a rule link, as
// "<file>: <operation>", with how many times it is called there.
std::map<std::string, int> writer_calls() {
  static const std::regex call(
      R"((?:\.|->|\b)(create_access_directory|create_checked_access_directory|create_or_update_access_directory|)"
      R"(migrate_places_to_access_directories|create_symlink|delete_symlink)\s*\()");
  std::map<std::string, int> out;
  const stdfs::path src = stdfs::path(VARNIC_SOURCE_DIR) / "src";
  for (const auto& e : stdfs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || (e.path().extension() != ".cpp" && e.path().extension() != ".h")) continue;
    // The store's files and the links' own are the operations themselves, not their callers.
    if (e.path().string().find("/storage/store/") != std::string::npos ||
        e.path().string().ends_with("/storage/accessmanager/links.cpp")) {
      continue;
    }
    std::istringstream lines(read_text(e.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("_access_director") == std::string::npos && line.find("_symlink(") == std::string::npos) continue;
      // Declarations and definitions of the operations are not calls of them.
      if (line.find("override") != std::string::npos || line.find("virtual ") != std::string::npos ||
          line.find("base::Result<") != std::string::npos || line.find("//") == line.find_first_not_of(' ')) {
        continue;
      }
      for (auto m = std::sregex_iterator(line.begin(), line.end(), call); m != std::sregex_iterator(); ++m) {
        const std::string op = (*m)[1];
        // The file service's and the operators' own links are files of the users', not rule links.
        if ((op == "create_symlink" || op == "delete_symlink") &&
            e.path().string().find("storage/accessmanager") == std::string::npos) {
          continue;
        }
        out[stdfs::relative(e.path(), VARNIC_SOURCE_DIR).string() + ": " + op]++;
      }
    }
  }
  return out;
}

// The writers' list in docs/architecture.md: "- <row name>: `<file>: <operation>`[, ...]", or
// words without a call for a writer that stores through another's calls.
std::map<std::string, std::vector<std::string>> documented_writers() {
  const std::string docs = read_text(std::string(VARNIC_SOURCE_DIR) + "/docs/architecture.md");
  const auto start = docs.find("### Who writes a rule's path or link");
  EXPECT_NE(start, std::string::npos) << "docs/architecture.md lists no writers";
  std::map<std::string, std::vector<std::string>> out;
  if (start == std::string::npos) return out;
  const auto end = docs.find("\n#", start + 1);
  std::istringstream lines(docs.substr(start, end == std::string::npos ? std::string::npos : end - start));
  static const std::regex item(R"(^- (.+?): (.*)$)");
  static const std::regex site("`([^`]+)`");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, item)) continue;
    const std::string sites = m[2];
    auto& named = out[m[1]];
    for (auto s = std::sregex_iterator(sites.begin(), sites.end(), site); s != std::sregex_iterator(); ++s) {
      named.push_back((*s)[1]);
    }
  }
  return out;
}

TEST(RuleWriterList, EveryWriterInTheSourcesIsDocumentedAndHasARow) {
  const auto documented = documented_writers();
  std::map<std::string, int> listed;  // "<file>: <operation>" -> times named ("x2" for two calls)
  for (const auto& [name, sites] : documented) {
    EXPECT_TRUE(writers().contains(name)) << "the documented writer \"" << name << "\" has no row";
    for (std::string s : sites) {
      int times = 1;
      if (const auto x = s.rfind(" x"); x != std::string::npos && x + 2 < s.size() && std::isdigit(s[x + 2])) {
        times = std::stoi(s.substr(x + 2));
        s.erase(x);
      }
      listed[s] += times;
    }
  }
  for (const auto& [name, row] : writers()) {
    EXPECT_TRUE(documented.contains(name)) << "the row \"" << name << "\" names no documented writer";
  }
  const auto calls = writer_calls();
  for (const auto& [site, times] : calls) {
    EXPECT_EQ(listed[site], times) << site << ": called " << times << " times, documented " << listed[site];
  }
  for (const auto& [site, times] : listed) {
    EXPECT_TRUE(calls.contains(site)) << site << " is documented but not called";
  }
}

}  // namespace
}  // namespace rule_writers_test
