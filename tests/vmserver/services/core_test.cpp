// The core service and the service-failed handler over the in-memory connection.
#include "vmserver/services/core.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "host_paths.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/memory_connection.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/store/store.h"
#include "support.h"
#include "vmserver/services/service_failed.h"
#include "vmcontrol/wire/errors.h"

namespace {

using vmcontrol::Permission;
using vmcontrol::Reply;
using vmcontrol::testing::MemoryConnection;
using vmserver::services::CoreHandler;
using vmserver::services::CoreOptions;

// Sends one request to `handler` as "core:<method>" from a user with these rights; the reply,
// or none when the service sent nothing.
std::optional<Reply> call(const std::shared_ptr<vmcontrol::Handler>& handler, const std::string& ns,
                          const std::string& method, base::Bytes payload, Permission perms,
                          vmcontrol::Role role = vmcontrol::RoleManager) {
  // The user and connection are made anew for each call, so only the handler carries state from
  // one call to the next. Tests that call the same handler twice rely on this.
  auto user = MemoryConnection::user_with(perms);
  user->role = role;
  auto conn = MemoryConnection::create(user);
  conn->add_handler(ns, handler);
  conn->receive(vmcontrol::Request{1, {ns, method}, std::move(payload), {}});
  // Replies are read only once the connection is idle, so an empty list means the service sent
  // nothing, not that the answer is still on its way.
  conn->wait_idle();
  auto replies = conn->replies();
  // A request gets at most one reply. A second one marks the test as failed, and the first is
  // still returned so that the caller's own checks run.
  EXPECT_LE(replies.size(), 1u);
  if (replies.empty()) return std::nullopt;
  return replies[0];
}

template <typename T>
base::Bytes encode(const T& v) {
  return vmcontrol::msgpack_handle().encode(v).value();
}

// Returns just the message of an error reply. A missing or successful reply gives a fixed text
// instead, so a comparison with the expected message fails readably and no empty optional is
// dereferenced.
std::string error_text(const std::optional<Reply>& r) {
  if (!r || !r->is_error) return "no error reply";
  vmcontrol::VMError err;
  EXPECT_TRUE(vmcontrol::msgpack_handle().decode(r->payload, err).has_value());
  return err.message;
}

// Counts what the handler does through its callbacks. Those callbacks capture `this`, so a Fixture
// has to outlive every handler made from it; the tests declare it first for that reason.
struct Fixture {
  test_support::TempDir dir;
  std::atomic<int> stops{0};
  // -1 means the exit callback has not run, since 0 is the status a forced stop passes.
  std::atomic<int> exits{-1};
  std::atomic<int> repairs{0};
  std::optional<base::Error> repair_failure;
  // Read each time the callback runs, so a test can change it between two calls to one handler.
  bool primary = false;

  // A hostname program answering as `script` (sh) does.
  std::string hostname(const std::string& script) {
    auto path = dir.path() / "hostname";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run. A second call on the same fixture would overwrite
    // the first script.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // The default program, `true`, succeeds and prints nothing, so tests that don't care about the
  // domain get an empty one.
  CoreOptions options(std::string hostname_program = "true") {
    CoreOptions o;
    o.stopper = [this] { ++stops; };
    // Unlike a real exit this returns, so the test process lives on and can check the status it
    // was given.
    o.exit = [this](int status) { exits = status; };
    o.primary_drive = [this]() -> base::Result<storage::Drive> {
      if (!primary) return base::fail("no primary drive");
      storage::Drive d;
      d.disk_num = 1;
      return d;
    };
    o.repair_db = [this](vmcontrol::IRunCommand&) -> base::Result<void> {
      ++repairs;
      if (repair_failure) return base::fail(*repair_failure);
      return {};
    };
    o.hostname_program = std::move(hostname_program);
    // Bounds the wait for a hostname program that never ends, and so also how long the
    // blocking-lookup test takes.
    o.hostname_limit = std::chrono::milliseconds(100);
    return o;
  }

  std::shared_ptr<CoreHandler> make(std::string hostname_program = "true") {
    return CoreHandler::create(options(std::move(hostname_program)));
  }

  // The real store's repair and the real drive manager's primary drive in place of the stand-ins.
  std::shared_ptr<CoreHandler> make_real(std::shared_ptr<storage::Store> store,
                                         std::shared_ptr<storage::DriveManager> drives) {
    // Starts from the fixture's options, so stops and exits are still counted. `repairs`,
    // `repair_failure` and `primary` have no effect on a handler made here, because both callbacks
    // that use them are replaced.
    CoreOptions o = options();
    // The lambdas hold the shared pointers by value, which keeps the store and the drive manager
    // alive as long as the handler's options are.
    o.repair_db = [store](vmcontrol::IRunCommand& runner) { return store->repair_db(runner); };
    o.primary_drive = [drives]() -> base::Result<storage::Drive> {
      // Two levels are unwrapped: the lookup itself can fail, and a lookup that succeeds can still
      // find no drive. Both become an error for the handler.
      auto drive = drives->get_primary_drive();
      if (!drive) return base::fail(drive.error());
      if (!*drive) return base::fail("no primary drive");
      return **drive;
    };
    return CoreHandler::create(std::move(o));
  }
};

// Makes numbers for in-memory database names that differ within a process and between test
// processes running side by side. Process 4321 gets 4321001, then 4321002; ranges of neighbouring
// process ids stay apart for the first 999 calls.
std::uint32_t next_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + counter++;
}

// A store over a persistent database at `persist` (a file path or a data-source name) and an
// in-memory temporary one, and a drive manager over it whose mounts do nothing.
struct RealStore {
  explicit RealStore(const std::string& persist) {
    auto made = storage::Store::make_store_for_connect(persist, storage::temp_memory_dsn(next_number()), nullptr);
    // A constructor can't use gtest's ASSERT macros, because they return a value-less result from
    // the function. On failure `store` and `drives` stay null, so tests assert on them before use.
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) return;
    store = *made;
    vmcontrol::UserInfo owner;
    owner.id = "owner-1";
    owner.account_name = "olivia";
    drives = storage::new_drive_manager(store, storage::new_mount_manager({}, nullptr), store, owner, host.paths());
  }

  // Declared first and so destroyed last, after the drive manager that was given its paths.
  test_support::TempHostPaths host;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<storage::DriveManager> drives;
};

TEST(CoreService, MethodsAndDocumentationNeedNoPermission) {
  Fixture f;
  auto core = f.make();
  EXPECT_EQ(core->methods(), (std::vector<std::string>{"service_info", "system_info", "session_info", "permissions",
                                                       "stop", "system_status", "repair_db"}));
  // `documentation` is answered although methods() does not list it.
  auto r = call(core, "core", "documentation", {}, vmcontrol::PermNone);
  ASSERT_TRUE(r && !r->is_error);
  vmcontrol::wire::Any docs;
  ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r->payload, docs).has_value());
  ASSERT_EQ(docs.as_map().size(), 7u);
  // The documentation shows example values: nil where a method takes no payload, otherwise a
  // request or response with default fields, such as `force` false for stop.
  EXPECT_TRUE(docs.as_map().at("repair_db").as_map().at("request").is_nil());
  EXPECT_EQ(docs.as_map().at("stop").as_map().at("request").as_map().at("force"), vmcontrol::wire::Any(false));
  EXPECT_EQ(docs.as_map().at("permissions").as_map().at("response").as_array().size(), 0u);
}

// Row i describes the bit 1 << i, so row 0 has the value 1 and row 15 has 32768. Clients may
// depend on both the order and the names.
TEST(CoreService, PermissionsListsTheSixteenBitsInOrder) {
  Fixture f;
  auto r = call(f.make(), "core", "permissions", {}, vmcontrol::PermNone);
  ASSERT_TRUE(r && !r->is_error);
  std::vector<vmserver::services::PermissionInfo> rows;
  ASSERT_TRUE(r->extract_payload(rows).has_value());
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[0].index, 0);
  EXPECT_EQ(rows[0].value, 1u);
  EXPECT_EQ(rows[0].name, "Users");
  EXPECT_EQ(rows[9].name, "KillController");
  EXPECT_EQ(rows[15].index, 15);
  EXPECT_EQ(rows[15].value, 32768u);
  EXPECT_EQ(rows[15].name, "Sudo");
}

TEST(CoreService, ServiceInfoReportsRecordedServicesAndStartErrors) {
  Fixture f;
  auto core = f.make();
  auto r = call(core, "core", "service_info", {}, vmcontrol::PermNone);
  ASSERT_TRUE(r && !r->is_error);
  // Decoded without a fixed type first, so that nil can be told apart from an empty list.
  vmcontrol::wire::Any info;
  ASSERT_TRUE(vmcontrol::msgpack_handle().decode(r->payload, info).has_value());
  EXPECT_EQ(info.as_map().at("arch"), vmcontrol::wire::Any("amd64"));
  EXPECT_EQ(info.as_map().at("os"), vmcontrol::wire::Any("darwin"));
  EXPECT_EQ(info.as_map().at("version").as_map().at("major"), vmcontrol::wire::Any(std::uint64_t{0}));
  EXPECT_TRUE(info.as_map().at("services").is_nil());
  // 0xc0 is msgpack's nil. Looking at the last byte also pins initErrors as the final field of the
  // encoded reply.
  EXPECT_EQ(r->payload.back(), 0xc0) << "initErrors is nil until recorded";

  vmcontrol::HandlerMap services;
  services["drives"] = vmserver::services::new_service_failed_handler(base::Error("x"));
  // The core handler is listed under another name here, which shows that names come from the map's
  // keys and methods from each handler.
  services["um"] = core;
  core->add_services(services);
  core->add_init_errors({{"x", base::Error("boom")}});
  // The same handler is asked again: services and start errors recorded after its creation show up
  // in later replies.
  r = call(core, "core", "service_info", {}, vmcontrol::PermNone);
  vmserver::services::ServiceInfoResponse decoded;
  ASSERT_TRUE(r && r->extract_payload(decoded).has_value());
  EXPECT_EQ(decoded.services, (std::vector<std::string>{"drives", "um"}));
  ASSERT_TRUE(decoded.methods.has_value());
  EXPECT_TRUE(decoded.methods->at("drives").empty());
  EXPECT_EQ(decoded.methods->at("um").size(), 7u);
  EXPECT_EQ(decoded.init_errors, (std::map<std::string, std::string>{{"x", "boom"}}));
}

TEST(CoreService, StopAndRepairFollowTheirChecks) {
  struct Case {
    std::string method;
    base::Bytes payload;
    Permission perms;
    vmcontrol::Role role;
    std::string error;  // "" for a nil reply
    // False only for the forced stop, which ends the process instead of answering.
    bool reply;
  };
  const base::Bytes force = encode(vmserver::services::StopRequest{true});
  const base::Bytes no_force = encode(vmserver::services::StopRequest{false});
  // 0xc1 is a byte msgpack never uses, so it cannot decode; getting permission-denied for it
  // proves that the permission is checked before the payload is read. Stop looks at the permission
  // and not the role, as the RoleUser row shows, while repair_db looks at the role and not the
  // permission. Method names are case-sensitive, so "Stop" is unhandled even with all permissions.
  const std::vector<Case> cases = {
      {"stop", {0xc1}, vmcontrol::PermNone, vmcontrol::RoleManager,
       "[permission-denied]: core:stop: missing permission: {PermKillController}", true},
      {"stop", {}, vmcontrol::PermKillController, vmcontrol::RoleManager, "[bad-payload]: core:stop: invalid payload",
       true},
      {"stop", no_force, vmcontrol::PermKillController, vmcontrol::RoleUser, "", true},
      {"stop", force, vmcontrol::PermKillController, vmcontrol::RoleManager, "", false},
      {"repair_db", {}, vmcontrol::PermNone, vmcontrol::RoleUser,
       "[role-insufficient]: core:repair_db: insufficient role, need RoleManager", true},
      {"repair_db", {}, vmcontrol::PermNone, vmcontrol::RoleManager, "", true},
      {"Stop", {}, vmcontrol::PermAll, vmcontrol::RoleManager, "[unhandled-request-type]: unhandled request type: core:Stop",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.payload.size()) + " bytes");
    // A new fixture for each row starts the counters from zero, so the exact counts below belong
    // to that row alone.
    Fixture f;
    vmcontrol::testing::LogRecorder log;
    auto r = call(f.make(), "core", c.method, c.payload, c.perms, c.role);
    ASSERT_EQ(r.has_value(), c.reply);
    if (!c.reply) {
      EXPECT_EQ(f.exits, 0) << "a forced stop ends the process with status 0";
      continue;
    }
    EXPECT_EQ(f.exits, -1);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
      // A refused request must have no effect: neither the stopper nor the repair has run.
      EXPECT_EQ(f.stops, 0);
      EXPECT_EQ(f.repairs, 0);
      for (const auto& line : log.take()) EXPECT_EQ(line.find("info: "), std::string::npos) << line;
    } else {
      EXPECT_FALSE(r->is_error) << error_text(r);
      // Success is a bare msgpack nil. Both a plain stop and a successful repair run the stopper
      // exactly once.
      EXPECT_EQ(r->payload, base::Bytes{0xc0});
      EXPECT_EQ(f.stops, 1);
    }
  }
}

TEST(CoreService, AFailedRepairIsTheReplyAndStopsNothing) {
  Fixture f;
  f.repair_failure = base::Error("rename : no such file or directory");
  auto r = call(f.make(), "core", "repair_db", {}, vmcontrol::PermNone);
  // The repair's error text reaches the caller unchanged, without the bracketed code that the
  // handler's own refusals carry.
  EXPECT_EQ(error_text(r), "rename : no such file or directory");
  EXPECT_EQ(f.repairs, 1);
  // The stopper runs only after a repair that worked; a failed one leaves the server running.
  EXPECT_EQ(f.stops, 0);
}

TEST(CoreService, SystemStatusTellsWhetherTheHomeDriveIsAttached) {
  Fixture f;
  auto core = f.make();
  // One handler answers both rounds, so the drive has to be looked up on each request. In the
  // first round the lookup returns an error, which is reported as "not attached" and does not fail
  // the call.
  for (bool attached : {false, true}) {
    f.primary = attached;
    auto r = call(core, "core", "system_status", {}, vmcontrol::PermNone);
    vmserver::services::SystemStatusResponse status;
    ASSERT_TRUE(r && r->extract_payload(status).has_value());
    EXPECT_EQ(status.home_drive_attached, attached);
    // A floor that a zero or unset date cannot reach.
    EXPECT_GT(status.date, 1'700'000'000);
  }
}

TEST(CoreService, DomainNameIsTheLookupsOutputUnchanged) {
  struct Case {
    std::string script;
    std::string domain;
  };
  // The trailing newline is kept, a failing program gives an empty domain, and text on standard
  // error counts as output when the program succeeds. An empty script succeeds silently.
  const std::vector<Case> cases = {
      {R"(printf 'lab.example\n')", "lab.example\n"},
      {"exit 1", ""},
      {"printf oops >&2", "oops"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Fixture f;
    auto core = f.make(f.hostname(c.script));
    // The lookup runs apart from the handler's creation, so without this wait the request could be
    // answered before the domain is known.
    core->wait_for_domain_lookup();
    auto r = call(core, "core", "system_info", {}, vmcontrol::PermNone);
    vmserver::services::SystemInfoResponse info;
    ASSERT_TRUE(r && r->extract_payload(info).has_value());
    EXPECT_EQ(info.domain, c.domain);
  }
}

TEST(CoreService, ALookupThatBlocksLeavesTheDomainEmptyAndDestructionReturns) {
  Fixture f;
  const auto fifo = f.dir.path() / "never";
  // Nobody ever opens this fifo for writing, so the shell blocks while opening it for reading and
  // never gets to print "late".
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto core = f.make(f.hostname("read x < '" + fifo.string() + "'; printf late"));
  auto r = call(core, "core", "system_info", {}, vmcontrol::PermNone);
  vmserver::services::SystemInfoResponse info;
  ASSERT_TRUE(r && r->extract_payload(info).has_value());
  EXPECT_EQ(info.domain, "");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.hostname, host);
  core->wait_for_domain_lookup();  // returns once the lookup's limit has ended it
  r = call(core, "core", "system_info", {}, vmcontrol::PermNone);
  ASSERT_TRUE(r && r->extract_payload(info).has_value());
  // Ending the lookup must not let any output through: "late" here would mean that the script had
  // gone on.
  EXPECT_EQ(info.domain, "");
}

TEST(CoreService, RepairOfTheRealStore) {
  struct Case {
    bool in_file;
    bool repaired;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.in_file ? "file store" : "in-memory store");
    Fixture f;
    RealStore real(c.in_file ? f.dir.file("persist.db") : storage::persist_memory_dsn(next_number()));
    ASSERT_TRUE(real.store);
    // This user is stored before the repair so that the last check can tell whether the data came
    // through it.
    vmcontrol::UserInfo kept;
    kept.id = "kept";
    kept.account_name = "kim";
    ASSERT_TRUE(real.store->add_user(kept));
    auto r = call(f.make_real(real.store, real.drives), "core", "repair_db", {}, vmcontrol::PermNone);
    if (c.repaired) {
      ASSERT_TRUE(r && !r->is_error) << error_text(r);
      EXPECT_EQ(r->payload, base::Bytes{0xc0});
      EXPECT_EQ(f.stops, 1);
    } else {
      // An in-memory database has no file to move aside, so the repair's first rename fails.
      EXPECT_EQ(error_text(r), "rename " + real.store->persist_db_path() + ": No such file or directory");
      EXPECT_EQ(f.stops, 0);
    }
    // The row must be readable through the same store object in both cases, after a failed repair
    // as well as after a successful one.
    EXPECT_TRUE(real.store->get_user_by_id("kept"));
  }
}

TEST(CoreService, SystemStatusFollowsTheRealDriveManager) {
  Fixture f;
  RealStore real(storage::persist_memory_dsn(next_number()));
  ASSERT_TRUE(real.drives);
  auto core = f.make_real(real.store, real.drives);
  // The lambda returns a value, so it uses EXPECT; gtest's ASSERT works only in functions
  // returning void.
  auto status = [&] {
    auto r = call(core, "core", "system_status", {}, vmcontrol::PermNone);
    vmserver::services::SystemStatusResponse s;
    EXPECT_TRUE(r && r->extract_payload(s).has_value());
    return s.home_drive_attached;
  };
  EXPECT_FALSE(status());
  // The first drive asks for slot 2 and lands on disk 2, which leaves disk 1 free. The home drive
  // is the one on disk 1, so attaching any other must not change the status.
  storage::AttachDriveParams p;
  p.id = "d2";
  p.device_name = "sdc";
  p.initialized = true;
  p.preferred_slot = 2;
  ASSERT_TRUE(real.drives->attach_drive(p));
  EXPECT_FALSE(status()) << "a drive on disk 2 is not the home drive";
  p.id = "d1";
  p.device_name = "sdb";
  // With no preferred slot the manager picks disk 1, although disk 2 is already taken. The
  // `initialized` flag is carried over from the first drive.
  p.preferred_slot = 0;
  auto home = real.drives->attach_drive(p);
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ((*home)->record().disk_num, 1);
  EXPECT_TRUE(status());
}

TEST(ServiceFailedHandler, AnswersEveryRequestWithTheStartError) {
  auto failed = vmserver::services::new_service_failed_handler(base::Error("boom"));
  EXPECT_TRUE(failed->methods().empty());
  // Even `documentation`, which working services answer without a permission, is refused with the
  // start error. The service's name in the text is the one the request was sent to.
  for (const char* method : {"list", "documentation"}) {
    auto r = call(failed, "drives", method, {}, vmcontrol::PermAll);
    EXPECT_EQ(error_text(r), "[service-failed]: service drives encountered an error while starting: boom");
    vmcontrol::VMError err;
    ASSERT_TRUE(r && vmcontrol::msgpack_handle().decode(r->payload, err).has_value());
    // The start error travels twice, inside the message and as a separate cause that clients can
    // read by itself.
    ASSERT_TRUE(err.cause);
    EXPECT_NE(err.cause->message.find("boom"), std::string::npos);
  }
}

}  // namespace
