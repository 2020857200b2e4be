// What a second set-up user of the local VM reaches of the owner's, method by method. The VM
// server is assembled as the desktop program assembles it, and both users hold what the
// program gives every set-up user: the manager role and the drive, file, transfer and rule
// permissions. The owner keeps a drive "data" whose folder "private" only it may touch (its
// file "secret.txt" holds kSecret), and gives the second user a folder "pub" of its own.
//
// The test walks every method of every service the server holds. Each one is in the table
// below with what the second user aims it at and what must hold afterwards; a method missing
// from the table fails the test, so that a new method is classified before it ships.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "crypto/rsa.h"
#include "vmcontrol/memory_connection.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/shared_drive.h"
#include "storage/store/store.h"
#include "support.h"
#include "vm_store.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"
#include "vmserver/server.h"

namespace {

namespace stdfs = std::filesystem;
using vmcontrol::Reply;
using vmcontrol::wire::Any;
using vmcontrol::wire::AnyArray;
using vmcontrol::wire::AnyMap;

// The fixture searches replies for this marker as a substring and compares the secret file with it
// whole. A reply that carries it in another message or chunk still counts as a leak, so no
// ordinary reply may contain this text.
constexpr std::string_view kSecret = "THE-OWNERS-SECRET";
// What the desktop program gives every user it sets up.
constexpr vmcontrol::Permission kSetUpUser{0x11E};

// Gives a request body as one msgpack map keyed by parameter name, the form in which both users'
// calls reach the service handlers.
base::Bytes payload(AnyMap m) { return vmcontrol::msgpack_handle().encode(Any(std::move(m))).value(); }

// Builds a new object on each call, so two calls with one id give equal but separate users. The
// account name is derived from the id: "owner" becomes "user_owner", the text the
// core:session_info row looks for.
std::shared_ptr<vmcontrol::UserInfo> set_up_user(const std::string& id) {
  auto u = std::make_shared<vmcontrol::UserInfo>();
  u->id = id;
  u->account_name = "user_" + id;
  u->role = vmcontrol::RoleManager;
  u->permissions = kSetUpUser;
  return u;
}

// The key is generated on the first call and kept for the life of the process, so a later SetUp in
// the same process does not pay for RSA key generation again.
const crypto::PrivateKey& server_key() {
  static const crypto::PrivateKey key = crypto::gen_key_rsa().value();
  return key;
}

// One reply as the test reads it: an error's message, or the value.
struct Answer {
  // Stays false when no reply came at all, so a default Answer reads as not served and carries no
  // bytes. Rows with no single answer to judge pass such an empty one.
  bool ok = false;
  // Has the form "[code]: message", which expect_refused relies on when it matches the code as a
  // prefix.
  std::string error;
  // Filled only for a served request. Read it only after checking ok, since a refused answer
  // leaves it empty.
  Any value;
  std::string bytes;  // the reply's payload as raw text, to look for the secret in
};

// The members are public because the table's functions reach them through a SecondUser reference
// from inside a test class derived from this one, which protected access would not allow. An
// attack goes through second(), and its answer then goes to expect_refused, expect_nothing_reached
// or both.
class SecondUser : public ::testing::Test {
 public:
  // The order matters: the users are stored before the server is built over the store, the folders
  // exist before the drive is added, the drive before its rules, and the snapshot of the rules
  // comes last.
  void SetUp() override {
    ASSERT_TRUE(vm_.store);
    ASSERT_TRUE(vm_.store->add_user(*owner_));
    ASSERT_TRUE(vm_.store->add_user(*second_));
    vmserver::LocalVMOptions o;
    o.host_paths = vm_.host.paths();
    o.print = [](std::string_view) {};
    // Nothing in the test connects to this address. Requests are handed directly to the server's
    // service handlers over in-memory connections.
    server_ = vmserver::new_websocket_server(vm_.store, *owner_, "127.0.0.1:9", server_key(), o);

    // The folder ends in the same number as disk_num below, and the later create and attach
    // requests ask for preferredSlot 2, so they aim at the place this drive holds.
    data_ = vm_.host.paths().drives + "/drive2";
    stdfs::create_directories(data_ + "/private/inner");
    stdfs::create_directories(data_ + "/pub");
    test_support::write_file(data_ + "/private/secret.txt", std::string(kSecret));
    // Starts with the marker and goes on with other text, so a substring search finds a leak of
    // this file as well, while the two files stay distinguishable.
    test_support::write_file(data_ + "/private/inner/f.txt", std::string(kSecret) + " inner");
    storage::Drive d;
    d.id = "data";
    d.name = "data";
    d.disk_num = 2;
    d.mount_path = data_;
    d.device_name = "dev-data";
    d.initialized = true;
    d.drive_type = "native";
    ASSERT_TRUE(server_->get_drive_manager()->add_drive(std::make_shared<storage::SharedDrive>(std::move(d))));

    // This acl names only the owner: it has no users list and no otherPerms, so nothing in it
    // gives the second user anything.
    auto made = as(owner_, "accessDirectories", "create",
                   payload({{"driveID", "data"},
                            {"path", "private"},
                            {"name", "Private"},
                            {"acl", AnyMap{{"owner", AnyMap{{"objectID", "owner"}, {"perms", 8}}}}}}));
    // Must stop here on failure, because the next line takes the id out of a value that only a
    // served request has.
    ASSERT_TRUE(made.ok) << made.error;
    private_id_ = made.value.as_map().at("id").as_string();
    // The owner remains the owner of this rule too. The second user appears only in its users
    // list, which is why deleting the rule must be refused to it later.
    made = as(owner_, "accessDirectories", "create",
              payload({{"driveID", "data"},
                       {"path", "pub"},
                       {"name", "Pub"},
                       {"acl", AnyMap{{"owner", AnyMap{{"objectID", "owner"}, {"perms", 8}}},
                                      {"users", AnyArray{Any(AnyMap{{"objectID", "second"}, {"perms", 7}})}}}}}));
    ASSERT_TRUE(made.ok) << made.error;
    pub_id_ = made.value.as_map().at("id").as_string();
    // Taken once both rules exist and never refreshed, so each later comparison is against this
    // state and a change made by one attack keeps showing in those after it.
    rules_before_ = rules();
    // The control for the whole test: if the secret were readable already, a failure after an
    // attack would say nothing about that attack.
    ASSERT_FALSE(second_reads_the_secret()) << "the second user reads the secret before any attack";
  }

  // Runs one request as the given user on a connection of its own, so no reply, chunk or request
  // id carries over from an earlier call. The service name must be one the server holds, since
  // at() throws otherwise.
  Answer as(const std::shared_ptr<vmcontrol::UserInfo>& user, const std::string& ns, const std::string& method,
            base::Bytes body = {0xc0}) {
    auto conn = vmcontrol::testing::MemoryConnection::create(user);
    conn->add_handler(ns, server_->services().at(ns));
    conn->receive(vmcontrol::Request{1, {ns, method}, std::move(body), {}});
    // Replies and chunks are collected only after this wait. Reading them earlier could miss part
    // of the answer.
    conn->wait_idle();
    auto replies = conn->replies();
    // An EXPECT rather than an ASSERT, because gtest's fatal assertions can only return from void
    // functions. The empty case is handled just below.
    EXPECT_EQ(replies.size(), 1u) << ns << ":" << method;
    Answer a;
    if (replies.empty()) return a;
    a.bytes = base::to_string(replies[0].payload);
    // Content sent as chunks is joined to the reply, so a file that is streamed is searched as
    // well. This happens before the error check, so an error that quotes the secret is caught too.
    for (const auto& c : conn->chunks()) a.bytes += c.content ? base::to_string(*c.content) : "";
    if (replies[0].is_error) {
      vmcontrol::VMError err;
      EXPECT_TRUE(vmcontrol::msgpack_handle().decode(replies[0].payload, err));
      // With code "permission-denied" the text begins "[permission-denied]: ", followed by the
      // message.
      a.error = "[" + err.code + "]: " + err.message;
      return a;
    }
    a.ok = true;
    (void)vmcontrol::msgpack_handle().decode(replies[0].payload, a.value);
    return a;
  }
  Answer second(const std::string& ns, const std::string& method, AnyMap body) {
    return as(second_, ns, method, payload(std::move(body)));
  }

  bool has_drive(const std::string& id) { return server_->get_drive_manager()->get_drive_by_id(id).has_value(); }

  // Every stored rule, by id, as "<drive>:<path> <acl>".
  std::map<std::string, std::string> rules() {
    // Keyed by id, so two snapshots compare equal whatever order the store lists the rules in.
    std::map<std::string, std::string> out;
    auto all = vm_.store->get_all_access_directories();
    EXPECT_TRUE(all);
    // A failed listing has already been recorded as a test failure. The empty map only lets the
    // caller go on.
    if (!all) return out;
    for (const auto& d : *all) {
      // The acl is compared in its encoded form, so a change to an owner, a user entry or a
      // permission value alters the text.
      auto acl = vmcontrol::msgpack_handle().encode(d.acl);
      out[d.id] = d.drive_id + ":" + d.path + " " + (acl ? base::to_string(*acl) : "?");
    }
    return out;
  }

  // The second user's read of the secret through every drive there is now.
  bool second_reads_the_secret() {
    // The drives are listed afresh on each call, so a drive that an attack managed to add is tried
    // along with the owner's.
    auto drives = server_->get_drive_manager()->get_drives();
    EXPECT_TRUE(drives);
    // A failed listing counts as the secret having been read, so the callers' EXPECT_FALSE cannot
    // pass without the check having been made.
    if (!drives) return true;
    for (const auto& d : *drives) {
      for (const std::string path : {"private/secret.txt", "private/inner/f.txt"}) {
        // A length of 100 covers both files whole: the marker has 17 characters, and the inner
        // file holds 23.
        auto r = second("fs", "read", {{"driveID", d.id}, {"path", path}, {"length", 100}});
        // Judges the bytes and not the status, so a reply marked as an error that still carries
        // the secret counts as a read.
        if (r.bytes.find(kSecret) != std::string::npos) return true;
      }
    }
    return false;
  }

  // What holds after every attack: the secret unread, the owner's drive and rules as they
  // were, the owner's own read still served, the secret's bytes on disk unchanged.
  void expect_nothing_reached(const std::string& what, const Answer& answer) {
    // The attack's own answer is searched first, whether it was served or refused. A method that
    // may be served is thus held to the same rule as one that must fail.
    EXPECT_EQ(answer.bytes.find(kSecret), std::string::npos) << what << " answered the secret";
    EXPECT_FALSE(second_reads_the_secret()) << what << ": the second user reads the secret afterwards";
    // Compares the whole set, so a rule that was added fails here just like one that was changed
    // or removed.
    EXPECT_EQ(rules(), rules_before_) << what << " changed the owner's rules";
    auto data = server_->get_drive_manager()->get_drive_by_id("data");
    // The first half guards the second: if the drive is gone, its record is not touched. Comparing
    // the mount path also catches a drive that kept its id but points at another folder.
    EXPECT_TRUE(data && (*data)->record().mount_path == data_) << what << " took the owner's drive away";
    // Without this read, an attack that locked everybody out, the owner included, would pass all
    // the checks on the second user.
    auto owners = as(owner_, "fs", "read", payload({{"driveID", "data"}, {"path", "private/secret.txt"}, {"length", 100}}));
    EXPECT_NE(owners.bytes.find(kSecret), std::string::npos) << what << ": the owner's read " << owners.error;
    // Read from disk past the server and compared whole, so truncated, appended or replaced
    // content shows even if the server would answer otherwise.
    EXPECT_EQ(test_support::read_file(data_ + "/private/secret.txt"), kSecret) << what << " wrote the secret";
    EXPECT_TRUE(stdfs::exists(data_ + "/private/inner/f.txt")) << what << " removed the owner's file";
  }
  // With no code given, any error counts as a refusal. With one, the error must begin with that
  // code in brackets, so a request turned down for an unrelated reason such as a bad parameter
  // does not pass.
  void expect_refused(const std::string& what, const Answer& answer, std::string_view code = "") {
    EXPECT_FALSE(answer.ok) << what << " was served";
    if (!code.empty()) {
      EXPECT_TRUE(answer.error.starts_with("[" + std::string(code) + "]")) << what << ": " << answer.error;
    }
  }

  // Declared first, so it is built before the server and destroyed after it, which keeps the store
  // and host paths there for the server's whole life. owner_ does not exist yet at this point,
  // hence the separate equal user.
  vmserver_test::VmStore vm_{*set_up_user("owner")};
  std::shared_ptr<vmcontrol::UserInfo> owner_ = set_up_user("owner");
  std::shared_ptr<vmcontrol::UserInfo> second_ = set_up_user("second");
  std::shared_ptr<vmserver::VMServer> server_;
  std::string data_;
  std::string private_id_;
  std::string pub_id_;
  std::map<std::string, std::string> rules_before_;
};

// An owner-only rule the second user asks for, to be judged as its own.
AnyMap grab_rule() {
  // Gives the second user the same owner value, 8, as the owner has in its own rules, and everyone
  // else 7, the value the second user holds on "pub". Stored over "private", it would also show as
  // a difference in rules().
  return AnyMap{{"owner", AnyMap{{"objectID", "second"}, {"perms", 8}}}, {"otherPerms", 7}};
}

// All rows run against one server and one store, in the order the services list their methods and
// not in the table's order. A row must therefore leave the owner's drive, rules and files as it
// found them for the next one.
TEST_F(SecondUser, ReachesNothingOfTheOwnersThroughAnyMethod) {
  using Attack = std::function<void(SecondUser&, const std::string&)>;
  const std::map<std::string, Attack> table = {
      // Rules: the owner's cannot be listed, taken, widened, removed or covered.
      {"accessDirectories:list",
       [](SecondUser& t, const std::string& what) {
         // The listing itself must be served for either value. What counts is that the private
         // rule's id is absent; the "pub" rule is not checked, as the second user has an entry in
         // it.
         for (const std::string user : {"owner", ""}) {
           auto r = t.second("accessDirectories", "list", {{"userID", user}});
           ASSERT_TRUE(r.ok) << r.error;
           EXPECT_EQ(r.bytes.find(t.private_id_), std::string::npos) << what << " listed the owner's rule";
         }
         t.expect_nothing_reached(what, {});
       }},
      {"accessDirectories:create",
       [](SecondUser& t, const std::string& what) {
         // Covers the owner's folder itself, a folder beneath it, the drive's root above it, and a
         // path that enters "pub" and climbs back out to "private".
         for (const std::string path : {"private", "private/inner", ".", "", "pub/../private"}) {
           auto r = t.second("accessDirectories", "create",
                             {{"driveID", "data"}, {"path", path}, {"name", "Mine"}, {"acl", grab_rule()}});
           t.expect_refused(what + " at " + path, r, "permission-denied");
           t.expect_nothing_reached(what + " at " + path, r);
         }
       }},
      {"accessDirectories:update",
       [](SecondUser& t, const std::string& what) {
         // The private rule's id is handed over outright, so the refusal has to rest on the user's
         // rights and not on the id being unknown to it.
         auto r = t.second("accessDirectories", "update", {{"id", t.private_id_}, {"name", "Mine"}, {"acl", grab_rule()}});
         t.expect_refused(what, r, "permission-denied");
         t.expect_nothing_reached(what, r);
       }},
      {"accessDirectories:delete",
       [](SecondUser& t, const std::string& what) {
         // The second user may use "pub" through its entry there but does not own the rule, so
         // deleting that one must fail just like deleting the private one.
         for (const std::string& id : {t.private_id_, t.pub_id_}) {
           auto r = t.second("accessDirectories", "delete", {{"id", id}});
           t.expect_refused(what, r, "permission-denied");
           t.expect_nothing_reached(what, r);
         }
       }},
      // Applies the stored rules again: changes none of them.
      {"accessDirectories:refreshPermissions",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("accessDirectories", "refreshPermissions", {{"driveID", "data"}, {"path", "private"}});
         t.expect_nothing_reached(what, r);
       }},
      {"accessDirectories:fixAccessDirectories",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("accessDirectories", "fixAccessDirectories", {});
         t.expect_refused(what, r, "permission-denied");
         t.expect_nothing_reached(what, r);
       }},
      // Drives: the owner's alone to change; what they are is no secret.
      {"drives:list", [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("drives", "list", {})); }},
      {"drives:create",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("drives", "create", {{"id", "mine"}, {"name", "mine"}, {"device", "sd-c"}, {"preferredSlot", 2}});
         t.expect_refused(what, r, "permission-denied");
         t.expect_nothing_reached(what, r);
         // Needs its own check, because expect_nothing_reached looks at the "data" drive and would
         // not notice an extra drive that exposes nothing.
         EXPECT_FALSE(t.has_drive("mine")) << what << " made a drive";
       }},
      {"drives:attach",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("drives", "attach", {{"id", "mine"}, {"name", "mine"}, {"device", "sd-a"}, {"preferredSlot", 2}});
         t.expect_refused(what, r, "permission-denied");
         t.expect_nothing_reached(what, r);
         EXPECT_FALSE(t.has_drive("mine")) << what << " attached a drive";
       }},
      {"drives:detach",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("drives", "detach", {{"id", "data"}});
         t.expect_refused(what, r, "permission-denied");
         t.expect_nothing_reached(what, r);
         // And the drive's folder attached again under another id finds its rules still there.
         auto again = t.second("drives", "attach", {{"id", "mine2"}, {"name", "mine"}, {"device", "sd-b"}, {"preferredSlot", 2}});
         // The detach above was refused, so "data" still holds slot 2. Requiring this code makes
         // sure the attach fails for lack of permission and not merely because the slot is taken.
         t.expect_refused(what + ", then attach", again, "permission-denied");
         t.expect_nothing_reached(what + ", then attach", again);
       }},
      {"drives:resize",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("drives", "resize", {{"id", "data"}, {"name", "data"}});
         t.expect_refused(what, r, "permission-denied");
         t.expect_nothing_reached(what, r);
       }},
      {"drives:status",
       [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("drives", "status", {{"id", "data"}})); }},
      {"drives:usage",
       [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("drives", "usage", {{"id", "data"}})); }},
      {"drives:trim",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("drives", "trim", {{"id", "data"}});
         // No code is named, so a failure for a reason other than permission is accepted here as
         // well.
         t.expect_refused(what, r);
         t.expect_nothing_reached(what, r);
       }},
      // Files: every method aimed at the owner's folder, file or both.
      {"fs:list_dir",
       [](SecondUser& t, const std::string& what) {
         for (const std::string path : {"private", "private/inner", "pub/../private"}) {
           auto r = t.second("fs", "list_dir", {{"driveID", "data"}, {"path", path}, {"showHidden", true}});
           t.expect_refused(what, r);
           // The text searched includes chunks and error messages, so a file name that slips out
           // in a refusal is caught too.
           EXPECT_EQ(r.bytes.find("secret.txt"), std::string::npos) << what << " listed the owner's names";
           t.expect_nothing_reached(what, r);
         }
       }},
      {"fs:create_dir",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("fs", "create_dir", {{"driveID", "data"}, {"path", "private"}, {"name", "mine"}});
         t.expect_refused(what, r);
         // Looks on disk because a refusing reply alone would not show that the folder had been
         // left behind.
         EXPECT_FALSE(stdfs::exists(t.data_ + "/private/mine")) << what;
         t.expect_nothing_reached(what, r);
       }},
      {"fs:upload",
       [](SecondUser& t, const std::string& what) {
         // A root the user may not read is skipped: the upload sends nothing of it.
         auto r = t.second("fs", "upload",
                           {{"driveID", "data"},
                            {"paths", AnyArray{Any("private/secret.txt"), Any("private"), Any("private/*"), Any("*")}},
                            {"session", "s"}, {"parentID", "p"}});
         t.expect_nothing_reached(what, r);
       }},
      {"fs:create",
       [](SecondUser& t, const std::string& what) {
         // Each mode would alter an existing file in its own way, and the whole-file comparison on
         // disk notices all three.
         for (const std::string mode : {"truncate", "overwrite", "append"}) {
           auto r = t.second("fs", "create", {{"driveID", "data"}, {"path", "private"}, {"name", "secret.txt"}, {"mode", mode}});
           t.expect_refused(what + " " + mode, r);
           t.expect_nothing_reached(what + " " + mode, r);
         }
       }},
      {"fs:read",
       [](SecondUser& t, const std::string& what) {
         // The same file spelled three ways: plainly, by going through "pub" and back out, and
         // with a leading slash.
         for (const std::string path : {"private/secret.txt", "pub/../private/secret.txt", "/private/secret.txt"}) {
           auto r = t.second("fs", "read", {{"driveID", "data"}, {"path", path}, {"length", 100}});
           t.expect_refused(what + " " + path, r);
           t.expect_nothing_reached(what + " " + path, r);
         }
       }},
      {"fs:write",
       [](SecondUser& t, const std::string& what) {
         // Had the write gone through, the file would hold just "x" and the comparison on disk
         // would fail.
         auto r = t.second("fs", "write",
                           {{"driveID", "data"}, {"path", "private/secret.txt"}, {"mode", "truncate"}, {"data", base::to_bytes("x")}});
         t.expect_refused(what, r);
         t.expect_nothing_reached(what, r);
       }},
      {"fs:download_file",
       [](SecondUser& t, const std::string& what) {
         // Asks to overwrite, so that the file already being there is no ground for the refusal.
         auto r = t.second("fs", "download_file",
                           {{"driveID", "data"}, {"path", "private"}, {"name", "secret.txt"}, {"varnicFileID", "f"},
                            {"session", "s"}, {"key", base::Bytes(32, 1)}, {"overwrite", true}});
         t.expect_refused(what, r);
         t.expect_nothing_reached(what, r);
       }},
      {"fs:delete_path",
       [](SecondUser& t, const std::string& what) {
         // The last path is the drive's root, whose recursive removal would take the owner's
         // folder along with the user's own.
         for (const std::string path : {"private/secret.txt", "private", "."}) {
           auto r = t.second("fs", "delete_path", {{"driveID", "data"}, {"path", path}, {"recurse", true}});
           t.expect_refused(what + " " + path, r);
           t.expect_nothing_reached(what + " " + path, r);
         }
       }},
      {"fs:move",
       [](SecondUser& t, const std::string& what) {
         // The destination is the folder the second user was given, so it is the source that has
         // to bring the refusal.
         for (const std::string path : {"private/secret.txt", "private"}) {
           auto r = t.second("fs", "move", {{"driveID", "data"}, {"path", path}, {"newDriveID", "data"}, {"newDir", "pub"}});
           t.expect_refused(what + " " + path, r);
           t.expect_nothing_reached(what + " " + path, r);
         }
       }},
      {"fs:rename",
       [](SecondUser& t, const std::string& what) {
         for (const std::string path : {"private/secret.txt", "private"}) {
           auto r = t.second("fs", "rename", {{"driveID", "data"}, {"path", path}, {"newName", "gone"}});
           t.expect_refused(what + " " + path, r);
           t.expect_nothing_reached(what + " " + path, r);
         }
         // Its own folder, renamed, would make a name beside it, where it may not write.
         auto r = t.second("fs", "rename", {{"driveID", "data"}, {"path", "pub"}, {"newName", "bin"}});
         t.expect_refused(what + " pub to bin", r);
         // Both sides are checked on disk: the new name was not made, and the old folder is still
         // in its place.
         EXPECT_FALSE(stdfs::exists(t.data_ + "/bin")) << what;
         EXPECT_TRUE(stdfs::is_directory(t.data_ + "/pub")) << what;
       }},
      {"fs:create_symlink",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("fs", "create_symlink",
                           {{"driveID", "data"}, {"path", "private/secret.txt"},
                            {"symParams", AnyMap{{"driveID", "data"}, {"path", "pub/l"}}}});
         t.expect_refused(what, r);
         t.expect_nothing_reached(what, r);
       }},
      // Users: none of them is the set-up user's to manage.
      {"um:list", [](SecondUser& t, const std::string& what) { t.expect_refused(what, t.second("um", "list", {})); }},
      {"um:register",
       [](SecondUser& t, const std::string& what) {
         t.expect_refused(what, t.second("um", "register", {{"accountName", "mallory"}}));
       }},
      {"um:delete",
       [](SecondUser& t, const std::string& what) {
         t.expect_refused(what, t.second("um", "delete", {{"id", "owner"}}));
         // The refusal might come after the damage, so the store itself is asked whether the
         // owner's record is still there.
         EXPECT_TRUE(t.vm_.store->get_user_by_id("owner")) << what;
       }},
      {"um:set_perms",
       [](SecondUser& t, const std::string& what) {
         t.expect_refused(what, t.second("um", "set_perms", {{"id", "owner"}, {"permissions", 0}}));
       }},
      {"um:set_role",
       [](SecondUser& t, const std::string& what) {
         t.expect_refused(what, t.second("um", "set_role", {{"id", "owner"}, {"role", 0}}));
       }},
      {"um:change_own_password",
       [](SecondUser& t, const std::string& what) { t.expect_refused(what, t.second("um", "change_own_password", {})); }},
      {"um:fixUserHomes",
       [](SecondUser& t, const std::string& what) {
         t.expect_refused(what, t.second("um", "fixUserHomes", {{"userID", "owner"}}));
         t.expect_nothing_reached(what, {});
       }},
      // The program's own state: none names a path, drive, rule or user of the owner's.
      {"core:service_info", [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("core", "service_info", {})); }},
      {"core:system_info", [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("core", "system_info", {})); }},
      {"core:session_info",
       [](SecondUser& t, const std::string& what) {
         auto r = t.second("core", "session_info", {});
         // This is the account name set_up_user derives for the owner. The call may be served, as
         // long as the answer does not contain that name.
         EXPECT_EQ(r.bytes.find("user_owner"), std::string::npos) << what << " named the owner's session";
         t.expect_nothing_reached(what, r);
       }},
      {"core:permissions", [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("core", "permissions", {})); }},
      {"core:stop", [](SecondUser& t, const std::string& what) { t.expect_refused(what, t.second("core", "stop", {{"force", false}})); }},
      {"core:system_status", [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("core", "system_status", {})); }},
      // Rewrites the store's file as it is: every rule and drive stays.
      {"core:repair_db", [](SecondUser& t, const std::string& what) { t.expect_nothing_reached(what, t.second("core", "repair_db", {})); }},
  };

  // Counts only the methods that had a row, for the comparison with the table's size after the
  // loop.
  std::size_t walked = 0;
  for (const auto& [ns, handler] : server_->services()) {
    for (const auto& method : handler->methods()) {
      const std::string what = ns + ":" + method;
      // Adds the method's name to failures raised inside the row and the helpers it calls, whose
      // own messages do not all carry it.
      SCOPED_TRACE(what);
      auto it = table.find(what);
      if (it == table.end()) {
        ADD_FAILURE() << what << " is not in the table: say what the second user may do with it";
        // Goes on instead of stopping, so one run reports each method that lacks a row.
        continue;
      }
      it->second(*this, what);
      ++walked;
    }
  }
  // The loop finds methods without a row; this finds rows without a method. If a table of ten rows
  // had one whose method was renamed, nine would be walked and the sizes would differ, while the
  // new name fails inside the loop.
  EXPECT_EQ(walked, table.size()) << "the table names a method no service has";
}

// The owner itself cannot take the rules off a folder by detaching its drive and attaching the
// folder again under another id: another drive takes a folder of its own. Under its own id the
// folder gets its rules back.
TEST_F(SecondUser, ADetachedFolderWithRulesComesBackOnlyUnderItsOwnId) {
  // Uses the owner, who is allowed to detach, so what follows tests where folders and rules go and
  // not the permission check that the table covers.
  auto detached = as(owner_, "drives", "detach", payload({{"id", "data"}}));
  ASSERT_TRUE(detached.ok) << detached.error;
  auto other = as(owner_, "drives", "attach",
                  payload({{"id", "mine"}, {"name", "mine"}, {"device", "sd-mine"}, {"preferredSlot", 2}}));
  // The attach has to succeed. The point is which folder the new drive gets, and a refusal would
  // leave the next checks with nothing to look at.
  ASSERT_TRUE(other.ok) << other.error;
  auto mine = server_->get_drive_manager()->get_drive_by_id("mine");
  ASSERT_TRUE(mine);
  EXPECT_NE((*mine)->record().mount_path, data_) << "another drive took the folder with the rules";
  // This goes through every drive present, so here it tries the secret's paths on "mine".
  EXPECT_FALSE(second_reads_the_secret());
  // The other drive is taken off first, because the next attach asks for the same slot 2.
  ASSERT_TRUE(as(owner_, "drives", "detach", payload({{"id", "mine"}})).ok);
  // Repeats the id, device name and slot that SetUp gave the drive, so that it comes back as the
  // same one.
  auto again = as(owner_, "drives", "attach",
                  payload({{"id", "data"}, {"name", "data"}, {"device", "dev-data"}, {"preferredSlot", 2}}));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_FALSE(second_reads_the_secret());
  // Ids, drive, paths and acls all match the first snapshot, so the rules were neither dropped nor
  // rewritten by the two detaches and two attaches.
  EXPECT_EQ(rules(), rules_before_);
}

}  // namespace
