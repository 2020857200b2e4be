// Uploads (whole file, replacement, upload session) and downloads against the fake Graph
// service, with real files in a scratch folder.
#include <gtest/gtest.h>

#include "base/json/value.h"
#include "cloud/onedrive/client.h"
#include "fake_graph.h"

namespace onedrive {
namespace {

using onedrive_test::FakeGraph;
using onedrive_test::kToken;
using onedrive_test::logged;
using onedrive_test::request_lines;
using onedrive_test::TempDir;

using Lines = std::vector<std::string>;

// Uploads and downloads real files through the client and checks the results, the error texts and
// the fake's request log. Small files go up in one PUT, a replacement looks at the existing item
// first, and larger files go through a session: one POST creates it, then the content follows in
// ranges. API calls carry the account's token, while session chunks and downloads go without it.
// Input files live in a scratch folder made for each test, and many are sparse, so sizes at the
// limits cost little to make.
const base::Context kTransfersCtx;
// Eight signature bytes are enough for the content to be detected as image/png; the 24 zeros only
// pad it to 32 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

// The fake's record of the item with this id.
base::json::Value stored(const FakeGraph& fake, const std::string& id) {
  // Reads the fake's state through its control path, which isn't in the request log, so calling
  // this between uploads doesn't upset the log checks.
  for (const auto& i : fake.items()) {
    if (i.find("id")->as_string() == id) return i;
  }
  return {};
}

// Adds a scratch folder for upload sources to the fake and its client. The fake comes before the
// client for the sake of destruction order, as the client's transport points into it.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    client = fake.client();
    ASSERT_TRUE(client);
  }
  FakeGraph fake;
  TempDir dir;
  std::unique_ptr<Client> client;
};

// The limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes are sent, and one byte more is refused.
// The type comes from the content, and the file's own name goes into the path, with the space in
// "pic one.png" as `%20`.
TEST_F(Transfers, SimpleUploadSendsUpTo4MiBWithTheDetectedType) {
  std::string exact = dir.sized("exact.bin", 4194304);
  std::string over = dir.sized("over.bin", 4194305);
  std::string png = dir.write("pic one.png", kPng);

  auto up = client->drive_items.upload_new_file(kTransfersCtx, "", "folder-1", exact);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->size, 4194304);
  auto pic = client->drive_items.upload_new_file(kTransfersCtx, "drive-2", "root", png);
  ASSERT_TRUE(pic) << pic.error().text();
  EXPECT_EQ(pic->file->mime_type, "image/png");

  // These are refused locally: the log below holds just the two uploads above. The parent and path
  // are checked as well as the file, and a missing file gives the system's own reason.
  struct Case {
    std::string parent, path, text;
  } refused[] = {
      {"folder-1", over, "Only file with size less than or equal to 4MB is allowed to be uploaded here."},
      {"folder-1", dir.path().string(), "Only file is allowed to be uploaded here."},
      {"", exact, "Please provide the destination, i.e. the ID of the parent folder for this new item."},
      {"folder-1", "", "Please provide the path to the file on local."},
      {"folder-1", dir.file("missing.bin"),
       "open " + dir.file("missing.bin") + ": No such file or directory"},
  };
  for (const auto& k : refused) {
    auto r = client->drive_items.upload_new_file(kTransfersCtx, "", k.parent, k.path);
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().text(), k.text);
  }

  auto log = fake.requests();
  EXPECT_EQ(request_lines(log),
            (Lines{"PUT /v1.0/me/drive/items/folder-1:/exact.bin:/content?@microsoft.graph.conflictBehavior=rename",
                   "PUT /v1.0/me/drives/drive-2/items/root:/pic%20one.png:/content"
                   "?@microsoft.graph.conflictBehavior=rename"}));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(logged(log[0], "contentType"), "");  // zeros are not a known format
  EXPECT_EQ(log[0].find("bodyLength")->as_int64(), 4194304);
  EXPECT_EQ(logged(log[1], "contentType"), "image/png");
  EXPECT_EQ(logged(log[1], "authorization"), kToken);
}

// A file may be replaced only by one of the same detected type. The client fetches the item to
// learn its type, compares, and sends the content only on a match.
TEST_F(Transfers, ReplacementKeepsTheTypeAndRefusesOthers) {
  // Extra bytes after the signature don't change the detected type, so this passes as a PNG of 32
  // + 4 = 36 bytes.
  std::string png = dir.write("new.png", kPng + "more");
  std::string text = dir.write("new.txt", "plain words\n");

  auto done = client->drive_items.upload_to_replace_file(kTransfersCtx, "", png, "img-1");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(stored(fake, "img-1").find("size")->as_int64(), static_cast<std::int64_t>(kPng.size() + 4));

  // The first type in the message is the existing item's and the second the upload's, which is
  // empty because plain text isn't detected.
  struct Case {
    std::string path, item, text;
  } refused[] = {
      {text, "file-1",
       "It's prohibited to replace a file with MIME Type \"text/plain\" which is not the same type as the uploaded "
       "file with MEME Type \"\"."},
      {png, "folder-1", "It's prohibited to replace a drive item which is not a file."},
      {"", "file-1", "Please provide the path to the file on local."},
      {png, "", "Please provide the id of the existing item to replace."},
      {png, "nothing", "itemNotFound - Item not found (2026-12-15T08:00:00)"},
  };
  for (const auto& k : refused) {
    auto r = client->drive_items.upload_to_replace_file(kTransfersCtx, "", k.path, k.item);
    ASSERT_FALSE(r) << k.item;
    EXPECT_EQ(r.error().text(), k.text);
  }
  // Only img-1 gets a PUT. For file-1, folder-1 and the unknown item the lookup is sent and then
  // the call stops; the cases with an empty path or item ID send nothing.
  EXPECT_EQ(request_lines(fake.requests()),
            (Lines{"GET /v1.0/me/drive/items/img-1", "PUT /v1.0/me/drive/items/img-1/content",
                   "GET /v1.0/me/drive/items/file-1", "GET /v1.0/me/drive/items/folder-1",
                   "GET /v1.0/me/drive/items/nothing"}));
}

// With a split of 327680 bytes, 1000000 bytes make three full chunks (983040 bytes) and a last one
// of 16960. Range ends are inclusive, so that last chunk is 983040-999999.
TEST_F(Transfers, SessionUploadSendsCheckedChunksWithoutToken) {
  const std::string content = test_support::byte_pattern(1000000);
  std::string path = dir.write("big file.bin", content);
  // The result holds an error and an item as separate members, and both can be set, so the error
  // is checked first.
  auto r = client->drive_items.upload_new_file_large(kTransfersCtx, "", "folder-1", path, 327680);
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->name, "big file.bin");
  EXPECT_EQ(r.item->size, 1000000);
  // Taken before the download below, which would otherwise add a request to the log.
  auto log = fake.requests();
  auto back = client->drive_items.download_item(kTransfersCtx, *r.item);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == content);

  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(request_lines(log)[0], "POST /v1.0/me/drive/items/folder-1:/big%20file.bin:/createUploadSession");
  EXPECT_EQ(logged(log[0], "body"), R"({"item":{"@microsoft.graph.conflictBehavior":"rename"},"deferCommit":false})");
  EXPECT_EQ(logged(log[0], "authorization"), kToken);
  const std::string ranges[] = {"bytes 0-327679/1000000", "bytes 327680-655359/1000000", "bytes 655360-983039/1000000",
                                "bytes 983040-999999/1000000"};
  // Entry 0 is the request that creates the session, so chunk i is entry i + 1.
  for (int i = 0; i < 4; ++i) {
    const auto& chunk = log[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(logged(chunk, "method"), "PUT");
    EXPECT_TRUE(logged(chunk, "target").starts_with("/upload/session-"));
    EXPECT_EQ(logged(chunk, "contentRange"), ranges[i]);
    // The upload address comes from the session, and its requests skip the transport that adds the
    // token.
    EXPECT_EQ(logged(chunk, "authorization"), "<none>");
    EXPECT_EQ(logged(chunk, "contentType"), "<none>");
  }
}

// A split of 0 sends the whole file as one chunk, allowed up to 60 MiB inclusive: 60 * 1024 * 1024
// = 62914560.
TEST_F(Transfers, SessionUploadWithDriveAndOneWholeChunk) {
  std::string path = dir.sized("sixty.bin", 62914560);
  auto r = client->drive_items.upload_new_file_large(kTransfersCtx, "drive-2", "root", path, 0);
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->size, 62914560);
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(request_lines(log)[0], "POST /v1.0/me/drives/drive-2/items/root:/sixty.bin:/createUploadSession");
  EXPECT_EQ(logged(log[1], "contentRange"), "bytes 0-62914559/62914560");
}

// A split must be positive, a multiple of 327680 and at most 62914560. 983040 is 3 steps and
// 62914560 is 192; 63242240 is 193, a valid multiple just over the limit, while -327680 fails on
// its sign alone. The huge file is one byte over what a split of 0 allows.
TEST_F(Transfers, SessionUploadSplitSizes) {
  std::string small = dir.write("small.bin", test_support::byte_pattern(1000));
  std::string huge = dir.sized("huge.bin", 62914561);
  std::string empty = dir.write("empty.bin", "");
  struct Case {
    std::string path;
    std::int64_t split;
    std::string text;  // "" when the upload goes through
  } cases[] = {
      {small, 983040, ""},
      {small, 62914560, ""},
      {small, 500000, "Size per split should be a multiple of 320 KiB (327,680 bytes)"},
      {small, -327680, "Size per split must be a positive number"},
      {small, 63242240, "Size per split must be lesser than 60MiB"},
      {huge, 0, "Only file with size less than or equal to 60MiB is allowed to be uploaded in a single split"},
      {empty, 0, "Only file with size greater than 0 is allowed to be uploaded in an upload session"},
      {empty, 327680, "Only file with size greater than 0 is allowed to be uploaded in an upload session"},
      {dir.path().string(), 327680, "Only file is allowed to be uploaded here."},
  };
  for (const auto& k : cases) {
    // Clears the log, so the counts below belong to this case alone.
    fake.reset();
    auto r = client->drive_items.upload_new_file_large(kTransfersCtx, "", "folder-1", k.path, k.split);
    if (k.text.empty()) {
      EXPECT_FALSE(r.error) << k.split << ": " << r.error->text();
      EXPECT_TRUE(r.item && !r.item->id.empty()) << k.split;
      // One request for the session and one chunk: a split larger than the file simply sends the
      // 1000 bytes at once.
      EXPECT_EQ(fake.requests().size(), 2u) << k.split;
    } else {
      ASSERT_TRUE(r.error) << k.path << " " << k.split;
      EXPECT_EQ(r.error->text(), k.text);
      EXPECT_FALSE(r.item);
      // Size, split and file kind are checked before a session is asked for, so a refused upload
      // leaves none open.
      EXPECT_TRUE(fake.requests().empty()) << k.text;
    }
  }
}

// At 327680 bytes per chunk this file takes three: two full ones and a last one of 44640.
TEST_F(Transfers, SessionUploadFailures) {
  std::string path = dir.write("f.bin", test_support::byte_pattern(700000));

  fake.config(R"({"omitFinalId": true})");
  auto no_id = client->drive_items.upload_new_file_large(kTransfersCtx, "", "folder-1", path, 327680);
  ASSERT_TRUE(no_id.error);
  EXPECT_EQ(no_id.error->text(),
            "something went wrong. file upload incomplete. consider upload the file in a step-by-step manner");
  // Both members are set here: the chunks were accepted but the final answer had no ID, so the
  // caller gets what is known of the item along with the error.
  ASSERT_TRUE(no_id.item);
  EXPECT_EQ(no_id.item->name, "f.bin");
  EXPECT_EQ(no_id.item->size, 700000);

  auto no_parent = client->drive_items.upload_new_file_large(kTransfersCtx, "", "nothing", path, 327680);
  ASSERT_TRUE(no_parent.error);
  // A failure to create the session keeps the service's text behind a prefix, which tells it apart
  // from a failed chunk.
  EXPECT_EQ(no_parent.error->text(), "session creation failed itemNotFound - Item not found (2026-12-15T08:00:00)");
  EXPECT_FALSE(no_parent.item);

  // A chunk the service refuses ends the upload with that chunk's error.
  fake.reset();
  // Relies on the reset above, after which the next session is number 1.
  fake.script("/upload/session-1", 416, R"({"error":{"code":"invalidRange","message":"Bad range"}})");
  auto refused = client->drive_items.upload_new_file_large(kTransfersCtx, "", "folder-1", path, 327680);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text(), "invalidRange - Bad range");
  // The session request and the first chunk; the other two chunks aren't sent after the refusal.
  EXPECT_EQ(fake.requests().size(), 2u);
}

// An item with only an ID is first fetched for its download address, while one that already has
// the address is downloaded directly.
TEST_F(Transfers, DownloadFetchesTheItemWhenNeededAndGoesWithoutToken) {
  DriveItem bare;
  bare.id = "file-1";
  auto bytes = client->drive_items.download_item(kTransfersCtx, bare);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "hello world\n");
  auto item = client->drive_items.get(kTransfersCtx, "img-1");
  ASSERT_TRUE(item);
  auto png = client->drive_items.download_item(kTransfersCtx, *item);
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, kPng);

  // The request for img-1 is the test's own get(), so the second download costs one request and
  // the first two.
  auto log = fake.requests();
  EXPECT_EQ(request_lines(log), (Lines{"GET /v1.0/me/drive/items/file-1", "GET /download/file-1",
                                       "GET /v1.0/me/drive/items/img-1", "GET /download/img-1"}));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(logged(log[0], "authorization"), kToken);
  EXPECT_EQ(logged(log[1], "authorization"), "<none>");
  EXPECT_EQ(logged(log[3], "authorization"), "<none>");
}

// The address is filled in, so no lookup comes first and the scripted answer is the one met.
TEST_F(Transfers, DownloadFailures) {
  DriveItem item;
  item.id = "file-1";
  item.download_url = fake.other_origin() + "/download/file-1";
  // A failed download is explained from its body. A body that isn't JSON gives the decoder's
  // error, JSON without an `error` member gives the status line and the body, and a service error
  // gives code and message joined by ": " instead of the " - " of other calls.
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {404, "<html>gone</html>", ""},  // the decoder's error
      {404, R"({"detail":"gone"})", R"(404 Not Found: {"detail":"gone"})"},
      {403, R"({"error":{"code":"accessDenied","message":"No access"}})", "accessDenied: No access"},
  };
  for (const auto& k : cases) {
    fake.script("/download/file-1", k.status, k.body);
    auto r = client->drive_items.download_item(kTransfersCtx, item);
    ASSERT_FALSE(r) << k.body;
    if (k.text.empty()) {
      EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), k.text);
    }
  }
  // With neither an address nor an ID there is nothing to look up, so the ID check of get()
  // answers.
  auto missing = client->drive_items.download_item(kTransfersCtx, DriveItem{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Please provide the Item ID of the item.");
  EXPECT_FALSE(client->drive_items.download_item(std::nullopt, item));
}

}  // namespace
}  // namespace onedrive
