// Uploads and downloads through the file service and the native operator, with a recording
// platform client in place of the platform: which local files go up, under which names, and
// where a download lands with which rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "file_system_test_support.h"
#include "vmcontrol/recording_platform_client.h"
#include "storage/files/errors.h"
#include "storage/files/transfer_stats.h"

namespace file_system_test {
namespace {

namespace stdfs = std::filesystem;

class NativeTransfersTest : public FileSystemTest {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(give_the_owner_a_key());
    reconnect();
  }

  void reconnect() {
    platform_ = std::make_shared<vmcontrol::testing::RecordingPlatformClient>();
    conn_ = vmcontrol::testing::MemoryConnection::create(std::make_shared<vmcontrol::UserInfo>(owner_), platform_);
  }

  fsys::UploadParams params(std::vector<std::string> paths, std::vector<std::string> names = {}) const {
    fsys::UploadParams p;
    p.drive_id = "A";
    p.paths = std::move(paths);
    p.names = std::move(names);
    p.session = "platform-session";
    p.parent_id = "parent-dir";
    return p;
  }

  std::vector<std::string> sent_names() const {
    std::vector<std::string> out;
    for (const auto& c : platform_->create_file_calls()) out.push_back(c.file.name);
    return out;
  }

  // The records of the upload's own stream: its totals and overall progress.
  std::pair<storage::files::TotalTransferStats, std::vector<storage::files::TransferStats>> progress() const {
    storage::files::TotalTransferStats totals;
    std::vector<storage::files::TransferStats> overall;
    for (const auto& c : conn_->chunks()) {
      if (c.status != 1 || !c.content) continue;
      storage::files::TransferStats s;
      if (!vmcontrol::msgpack_handle().decode(*c.content, s)) continue;
      if (s.type == "stats") {
        EXPECT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, totals));
      } else if (s.type == "overall") {
        overall.push_back(s);
      }
    }
    return {totals, overall};
  }

  std::shared_ptr<vmcontrol::testing::RecordingPlatformClient> platform_;
};

TEST_F(NativeTransfersTest, PatternsExpandInPlaceAndTakeTheNamesOfTheirPositions) {
  for (const char* f : {"a.txt", "b1", "b2", "c"}) put("A", f, f);
  test_support::TempDir elsewhere{"varnic-cwd"};
  elsewhere.write("b9", "decoy");
  const auto back = stdfs::current_path();
  stdfs::current_path(elsewhere.path());
  auto r = service_->upload(request(51), params({"a.txt", "b*"}, {"n0", "n1", "n2"}), owner_);
  stdfs::current_path(back);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"n0", "n1", "n2"}));
  const auto [totals, overall] = progress();
  EXPECT_EQ(totals.total_files, 3);
  ASSERT_FALSE(overall.empty());
  EXPECT_EQ(overall.back().transferred_files, 3);
  EXPECT_EQ(overall.back().transferred_bytes, 9);
}

// A file the platform does not take (its session gone, say) counts as handled, and the upload
// answers it, with a code of its own, rather than success.
TEST_F(NativeTransfersTest, AFileThePlatformRefusesIsAnsweredAndCountedAsHandled) {
  put("A", "f.txt", "abc");
  platform_->script_create_file(base::fail("dial tcp: connection refused"));
  auto r = service_->upload(request(54), params({"f.txt"}), owner_);
  EXPECT_EQ(text_of(r), "1 of 1 files were not uploaded, the first: dial tcp: connection refused");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), storage::files::kErrNotAllUploaded);
  const auto [totals, overall] = progress();
  EXPECT_EQ(totals.total_files, 1);
  ASSERT_EQ(overall.size(), 1u);
  EXPECT_EQ(overall[0].transferred_files, 1);
  EXPECT_EQ(overall[0].transferred_bytes, 0);
}

// Two roots, the first holding a link to a folder, which reaches the file step and fails there:
// every file the walk took counts, the failed one included, the second root's records go on
// from the first root's whole counts, and the failure names the file as it lies in the drive.
TEST_F(NativeTransfersTest, TwoRootsWithAFailingFileCountEveryFileHandled) {
  put("A", "up/a.txt", std::string(100, 'a'));
  mkdir("A", "up/dir");
  stdfs::create_directory_symlink(local("A", "up/dir"), local("A", "up/linkdir"));
  put("A", "b.txt", std::string(50, 'b'));
  auto r = service_->upload(request(55), params({"up", "b.txt"}), owner_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), storage::files::kErrNotAllUploaded);
  EXPECT_EQ(r.error().text(),
            "1 of 2 paths were not uploaded, the first: 1 of 2 files were not uploaded, the first: read failed: read " +
                local("A", "up/linkdir") + ": Is a directory");
  const auto [totals, overall] = progress();
  EXPECT_EQ((std::tuple{totals.total_bytes, totals.total_files, totals.total_dirs}), (std::tuple{150, 2, 2}));
  // The records as they went on the stream, byte for byte.
  std::vector<base::Bytes> sent;
  for (const auto& c : conn_->chunks()) {
    storage::files::TransferStats s;
    if (c.status == 1 && c.content && vmcontrol::msgpack_handle().decode(*c.content, s) && s.type == "overall") {
      sent.push_back(*c.content);
    }
  }
  std::vector<base::Bytes> want;
  for (const auto& [bytes, files] : {std::pair{100, 1}, {100, 2}, {150, 3}}) {
    storage::files::TransferStats s;
    s.transferred_bytes = bytes;
    s.transferred_files = files;
    want.push_back(*vmcontrol::msgpack_handle().encode(s));
  }
  EXPECT_EQ(sent, want);
}

// Past the bounds of an expansion the upload answers why and sends nothing.
TEST(CleanPaths, AnExpansionPastItsBoundsAnswersWhyAndGivesNoList) {
  test_support::TempDir dir{"varnic-expand"};
  for (const char* f : {"a1", "a2", "a3", "sub/a4", "sub/a5"}) dir.write(f, f);
  struct Case {
    const char* what;
    fsys::ExpansionBounds bounds;
    std::vector<std::string> paths;
    std::string want;  // the error, or empty when the list comes
  };
  const Case cases[] = {
      {"within the bounds", {5, std::chrono::milliseconds(10000)}, {"a*", "*/a*"}, ""},
      {"more matches than the bound", {3, std::chrono::milliseconds(10000)}, {"a*", "*/a*"},
       "error globbing '*/a*': more than 3 matches"},
      {"one pattern past the bound", {2, std::chrono::milliseconds(10000)}, {"a*"},
       "error globbing 'a*': more than 2 matches"},
      {"no time at all", {100, std::chrono::milliseconds(0)}, {"a*"},
       "error globbing 'a*': the expansion took longer than 0 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = fsys::clean_paths(dir.str(), c.paths, c.bounds);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, (std::vector<std::string>{"a1", "a2", "a3", "sub/a4", "sub/a5"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST_F(NativeTransfersTest, AStricterFolderAndAnOutwardLinkInARootAreNotSent) {
  put("A", "tree/f1", "1");
  put("A", "tree/sub/s1", "22");
  test_support::TempDir outside{"varnic-outside"};
  outside.write("secret", "outside");
  stdfs::create_symlink(outside.file("secret"), local("A", "tree/out"));
  stdfs::create_symlink(local("A", "tree/f1"), local("A", "tree/in"));
  govern("A", "tree", rule({entry(storage::kUsersObj, "u", 4)}, {}, 0));
  govern("A", "tree/sub", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));

  auto r = service_->upload(request(52), params({"tree"}), user("u"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"f1", "in"}));
  const auto dirs = platform_->create_directory_calls();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].name, "tree");
  for (const auto& call : platform_->upload_calls()) EXPECT_NE(call.file_path, outside.file("secret"));
  for (const auto& [id, bytes] : platform_->uploaded()) EXPECT_NE(base::to_string(bytes), "outside") << id;
  const auto [totals, overall] = progress();
  EXPECT_EQ(totals.total_files, 2);
  EXPECT_EQ(totals.total_dirs, 1);
  EXPECT_EQ(totals.total_bytes, 2);
  ASSERT_FALSE(overall.empty());
  EXPECT_EQ(overall.back().transferred_files, 2);
  EXPECT_EQ(overall.back().transferred_bytes, 2);

  // The owner may read the stricter folder, but not what lies outside the drive.
  reconnect();
  ASSERT_TRUE(service_->upload(request(53), params({"tree"}), owner_));
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"f1", "in", "s1"}));
}

// A folder upload walks every entry under it: the drive's ".varnic" (in any letter case), a link
// into it and a named pipe stay behind, and everything else goes.
TEST_F(NativeTransfersTest, AFolderUploadSendsNothingOfVarnicAndNoPipe) {
  put("A", "f1", "1");
  put("A", ".varnic/drive.db", "db");
  put("A", ".VARNIC/other", "x");
  put("A", "sub/s1", "22");
  stdfs::create_symlink(local("A", ".varnic/drive.db"), local("A", "sub/db-link"));
  ASSERT_EQ(::mkfifo(local("A", "sub/pipe").c_str(), 0660), 0);
  for (const std::string root : {"", "/", "."}) {
    SCOPED_TRACE("root \"" + root + "\"");
    reconnect();
    auto r = service_->upload(request(54), params({root}), owner_);
    ASSERT_TRUE(r) << r.error().text();
    auto names = sent_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f1", "s1"}));
    for (const auto& call : platform_->upload_calls()) {
      EXPECT_EQ(call.file_path.find(".varnic"), std::string::npos) << call.file_path;
      EXPECT_EQ(call.file_path.find(".VARNIC"), std::string::npos) << call.file_path;
    }
    std::vector<std::string> contents;
    for (const auto& [id, bytes] : platform_->uploaded()) contents.push_back(base::to_string(bytes));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"1", "22"}));
    for (const auto& call : platform_->create_directory_calls()) {
      EXPECT_NE(call.name, ".varnic");
      EXPECT_NE(call.name, ".VARNIC");
    }
  }
}

// Uploads of a folder whose subfolder is swapped, as fast as can be, for a link to a denied
// folder: every file sent is checked as opened, so no byte of the denied file goes up. How many
// public files pass while the swaps go on is the machine's timing; once they stop, the folder
// as it then stands goes up, so the refusals were the swaps' and not the upload's.
TEST_F(NativeTransfersTest, SwappingAFolderForALinkDuringUploadsSendsNothingDenied) {
  const std::string secret = "TOP-SECRET-BYTES";
  put("A", "denied/s", secret);
  put("A", "w/sub/s", "public sub");
  stdfs::create_directory_symlink("../denied", local("A", "w/alt"));
  govern("A", "denied", rule({entry(storage::kUsersObj, "u", 0)}, {}, 0));
  govern("A", "w", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  int leaked = 0;
  {
    std::jthread swapper([&](std::stop_token stop) {
      const std::string sub = local("A", "w/sub"), alt = local("A", "w/alt");
      while (!stop.stop_requested()) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 300 && leaked == 0; ++i) {
      reconnect();
      // An upload that met a swap answers what it could not send; what it sent is checked below.
      (void)service_->upload(request(60), params({"w"}), user("u"));
      for (const auto& [id, bytes] : platform_->uploaded()) {
        if (base::to_string(bytes).find("SECRET") != std::string::npos) ++leaked;
      }
    }
  }
  EXPECT_EQ(leaked, 0);
  reconnect();
  auto still = service_->upload(request(60), params({"w"}), user("u"));
  ASSERT_TRUE(still) << still.error().text();
  std::vector<std::string> sent;
  for (const auto& [id, bytes] : platform_->uploaded()) sent.push_back(base::to_string(bytes));
  EXPECT_EQ(sent, std::vector<std::string>{"public sub"});
}

TEST_F(NativeTransfersTest, DownloadsLandInTheCheckedFolderWithTheGoverningRule) {
  mkdir("A", "in");
  put("A", "in/taken", "old");
  const storage::ACL governing = rule({entry(storage::kUsersObj, "u", 6)}, {}, 0);
  govern("A", "in", governing);
  platform_->set_file("file-1", base::to_bytes("new content"));
  auto params = [](std::string path, std::string name, bool overwrite) {
    fsys::DownloadFileParams p;
    p.drive_id = "A";
    p.path = std::move(path);
    p.name = std::move(name);
    p.varnic_file_id = "file-1";
    p.session = "platform-session";
    p.key = base::Bytes(32, 7);
    p.overwrite = overwrite;
    return p;
  };
  struct Case {
    const char* what;
    fsys::DownloadFileParams p;
    const char* code;  // empty: it succeeds
  };
  const Case cases[] = {
      {"a name that is taken", params("in", "taken", false), "file-exists"},
      {"a name that climbs", params("in", "../x", false), "invalid-file-name"},
      {"a folder the user cannot write", params("", "top", false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = service_->download_file(request(60), c.p, user("u"));
    ASSERT_FALSE(got.ok());
    if (*c.code) {
      EXPECT_TRUE(base::has_code(*got.error, c.code)) << got.error->text();
    } else {
      EXPECT_EQ(got.error->text(), "User cannot write in this path");
    }
  }
  EXPECT_TRUE(acl_driver_->calls().empty());
  EXPECT_EQ(test_support::read_file(local("A", "in/taken")), "old");
  EXPECT_FALSE(stdfs::exists(local("A", "x")));

  auto got = service_->download_file(request(61), params("in", "taken", true), user("u"));
  ASSERT_TRUE(got.ok()) << got.error->text();
  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->chunks_transferred, got.record->chunks_total);
  EXPECT_EQ(test_support::read_file(local("A", "in/taken")), "new content");
  const auto calls = acl_driver_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, local("A", "in/taken"));
  ASSERT_EQ(calls[0].acl.users.size(), 1u);
  EXPECT_EQ(calls[0].acl.users[0].object_id, "u");
}

}  // namespace
}  // namespace file_system_test
