// Uploads through the file service: what the stream carries, in which order, and which roots
// reach the operator. A scripted operator stands in for the transfers here.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>

#include "storage/files/recording_file_operator.h"
#include "file_system_test_support.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/recording_platform_client.h"
#include "vmcontrol/streams/stream.h"

namespace file_system_test {
namespace {

using storage::files::ScanResult;
using storage::files::TotalTransferStats;
using storage::files::TransferStats;

// The expected log line holds the path in lower case, so ".../S/two" must be compared as
// ".../s/two". The cast matters because tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leaves `type` at its default; the tests check that it reads "overall" once it has gone through
// the stream.
TransferStats overall(std::int64_t bytes, std::int64_t files) {
  TransferStats s;
  s.transferred_bytes = bytes;
  s.transferred_files = files;
  return s;
}

// Answers scans with one file per root and uploads from a script per root path: the records
// it sends into the progress queue, then its result.
class ScriptedUploads : public drives_test::RecordingFileOperator {
 public:
  // A root without a script gets this default: no progress records and a successful, empty result.
  struct Root {
    std::vector<TransferStats> records;
    base::Result<TransferStats> result = TransferStats{};
  };

  // The key is the full local path the operator receives, not the path within the drive. Scripting
  // the same path again replaces the earlier script.
  void script(const std::string& path, Root root) {
    std::lock_guard lock(mu_);
    script_[path] = std::move(root);
  }
  // Holds the roots of the latest scan only, since each scan overwrites the list.
  std::vector<std::string> scanned() {
    std::lock_guard lock(mu_);
    return scanned_;
  }
  // What every download answers until a test changes it. It has no lock, so set it before the call
  // and not during one.
  storage::files::DownloadOutcome download = {storage::files::FileTransferStats{}, std::nullopt};

  // Writes the file even when the scripted outcome is an error, so a missing rule afterwards is
  // due to the outcome and not to a missing file.
  storage::files::DownloadOutcome download_file(const storage::files::TransferPeer&, const std::string& path,
                                                const std::string& name, const std::string&, const std::string&,
                                                const vmcontrol::wire::Any&, bool) override {
    test_support::write_file(path + "/" + name, "downloaded");
    return download;
  }

  std::vector<std::pair<std::string, std::string>> uploaded() {
    std::lock_guard lock(mu_);
    return uploaded_;
  }

  // Never looks at the disk, so roots need not exist. Each root counts as one file of 100 bytes:
  // three roots give 3 files and 300 bytes, while none give zeros.
  base::Result<ScanResult> scan_upload_targets(const std::vector<std::string>& roots, bool walk_hidden,
                                               const storage::files::EntryFilter&) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(walk_hidden);
    scanned_ = roots;
    ScanResult r;
    r.files = roots;
    r.stats.total_files = static_cast<std::int64_t>(roots.size());
    r.stats.total_bytes = 100 * r.stats.total_files;
    return r;
  }

  base::Result<TransferStats> upload(const storage::files::TransferPeer&, const std::string& path,
                                     const std::string& name,
                                     const std::string& project, const std::string& parent_id,
                                     const std::string& session, base::Channel<TransferStats>& progress,
                                     const storage::files::EntryFilter&) override {
    // The script is copied under the lock and its records are sent after the lock is released, so
    // mu_ is not held however long a send takes.
    Root root;
    {
      std::lock_guard lock(mu_);
      uploaded_.emplace_back(path, name);
      // These three values must match what UploadTest::params() fills in; change them together.
      EXPECT_EQ(project, "proj");
      EXPECT_EQ(parent_id, "parent-dir");
      EXPECT_EQ(session, "platform-session");
      if (auto it = script_.find(path); it != script_.end()) root = it->second;
    }
    // A refused send fails the test: the service has to keep the queue open until the root's
    // upload returns.
    for (const auto& r : root.records) EXPECT_TRUE(progress.send(r));
    return root.result;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Root> script_;
  std::vector<std::string> scanned_;
  std::vector<std::pair<std::string, std::string>> uploaded_;
};

// What one upload's stream carried.
struct StreamSeen {
  // The status of every chunk on the stream in order of arrival, including chunks without content.
  std::vector<std::uint8_t> statuses;
  std::optional<TotalTransferStats> totals;
  std::vector<TransferStats> overall;
};

class UploadTest : public FileSystemTest {
 protected:
  // The base set-up must come first, as it builds the drive manager that add_drive uses. scripted_
  // already exists by then through its member initializer.
  void SetUp() override {
    FileSystemTest::SetUp();
    add_drive("S", false, scripted_);
  }

  // `names` may be shorter than `paths`; it is passed on as it is, so the service has to fill the
  // gaps.
  fsys::UploadParams params(std::vector<std::string> paths, std::vector<std::string> names = {}) const {
    fsys::UploadParams p;
    p.drive_id = "S";
    p.paths = std::move(paths);
    p.names = std::move(names);
    p.project = "proj";
    p.session = "platform-session";
    p.parent_id = "parent-dir";
    return p;
  }

  // Records are told apart by position: the first status-1 chunk with content is read as totals
  // and each later one as progress. Tests therefore check `type` as well, or a wrong order could
  // go unseen.
  StreamSeen seen(std::uint32_t id) const {
    StreamSeen out;
    for (const auto& c : conn_->chunks()) {
      if (c.stream_id != id) continue;
      out.statuses.push_back(c.status);
      if (c.status != 1 || !c.content) continue;
      if (!out.totals) {
        TotalTransferStats t;
        EXPECT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, t));
        out.totals = t;
        continue;
      }
      TransferStats s;
      EXPECT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, s));
      out.overall.push_back(s);
    }
    return out;
  }

  std::shared_ptr<ScriptedUploads> scripted_ = std::make_shared<ScriptedUploads>();
};

// An empty list is refused before the stream opens and before any scan, so the client receives no
// chunk at all.
TEST_F(UploadTest, NoPathsFailAtOnceWithoutAStream) {
  auto r = service_->upload(request(), params({}), owner_);
  EXPECT_EQ(text_of(r), "no paths provided");
  EXPECT_TRUE(conn_->chunks().empty());
  EXPECT_TRUE(scripted_->scanned().empty());
}

// The other roots still go; the upload then answers the failure, never success.
TEST_F(UploadTest, AFailingRootIsLoggedLeftOutOfTheTotalsAndAnswered) {
  for (const char* f : {"one", "two", "three"}) put("S", f, f);
  scripted_->script(local("S", "one"), {{overall(10, 1)}, overall(10, 1)});
  // This root reports progress and then fails, so its 5 bytes are shown once but must not enter
  // the base for the next root.
  scripted_->script(local("S", "two"), {{overall(5, 1)}, base::fail("platform said no")});
  scripted_->script(local("S", "three"), {{overall(7, 1), overall(14, 2)}, overall(14, 2)});
  vmcontrol::testing::LogRecorder logs;
  auto r = service_->upload(request(41), params({"one", "two", "three"}, {"n1", "n2", "n3"}), owner_);
  EXPECT_EQ(text_of(r), "1 of 3 paths were not uploaded, the first: platform said no");

  const StreamSeen s = seen(41);
  // Stops the test here if the stream is too short, since front() and back() on an empty vector
  // are undefined.
  ASSERT_GE(s.statuses.size(), 3u);
  EXPECT_EQ(s.statuses.front(), 8);
  EXPECT_EQ(s.statuses.back(), 4);
  ASSERT_TRUE(s.totals);
  EXPECT_EQ(s.totals->type, "stats");
  EXPECT_EQ(s.totals->total_files, 3);
  ASSERT_EQ(s.overall.size(), 4u);
  // Each record is the sum of the finished roots plus the current root's own count. Root one ends
  // at 10 bytes and 1 file. Root two's 5 and 1 show as 15 and 2, then it fails and adds nothing.
  // Root three's 7 and 1 therefore show as 17 and 2, and its 14 and 2 as 24 and 3.
  const std::vector<std::pair<std::int64_t, std::int64_t>> want = {{10, 1}, {15, 2}, {17, 2}, {24, 3}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.overall[i].type, "overall");
    EXPECT_EQ(s.overall[i].transferred_bytes, want[i].first) << i;
    EXPECT_EQ(s.overall[i].transferred_files, want[i].second) << i;
  }
  // The root after the failed one is still uploaded, and each root keeps the name at its own
  // position.
  const std::vector<std::pair<std::string, std::string>> roots = {
      {local("S", "one"), "n1"}, {local("S", "two"), "n2"}, {local("S", "three"), "n3"}};
  EXPECT_EQ(scripted_->uploaded(), roots);
  const auto lines = logs.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error: uploading error " + lower(local("S", "two")) + ": platform said no"),
            lines.end());
}

// Refused roots send nothing, and an upload that sent nothing of what was asked never answers
// success: one path answers its own refusal, several how many were left out.
TEST_F(UploadTest, UnreadableRootsAreSkippedTheStreamStillOpensAndClosesAndTheRefusalIsAnswered) {
  mkdir("S", "locked");
  // A rule with no entries and no bits for others leaves user "u" without any access, and it also
  // governs "locked/x" below it.
  govern("S", "locked", rule({}, {}, 0));
  EXPECT_EQ(text_of(service_->upload(request(47), params({"locked"}), user("u"))), "User cannot read in this path");
  vmcontrol::testing::LogRecorder logs;
  auto r = service_->upload(request(42), params({"locked", "locked/x"}), user("u"));
  EXPECT_EQ(text_of(r), "2 of 2 paths were not uploaded, the first: User cannot read in this path");
  const StreamSeen s = seen(42);
  // Opening, one totals record, closing: the client gets a complete stream even when no root is
  // left to send.
  EXPECT_EQ(s.statuses, (std::vector<std::uint8_t>{8, 1, 4}));
  ASSERT_TRUE(s.totals);
  // The scripted scan would have counted two roots as 2 files and 200 bytes, so zeros show that
  // refused roots never reach the totals.
  EXPECT_EQ(s.totals->total_files, 0);
  EXPECT_EQ(s.totals->total_bytes, 0);
  EXPECT_TRUE(s.overall.empty());
  EXPECT_TRUE(scripted_->uploaded().empty());
  const auto lines = logs.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Warning: skipping path locked: user cannot read in this path"),
            lines.end());
}

// Only the first path has a name. The other two must reach the operator with an empty name, not
// with "na" again or with an error.
TEST_F(UploadTest, NamesFollowThePathsPlaceAndMissingNamesAreEmpty) {
  auto r = service_->upload(request(43), params({"a", "b", "c"}, {"na"}), owner_);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<std::pair<std::string, std::string>> roots = {
      {local("S", "a"), "na"}, {local("S", "b"), ""}, {local("S", "c"), ""}};
  EXPECT_EQ(scripted_->uploaded(), roots);
}

// One protected path refuses the whole request, though "a" alone would be fine. This differs from
// an unreadable root, which is skipped while the others go on.
TEST_F(UploadTest, AProtectedPathRefusesTheUploadBeforeAnyStream) {
  auto r = service_->upload(request(44), params({"a", ".varnic/drive.db"}), owner_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::has_code(r.error(), "restricted-action")) << r.error().text();
  EXPECT_EQ(r.error().text(), "[restricted-action]: action is restricted: fs:upload");
  EXPECT_TRUE(conn_->chunks().empty());
}

TEST_F(UploadTest, AFailedFirstMessageEndsTheUploadBeforeAnyRoot) {
  put("S", "a", "a");
  // The stream opens but its sends fail, so the error carries the prefix "sending failed: ". With
  // the client unreachable, no root may be started.
  conn_->fail_sends(base::Error("link down"));
  EXPECT_EQ(text_of(service_->upload(request(45), params({"a"}), owner_)), "sending failed: link down");
  conn_->fail_sends(std::nullopt);
  EXPECT_TRUE(scripted_->uploaded().empty());
}

// The stream is opened before the scan, so a refusal costs no walk of the drive. The connection's
// error is answered unchanged, without a prefix.
TEST_F(UploadTest, ARefusedStreamEndsTheUploadBeforeAnyScan) {
  put("S", "a", "a");
  conn_->refuse_streams(base::Error("no streams here"));
  EXPECT_EQ(text_of(service_->upload(request(46), params({"a"}), owner_)), "no streams here");
  EXPECT_TRUE(scripted_->scanned().empty());
  EXPECT_TRUE(conn_->chunks().empty());
}

TEST_F(UploadTest, ADownloadGetsTheGoverningRuleOnlyWhenItSucceeds) {
  mkdir("S", "in");
  govern("S", "in", rule({entry(storage::kUsersObj, "u", 6)}, {}, 0));
  fsys::DownloadFileParams p;
  p.drive_id = "S";
  p.path = "in";
  p.name = "got.bin";
  p.varnic_file_id = "file-1";
  p.session = "platform-session";

  storage::files::FileTransferStats partial;
  partial.chunks_total = 3;
  partial.chunks_transferred = 1;
  // One of three chunks arrived before the error. The answer must carry both the error and the
  // partial record.
  scripted_->download = {partial, base::Error("chunk 2 lost")};
  auto failed = service_->download_file(request(), p, user("u"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->text(), "chunk 2 lost");
  ASSERT_TRUE(failed.record);
  EXPECT_EQ(failed.record->chunks_transferred, 1);
  // try_recv does not wait; empty means that no rule was applied for the failed download.
  EXPECT_FALSE(scripted_->applied.try_recv());

  storage::files::FileTransferStats done;
  done.chunks_total = done.chunks_transferred = 3;
  scripted_->download = {done, std::nullopt};
  auto ok = service_->download_file(request(), p, user("u"));
  ASSERT_TRUE(ok.ok()) << ok.error->text();
  EXPECT_EQ(ok.record->chunks_transferred, 3);
  auto applied = scripted_->applied.try_recv();
  ASSERT_TRUE(applied);
  // The rule goes to the new file, folder plus name, and not to the governed folder "in". It is
  // not recursive, as the target is a single file.
  EXPECT_EQ(applied->path, local("S", "in/got.bin"));
  EXPECT_FALSE(applied->readonly);
  EXPECT_FALSE(applied->recursive);
  ASSERT_EQ(applied->acl.users.size(), 1u);
  EXPECT_EQ(applied->acl.users[0].object_id, "u");
}

// A pattern's matches that the user may not read are left out as if nothing had matched, as a
// folder the user cannot read holds no matches: the answer to a pattern over such a folder
// tells nothing of what lies there. A path named as it is still has its refusal answered.
TEST_F(FileSystemTest, AnUploadPatternTellsNothingOfMatchesTheUserMayNotRead) {
  // The key must be in owner_ before the connection below copies it.
  ASSERT_NO_FATAL_FAILURE(give_the_owner_a_key());
  auto platform = std::make_shared<vmcontrol::testing::RecordingPlatformClient>();
  conn_ = vmcontrol::testing::MemoryConnection::create(std::make_shared<vmcontrol::UserInfo>(owner_), platform);
  put("A", "locked/secret.txt", "s");
  put("A", "locked/summary.txt", "s");
  govern("A", "locked", rule({}, {}, 0));
  // The first two patterns match files on disk and the third matches nothing. All three must get
  // the same answers, or the difference would reveal what the folder holds.
  for (const std::string pattern : {"locked/*", "locked/s*", "locked/none*"}) {
    fsys::UploadParams p;
    p.drive_id = "A";
    p.paths = {pattern};
    p.session = "s";
    p.parent_id = "parent";
    auto alone = service_->upload(request(), p, user("u"));
    EXPECT_TRUE(alone) << pattern << ": " << alone.error().text();
    // With the folder named beside the pattern, the expected text is the one for a single refused
    // path, not "1 of 2 paths": the pattern adds nothing to the count.
    p.paths = {pattern, "locked"};
    auto named = service_->upload(request(), p, user("u"));
    ASSERT_FALSE(named) << pattern;
    EXPECT_EQ(named.error().text(), "User cannot read in this path") << pattern;
  }
  // Checked after all six uploads, so neither form of request created anything on the platform.
  EXPECT_TRUE(platform->create_directory_calls().empty());
  EXPECT_TRUE(platform->create_file_calls().empty());
}

}  // namespace
}  // namespace file_system_test
