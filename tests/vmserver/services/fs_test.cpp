// The fs service end to end: the real file service, access-directory manager, store and native
// operator on drives in temporary folders, the recording platform client for transfers.
#include "vmserver/services/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/recording_platform_client.h"
#include "service_harness.h"
#include "storage/files/registry.h"

namespace {

namespace fsys = storage::service;
using services_test::Any;
using services_test::AnyArray;
using services_test::AnyMap;
using services_test::Caller;
using services_test::Harness;
using services_test::info_lines;
using services_test::payload;
using vmcontrol::Permission;
using vmcontrol::PermAll;
using vmcontrol::PermDownloadFiles;
using vmcontrol::PermFiles;
using vmcontrol::PermNone;
using vmcontrol::PermUploadFiles;

// The order counts, as one test compares the whole list with what the handler's methods() returns.
// The documentation call is answered too but is no entry here, so tests that want it add it by
// hand.
const std::vector<std::string> kMethods = {"list_dir", "create_dir", "upload",      "create", "read",          "write",
                                           "download_file", "delete_path", "move", "rename", "create_symlink"};

// The public half of an RSA key made once for the suite, for uploads whose file keys are wrapped
// with the session user's key.
const base::Bytes& session_key_der() {
  // The lambda runs at the first call and its result is kept for later ones, so the slow key
  // generation happens once. A failure is recorded as a test failure and yields empty bytes, not a
  // crash.
  static const base::Bytes der = [] {
    auto key = crypto::gen_key_rsa();
    EXPECT_TRUE(key);
    auto bytes = key ? crypto::pub_key_to_der(key->public_key()) : base::Result<base::Bytes>(base::fail("no key"));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : base::Bytes{};
  }();
  return der;
}

// The members are built in the order they are declared, and that order is needed: files takes vm,
// and fs takes both files and platform. Each test gets a fresh fixture, so drives, users and
// platform records never carry over.
class FsService : public ::testing::Test {
 protected:
  // This body runs after the handler in fs has been made, so drives and users added here or later
  // in a test must be found at request time. The id u1 is the default of Caller; without it in the
  // store, ordinary calls would end in user-dne.
  FsService() {
    vm.add_drive("d1", 1);
    vm.add_drive("d2", 2);
    vm.add_drive("ro", 3, /*read_only=*/true);
    vm.add_user("u1", PermAll);
  }

  // Gives the real location on disk, for checks that go round the service. Keep path relative:
  // joining an absolute one would drop the mount folder.
  std::filesystem::path on(const std::string& drive, const std::string& path = "") const {
    return std::filesystem::path(vm.host.dir().file("mounts/" + drive)) / path;
  }

  services_test::Storage vm;
  services_test::VmFiles files{vm};
  std::shared_ptr<vmcontrol::testing::RecordingPlatformClient> platform =
      std::make_shared<vmcontrol::testing::RecordingPlatformClient>();
  Harness fs{"fs", vmserver::services::new_fs_handler(files.file_system, files.users), platform};
};

TEST_F(FsService, MethodsAndTheirDocumentation) {
  auto handler = vmserver::services::new_fs_handler(files.file_system, files.users);
  EXPECT_EQ(handler->methods(), kMethods);
  auto docs = fs.call("documentation", {}, PermNone);
  ASSERT_TRUE(docs.ok()) << docs.error();
  const Any value = docs.value();
  const auto& map = value.as_map();
  // Eleven methods less create and write, which have no entry, as the next two checks show.
  EXPECT_EQ(map.size(), 9u);
  EXPECT_FALSE(map.contains("create"));
  EXPECT_FALSE(map.contains("write"));
  EXPECT_EQ(map.at("read").as_map().at("response"), Any(base::Bytes{0}));
  // The map above came over the connection; this reads the same entry straight from the handler to
  // check its encoded bytes.
  const auto read_doc = handler->documentation().at("read");
  ASSERT_TRUE(read_doc.response);
  // In msgpack c4 opens a byte string with a one-byte length, 01 is that length and 00 is the
  // single byte, so the sample is binary and not text or an array.
  EXPECT_EQ(read_doc.response->bytes, (base::Bytes{0xc4, 0x01, 0x00}));
  const auto& listed = map.at("list_dir").as_map().at("response").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].as_map().contains("driveID"));
  EXPECT_TRUE(map.at("delete_path").as_map().at("response").is_nil());
  EXPECT_EQ(map.at("upload").as_map().at("request").as_map().at("paths"), Any(AnyArray{}));
  EXPECT_EQ(map.at("create_symlink").as_map().at("request").as_map().at("symParams"),
            Any(AnyMap{{"driveID", ""}, {"path", ""}}));
}

// Each right is taken away in turn, so a mask that is too wide or too narrow shows up as a
// different error.
TEST_F(FsService, MasksAreExact) {
  struct Case {
    std::string method;
    Permission perms;
    std::string missing;  // "" when the permission step passes
  };
  // The three masks differ by one right each: a method that needs upload must fail with the
  // download mask, and the other way round.
  const Permission files_only = PermFiles;
  const Permission download = PermFiles | PermDownloadFiles;
  const Permission upload = PermFiles | PermUploadFiles;
  // The text names just the rights that are lacking: read with PermFiles and PermDownloadFiles
  // lacks one and says "permission", while with no rights it lacks two and says "permissions".
  const std::vector<Case> cases = {
      {"read", download, "permission: {PermUploadFiles}"},
      {"create", download, "permission: {PermUploadFiles}"},
      {"write", download, "permission: {PermUploadFiles}"},
      {"upload", download, "permission: {PermUploadFiles}"},
      {"create_dir", upload, "permission: {PermDownloadFiles}"},
      {"download_file", upload, "permission: {PermDownloadFiles}"},
      {"read", PermNone, "permissions: {PermFiles,PermUploadFiles}"},
      {"create_dir", PermNone, "permissions: {PermFiles,PermDownloadFiles}"},
      {"read", upload, ""},
      {"create_dir", download, ""},
      {"download_file", download, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The payload is empty, so a call that gets past the permission step stops at decoding. A
    // bad-payload error thus proves that the rights were enough, without touching a drive.
    auto r = fs.call(c.method, {}, c.perms);
    if (c.missing.empty()) EXPECT_EQ(r.error(), "[bad-payload]: fs:" + c.method + ": invalid payload");
    else EXPECT_EQ(r.error(), "[permission-denied]: fs:" + c.method + ": missing " + c.missing);
  }
  // A session holding PermFiles alone.
  for (const auto& method : kMethods) {
    SCOPED_TRACE(method);
    // These five need nothing beyond PermFiles. A new method in kMethods counts as refused here
    // until it is added to this condition.
    const bool allowed = method == "list_dir" || method == "delete_path" || method == "move" || method == "rename" ||
                         method == "create_symlink";
    auto r = fs.call(method, {}, files_only);
    EXPECT_EQ(r.vm_error().code, allowed ? "bad-payload" : "permission-denied");
  }
  EXPECT_TRUE(fs.call("documentation", {}, PermNone).ok());
}

TEST_F(FsService, HiddenFolderPathsAreRefusedBeforeAnythingElse) {
  // The two extra names show that the path check comes before the documentation reply and before
  // the unknown-method error. Calling with PermNone shows that it comes before the permission step
  // as well.
  std::vector<std::string> methods = kMethods;
  methods.push_back("documentation");
  methods.push_back("nope");
  // The folder name counts at the start, in the middle or at the end of a path, and a backslash
  // separates parts just as a slash does.
  for (const std::string path : {".varnic", "a/.varnic", ".varnic/drive.db", "x\\.varnic\\y"}) {
    for (const auto& method : methods) {
      SCOPED_TRACE(method + " " + path);
      auto r = fs.call(method, payload({{"driveID", "d1"}, {"path", path}}), PermNone);
      // list_dir is exempt from this early check, so its call goes on to the permission step and
      // fails there for want of rights.
      if (method == "list_dir") EXPECT_EQ(r.vm_error().code, "permission-denied");
      else EXPECT_EQ(r.error(), "[restricted-action]: action is restricted: fs:" + method);
    }
  }
  // Only a whole path part matches. Names that merely begin or end with the hidden name pass the
  // check, and each call then gets its usual answer.
  for (const std::string path : {"a/.varnicx", "a/x.varnic"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs.call("read", payload({{"driveID", "d1"}, {"path", path}}), PermNone).vm_error().code,
              "permission-denied");
    EXPECT_TRUE(fs.call("documentation", payload({{"driveID", "d1"}, {"path", path}}), PermNone).ok());
    EXPECT_EQ(fs.call("nope", payload({{"driveID", "d1"}, {"path", path}}), PermNone).vm_error().code,
              "unhandled-request-type");
  }
}

TEST_F(FsService, PayloadsThatAreNoPlaceSkipThePreCheckAndFailDecoding) {
  // In the cut case 0x82 announces a map of two entries and 0xa4 a string of four bytes, but only
  // two bytes follow.
  const std::vector<std::pair<std::string, base::Bytes>> cases = {
      {"not a map", services_test::encoded(Any(5))},
      {"cut", base::Bytes{0x82, 0xa4, 'p', 'a'}},
      {"path of another type", payload({{"driveID", "d1"}, {"path", AnyArray{Any(".varnic")}}})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // Without rights the answer is the permission error, so a payload the early check cannot read
    // is neither refused nor reported there. With full rights the same bytes reach the decoder and
    // fail in it.
    EXPECT_EQ(fs.call("read", bytes, PermNone).vm_error().code, "permission-denied");
    EXPECT_EQ(fs.call("read", bytes, PermAll).error(), "[bad-payload]: fs:read: invalid payload");
  }
  // Here drive and path are readable and harmless to the early check; the text in the number field
  // offset is what makes decoding fail.
  EXPECT_EQ(fs.call("read", payload({{"driveID", "d1"}, {"path", "a"}, {"offset", "ten"}}), PermAll).error(),
            "[bad-payload]: fs:read: invalid payload");
}

TEST_F(FsService, FilesRoundTripAcrossDrives) {
  // Made before the first call, since the check at the end expects the lines of the whole test in
  // order.
  vmcontrol::testing::LogRecorder log;
  auto made = fs.call("create_dir", payload({{"driveID", "d1"}, {"path", ""}, {"name", "dir"}}), PermAll);
  auto dir = made.as<fsys::File>();
  EXPECT_EQ(dir.drive_id, "d1");
  EXPECT_EQ(dir.path, "/dir");  // the local path with the mount path taken off its front
  EXPECT_EQ(dir.type, "directory");

  // 0xc0 is msgpack's nil: create replies with nothing, while create_dir above replies with the
  // new entry.
  EXPECT_EQ(fs.call("create", payload({{"driveID", "d1"}, {"path", "dir"}, {"name", "f"}, {"mode", ""}}), PermAll)
                .bytes(),
            base::Bytes{0xc0});
  const base::Bytes data = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_TRUE(fs.call("write", payload({{"driveID", "d1"}, {"path", "dir/f"}, {"mode", "overwrite"}, {"data", data}}),
                      PermAll)
                  .ok());
  // Offset 1 and length 3 of "hello" give the bytes at 1, 2 and 3, which are "ell".
  auto read = fs.call("read", payload({{"driveID", "d1"}, {"path", "dir/f"}, {"offset", 1}, {"length", 3}}), PermAll);
  EXPECT_EQ(read.as<base::Bytes>(), (base::Bytes{'e', 'l', 'l'}));
  // A length no file has reads what there is.
  auto all = fs.call("read",
                     payload({{"driveID", "d1"}, {"path", "dir/f"}, {"length", std::numeric_limits<std::uint64_t>::max()}}),
                     PermAll);
  EXPECT_EQ(all.as<base::Bytes>(), data);

  // An empty newDir stands for the root of the target drive, so the file keeps its name and lands
  // at the top of d2.
  auto moved = fs.call("move", payload({{"driveID", "d1"}, {"path", "dir/f"}, {"newDriveID", "d2"}, {"newDir", ""}}),
                       PermAll)
                   .as<fsys::File>();
  EXPECT_EQ(moved.drive_id, "d2");
  // There is no leading slash here, unlike the "/dir" that create_dir returned and the "/g" and
  // "/l" that the listing below returns. Callers that compare paths must allow for both forms.
  EXPECT_EQ(moved.path, "f");
  // Checking both ends on disk shows that the data crossed to the other drive and that no copy
  // stayed behind.
  EXPECT_EQ(test_support::read_file(on("d2", "f")), "hello");
  EXPECT_FALSE(std::filesystem::exists(on("d1", "dir/f")));

  auto renamed = fs.call("rename", payload({{"driveID", "d2"}, {"path", "f"}, {"newName", "g"}}), PermAll)
                     .as<fsys::File>();
  EXPECT_EQ(renamed.path, "g");
  // path is the existing target and symParams is the place of the new link, so g stays a file and
  // l becomes the link.
  auto link = fs.call("create_symlink",
                      payload({{"driveID", "d2"}, {"path", "g"}, {"symParams", AnyMap{{"driveID", "d2"}, {"path", "l"}}}}),
                      PermAll)
                  .as<fsys::File>();
  EXPECT_EQ(link.path, "l");
  EXPECT_TRUE(std::filesystem::is_symlink(on("d2", "l")));

  auto listed = fs.call("list_dir", payload({{"driveID", "d2"}, {"path", ""}}), PermAll).as<std::vector<fsys::File>>();
  std::vector<std::string> names;
  for (const auto& f : listed) names.push_back(f.path);
  // Sorted because the test does not rely on the order in which a folder is listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/g", "/l"}));

  // The link goes first, while its target still exists. Were the delete to follow the link and
  // remove g, the second round would fail.
  for (const std::string path : {"l", "g"}) {
    auto deleted = fs.call("delete_path", payload({{"driveID", "d2"}, {"path", path}}), PermAll);
    EXPECT_EQ(deleted.bytes(), base::Bytes{0xc0}) << deleted.error();
  }
  // g is already gone, so a repeated delete is an error and not a silent success.
  EXPECT_FALSE(fs.call("delete_path", payload({{"driveID", "d2"}, {"path", "g"}}), PermAll).ok());
  EXPECT_EQ(fs.call("create", payload({{"driveID", "ro"}, {"path", ""}, {"name", "x"}}), PermAll).vm_error().code,
            "dest-read-only");

  // Thirteen calls give eleven lines, because list_dir and create_symlink write none. Failed calls
  // count too: the second delete of g and the create on ro each left a line.
  EXPECT_EQ(info_lines(log), (std::vector<std::string>{
                                 "creating directory: d1:",
                                 "creating file: d1:dir",
                                 "writing file: d1:dir/f",
                                 "reading file: d1:dir/f",
                                 "reading file: d1:dir/f",
                                 "moving file: d1:dir/f to d2:",
                                 "renaming file: d2:f to g",
                                 "deleting file: d2:l",
                                 "deleting file: d2:g",
                                 "deleting file: d2:g",
                                 "creating file: ro:",
                             }));
}

TEST_F(FsService, TheStoredUserIsLoadedForEveryMethod) {
  for (const auto& method : kMethods) {
    SCOPED_TRACE(method);
    vmcontrol::testing::LogRecorder log;
    AnyMap p{{"driveID", "d1"}, {"path", "x"}};
    // upload takes a list called paths in place of a single path, so it needs a payload of its own
    // to get as far as the user look-up.
    if (method == "upload") p = AnyMap{{"driveID", "d1"}, {"paths", AnyArray{Any("x")}}};
    auto r = fs.call(method, payload(p), Caller{PermAll, vmcontrol::RoleManager, "stranger"});
    EXPECT_EQ(r.error(), "[user-dne]: specified user does not exist");
    const auto lines = info_lines(log);
    // list_dir and create_symlink write no info line at all. create_dir does write one, as the
    // round trip shows, but only after the look-up, so an unknown user leaves none.
    const bool logs = method != "list_dir" && method != "create_symlink" && method != "create_dir";
    EXPECT_EQ(lines.size(), logs ? 1u : 0u);
  }
  // The look-up fails before upload or download_file asks anything of the platform.
  EXPECT_TRUE(platform->calls().empty());
}

TEST_F(FsService, ActionLinesNameTheirPlaces) {
  struct Case {
    std::string method;
    AnyMap params;
    std::string line;
  };
  // upload joins its paths with a space inside brackets and leaves the pattern b* unexpanded;
  // download_file joins folder and name with a slash.
  const std::vector<Case> cases = {
      {"upload", {{"driveID", "d1"}, {"paths", AnyArray{Any("a.txt"), Any("b*")}}}, "uploading data: d1:[a.txt b*]"},
      {"move", {{"driveID", "d1"}, {"path", "x"}, {"newDriveID", "d2"}, {"newDir", "y"}}, "moving file: d1:x to d2:y"},
      {"download_file", {{"driveID", "d1"}, {"path", "dir"}, {"name", "f"}}, "downloading file: d1:dir/f"},
      {"rename", {{"driveID", "d1"}, {"path", "a/b"}, {"newName", "c"}}, "renaming file: d1:a/b to c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    vmcontrol::testing::LogRecorder log;
    // A user the store does not hold: the line is written, then the look-up fails.
    auto r = fs.call(c.method, payload(c.params), Caller{PermAll, vmcontrol::RoleManager, "stranger"});
    EXPECT_EQ(r.vm_error().code, "user-dne");
    EXPECT_EQ(info_lines(log), std::vector<std::string>{c.line});
  }
}

TEST_F(FsService, AReadTakesAtMostSixteenMebibytes) {
  // 16 shifted left by 20 is 16,777,216 bytes. The file is five bytes longer, so a reply of
  // exactly this size shows the limit at work and not the end of the file.
  constexpr std::size_t kCap = 16u << 20;
  test_support::write_file(on("d1", "big"), std::string(kCap + 5, 'b'));
  auto r = fs.call("read",
                   payload({{"driveID", "d1"}, {"path", "big"}, {"length", std::numeric_limits<std::uint64_t>::max()}}),
                   PermAll);
  EXPECT_EQ(r.as<base::Bytes>().size(), kCap);
}

TEST_F(FsService, TheFileServiceJudgesTheStoredUserNotTheSession) {
  // The stored user holds the file rights that create needs, so the refusal cannot come from the
  // service's permission step.
  vm.add_user("reader", PermFiles | PermUploadFiles | PermDownloadFiles);
  // The session claims every right; the store says the user is no owner of unruled places.
  auto r = fs.call("create", payload({{"driveID", "d1"}, {"path", ""}, {"name", "x"}}),
                   Caller{PermAll, vmcontrol::RoleManager, "reader"});
  // The text has no bracketed code or method name in front, unlike the service's own errors: the
  // file service's message is passed on as it is.
  EXPECT_EQ(r.error(), "User cannot write in this path");
  EXPECT_FALSE(std::filesystem::exists(on("d1", "x")));
}

TEST_F(FsService, UploadPathsIntoTheHiddenFolderAreRefused) {
  // The hidden path sits in the paths list, not in a path field, and the caller has every right,
  // so it is the entry in the list that brings the refusal.
  auto r = fs.call("upload", payload({{"driveID", "d1"}, {"paths", AnyArray{Any(".varnic/drive.db")}}}), PermAll);
  EXPECT_EQ(r.error(), "[restricted-action]: action is restricted: fs:upload");
  // No stream was opened and the platform was not called, so the refusal comes before the transfer
  // starts.
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_TRUE(platform->calls().empty());
}

TEST_F(FsService, UploadStreamsItsProgressAndRepliesNil) {
  // Three bytes here and four in the next file make the total of seven checked at the end.
  test_support::write_file(on("d1", "a.txt"), "abc");
  test_support::write_file(on("d1", "b1"), "defg");
  // The platform files are the VM owner's, so the keys are wrapped with the session's key.
  vm.add_user(vm.owner.id, PermAll);
  vmcontrol::testing::LogRecorder log;
  // The connection is driven by hand because the test picks the request id itself and needs the
  // session to carry a public key.
  auto conn = fs.connection(Caller{PermAll, vmcontrol::RoleManager, vm.owner.id, session_key_der()});
  conn->receive(vmcontrol::Request{
      9, {"fs", "upload"},
      payload({{"driveID", "d1"},
               {"paths", AnyArray{Any("a.txt"), Any("b*")}},
               {"names", AnyArray{Any("a.txt"), Any("b1")}},
               {"project", "p"},
               {"session", "s"},
               {"parentID", "dir-0"}}),
      {}});
  // Replies and chunks are read only after the request's work has ended; read earlier, the lists
  // could be incomplete.
  conn->wait_idle();
  auto replies = conn->replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].is_error);
  EXPECT_EQ(replies[0].payload, base::Bytes{0xc0});
  EXPECT_EQ(info_lines(log).at(0), "uploading data: d1:[a.txt b*]");

  // Every stream of the request carries its id: the overall one opens first, each file's own
  // opens before its records.
  std::vector<vmcontrol::StreamChunk> chunks;
  for (const auto& c : conn->chunks()) {
    if (c.stream_id == 9) chunks.push_back(c);
  }
  // An opening, one stats record, one overall record and a closing make four, the least that the
  // checks below could accept.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks.front().status, vmcontrol::StreamNewTag);
  // A bit test, not an equality, so the last chunk may carry other flags along with the closing
  // one.
  EXPECT_TRUE(chunks.back().status & vmcontrol::StreamClosedTag);
  std::vector<std::string> types;
  storage::files::TransferStats last_overall;
  bool overall_seen = false;
  for (const auto& c : chunks) {
    // Chunks that open or close a stream are passed over; only those whose status is exactly
    // StreamOKTag are decoded as records.
    if (c.status != vmcontrol::StreamOKTag) continue;
    Any record;
    ASSERT_TRUE(c.content);
    ASSERT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, record));
    const std::string type = record.as_map().at("type").as_string();
    // Records about single files are left out, so the order and counts below cover just the stats
    // and overall records.
    if (type == "file") continue;
    types.push_back(type);
    // Each overall record replaces the one before, so after the loop last_overall holds the final
    // totals.
    if (type == "overall") overall_seen = vmcontrol::msgpack_handle().decode(*c.content, last_overall).has_value();
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "stats");
  EXPECT_EQ(std::count(types.begin(), types.end(), "stats"), 1);
  // With exactly one stats record, all the others must be overall ones; a record of some
  // unexpected type would break this sum.
  EXPECT_EQ(std::count(types.begin(), types.end(), "overall"), static_cast<long>(types.size()) - 1);
  ASSERT_TRUE(overall_seen);
  EXPECT_EQ(last_overall.transferred_files, 2);
  EXPECT_EQ(last_overall.transferred_bytes, 7);
  EXPECT_EQ(platform->uploaded().size(), 2u);
  EXPECT_EQ(platform->add_directory_entry_calls().size(), 2u);
}

TEST_F(FsService, DownloadRepliesTheFinalRecord) {
  std::filesystem::create_directories(on("d1", "dir"));
  platform->set_file("pf-1", base::Bytes{'x', 'y', 'z'});
  vmcontrol::testing::LogRecorder log;
  // The parentheses in the key make 32 bytes of value 7; braces would make two bytes, 32 and 7.
  auto r = fs.call("download_file",
                   payload({{"driveID", "d1"},
                            {"path", "dir"},
                            {"name", "f"},
                            {"varnicFileID", "pf-1"},
                            {"session", "s"},
                            {"key", base::Bytes(32, 7)}}),
                   PermAll);
  // Unlike upload, which replies nil, the reply here is itself a record: all 3 of the 3 bytes of
  // "xyz" have been transferred.
  auto stats = r.as<storage::files::FileTransferStats>();
  EXPECT_EQ(stats.bytes_total, 3);
  EXPECT_EQ(stats.bytes_transferred, 3);
  EXPECT_EQ(test_support::read_file(on("d1", "dir/f")), "xyz");
  EXPECT_EQ(info_lines(log).at(0), "downloading file: d1:dir/f");
}

TEST_F(FsService, ADriveWithoutAnOperatorSaysSo) {
  // The maker returns success with a null operator inside, not an error, so the null has to be
  // noticed by whoever uses the result.
  storage::files::register_file_operator(
      "nothing", [](const Any&) -> base::Result<std::shared_ptr<storage::files::FileOperator>> { return nullptr; });
  // The last argument is the drive type, which must equal the name registered above for this maker
  // to be picked.
  vm.add_drive("none", 4, false, "nothing");
  auto r = fs.call("list_dir", payload({{"driveID", "none"}, {"path", ""}}), PermAll);
  EXPECT_EQ(r.vm_error().code, "no-file-operator");
}

TEST_F(FsService, ConcurrentRequestsAreEachAnsweredOnce) {
  // The drive holds this one file, so each listing must have exactly one entry.
  test_support::write_file(on("d1", "f"), "0123456789");
  std::vector<std::pair<std::string, base::Bytes>> requests;
  // Odd requests read one digit and even ones list the root. Request 13 reads at offset 3 and must
  // get '3', so a reply given to the wrong request would mostly show.
  for (int i = 0; i < 32; ++i) {
    if (i % 2) {
      requests.push_back({"read", payload({{"driveID", "d1"}, {"path", "f"}, {"offset", i % 10}, {"length", 1}})});
    } else {
      requests.push_back({"list_dir", payload({{"driveID", "d1"}, {"path", ""}})});
    }
  }
  // All the requests share one connection. call_all itself fails the test when an id is answered
  // twice, and the ok() check below fails when one gets no answer.
  auto outcomes = fs.call_all(requests);
  ASSERT_EQ(outcomes.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].ok()) << outcomes[i].error();
    if (i % 2) EXPECT_EQ(outcomes[i].as<base::Bytes>(), base::Bytes{static_cast<std::uint8_t>('0' + i % 10)});
    else EXPECT_EQ(outcomes[i].as<std::vector<fsys::File>>().size(), 1u);
  }
}

}  // namespace
