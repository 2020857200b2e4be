/*
 * Exercises DropboxClient on top of a dropbox::Client that talks to a scripted fake server. The
 * tests follow paths through the client: ids given with or without a leading slash, listings
 * continued by cursor, errors wrapped with a code and a cause, and file content read as a byte
 * stream. Recorded requests show how many calls were made and which token they carried, and queued
 * answers replace the fake's normal ones to produce failures. Resetting the fake between steps
 * keeps those counts separate.
 */
#include "vmserver/accounts/dropbox_client.h"

#include <gtest/gtest.h>

#include "cloud/fake_api.h"
#include "cloud/dropbox/client.h"
#include "storage/files/file.h"

namespace {

using cloud_test::FakeApi;

class DropboxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    // The API root and the content root both lead to the same fake, so one record holds metadata
    // calls and downloads alike.
    api = std::make_shared<dropbox::Client>(
        fake.client(), dropbox::Settings{fake.origin() + "/2/", fake.origin() + "/2/"}, "tok");
    client = std::make_shared<vmserver::accounts::DropboxClient>(api);
  }
  // Flattens each file to "id type", so a single vector comparison covers count, order and kind.
  static std::vector<std::string> ids(const std::vector<storage::files::File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.id + " " + f.type);
    return out;
  }
  FakeApi fake{"fake_dropbox.py"};
  std::shared_ptr<dropbox::Client> api;
  std::shared_ptr<vmserver::accounts::DropboxClient> client;
};

TEST_F(DropboxClientTest, DetailsDrivesAndNoWriter) {
  auto d = client->get_account_details();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->account_id, "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc");
  EXPECT_EQ(d->name, "Ada Lovelace");
  EXPECT_EQ(d->email, "ada@example.invalid");
  EXPECT_EQ(d->country, "GB");
  EXPECT_EQ(d->provider, "dropbox");
  auto drives = client->list_drives("u-dropbox");
  ASSERT_TRUE(drives);
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].name, "Home");
  EXPECT_TRUE((*drives)[0].main_drive);
  auto w = client->create_file("x");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, nullptr);
}

TEST_F(DropboxClientTest, ListingIdsAreDropboxPaths) {
  // The id is given without a leading slash, yet the listed child is "/a/b/c". The slash form used
  // further down must give the same listing, so ids can be fed back in.
  auto nested = client->list_directory("a/b");
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(ids(*nested), (std::vector<std::string>{"/a/b/c file"}));
  EXPECT_EQ((*nested)[0].size, 7);
  EXPECT_EQ((*nested)[0].mod_time.to_string(), "2024-01-02T03:04:05Z");
  EXPECT_EQ((*nested)[0].perm, 0600u);

  // A listed id reads back as given.
  auto again = client->list_directory("/a/b");
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(*again), ids(*nested));

  auto root = client->list_directory("");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"/a directory", "/c file", "/empty.txt file", "/pages directory",
                                                  "/\u00e9 directory"}));

  fake.reset();
  auto pages = client->list_directory("pages");
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->size(), 5u);
  // Five entries arrive over three requests, which shows that the client goes on asking until
  // there are no more pages and joins the results.
  EXPECT_EQ(fake.requests().size(), 3u);

  // Queues two answers: a good page that promises more, then a 409 for the continuation. The
  // listing must fail as a whole, not return what the first page held.
  fake.queue(R"([{"json":{"entries":[],"cursor":"/pages@2","has_more":true}},
                 {"status":409,"json":{"error_summary":"reset/..","error":{".tag":"reset"}}}])");
  auto failing = client->list_directory("pages");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "dropbox: 409: reset/..");
}

TEST_F(DropboxClientTest, Metadata) {
  auto root = client->get_file_metadata("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "Home");
  EXPECT_EQ(root->type, "directory");
  // The root's metadata is made up locally, so nothing was sent.
  EXPECT_TRUE(fake.requests().empty());

  auto file = client->get_file_metadata("a/b/c");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->id, "/a/b/c");
  EXPECT_EQ(file->name, "c");
  EXPECT_EQ(file->type, "file");
  EXPECT_EQ(file->size, 7);
  auto folder = client->get_file_metadata("/a");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, "directory");
  // A folder has neither size nor modification time here; both stay at zero.
  EXPECT_EQ(folder->size, 0);
  EXPECT_TRUE(folder->mod_time.is_zero());

  auto missing = client->get_file_metadata("nope");
  ASSERT_FALSE(missing);
  // The outer error carries path-dne for callers to test, and the provider's own error stays
  // reachable as its cause, with the code dropbox-status.
  EXPECT_EQ(missing.error().text(), "[path-dne]: path does not exist: dropbox: 409: path/not_found/..");
  EXPECT_TRUE(base::has_code(missing.error(), "path-dne"));
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_TRUE(base::has_code(*missing.error().cause(), "dropbox-status"));

  auto gone = client->get_file_metadata("gone.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::has_code(gone.error(), "path-dne"));
  EXPECT_TRUE(gone.error().text().starts_with("[path-dne]: path does not exist: ")) << gone.error().text();
}

TEST_F(DropboxClientTest, ReadsNonAsciiPaths) {
  auto r = client->read_file("/\u00e9/\u2603/\U0001F600.txt");
  ASSERT_TRUE(r) << r.error().text();
  auto all = base::read_all(**r);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(all->begin(), all->end()), "snow\u2603");
  // The path travels in a header, so non-ASCII characters are written as JSON escapes. U+1F600
  // lies above U+FFFF and needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, giving d83d and
  // de00. The raw literal keeps the backslashes as text.
  EXPECT_EQ(cloud_test::header(fake.requests().back(), "Dropbox-API-Arg"),
            R"({"path":"/\u00e9/\u2603/\ud83d\ude00.txt"})");
  auto empty = client->read_file("empty.txt");
  ASSERT_TRUE(empty);
  // An empty file is a successful read of zero bytes, while the missing path on the next line
  // already fails in read_file, before there is a stream.
  EXPECT_TRUE(base::read_all(**empty)->empty());
  EXPECT_FALSE(client->read_file("nope"));
}

TEST_F(DropboxClientTest, BadAnswersAndRenewal) {
  // Four ways to be unusable: cut-off JSON, HTML, an object without entries, and an entry whose
  // name is a number.
  for (const char* a : {R"({"body":"{\"entries\": ["})", R"({"body":"<html></html>"})",
                        R"({"json":{"cursor":"x","has_more":false}})", R"({"json":{"entries":[{"name":5}]}})"}) {
    fake.queue(a);
    EXPECT_FALSE(client->list_directory("a")) << a;
  }
  // The fake must accept the new token before the calls below, which use the existing client after
  // its token is swapped.
  fake.accept_token("new");
  client->renew_token({"new", "bearer", "", {}});
  fake.reset();
  ASSERT_TRUE(client->get_account_details());
  ASSERT_TRUE(client->list_directory("pages"));
  ASSERT_TRUE(client->get_file_metadata("c"));
  ASSERT_TRUE(client->read_file("c"));
  for (const auto& req : fake.requests()) EXPECT_EQ(cloud_test::header(req, "Authorization"), "Bearer new");
}

}  // namespace
