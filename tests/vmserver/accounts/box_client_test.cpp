/*
 * Drives BoxClient through a box::APIConn whose three roots all point at one scripted fake server,
 * so a call passes through request building, the HTTP client and answer parsing. The fake records
 * what it receives, and the tests compare the returned values as well as the recorded targets; an
 * empty record proves that a call was answered locally. The record grows from call to call, so a
 * test resets the fake before it counts the requests of a later step. Canned answers queued on the
 * fake stand in for its normal ones when bad input is needed.
 */
#include "vmserver/accounts/box_client.h"

#include <gtest/gtest.h>

#include "cloud/fake_api.h"
#include "cloud/box/api_conn.h"
#include "storage/files/file.h"

namespace {

using cloud_test::FakeApi;

class BoxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    conn = box::new_api_conn_with_access_token("tok", {fake.origin(), fake.origin(), fake.origin()});
    conn->set_http_client(fake.client());
    // The connection waits through this hook, so an empty function lets any wait it asks for
    // return at once instead of slowing the test.
    conn->sleeper = [](std::chrono::seconds) {};
    client = std::make_shared<vmserver::accounts::BoxClient>(conn);
  }
  // Rebuilds request targets in the order received, leaving out the "?" when the query is empty.
  // Comparing the whole vector therefore checks the number and order of requests as well as their
  // text.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      std::string q = cloud_test::str(r, "query");
      out.push_back(cloud_test::str(r, "path") + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  FakeApi fake{"fake_box.py"};
  std::shared_ptr<box::APIConn> conn;
  std::shared_ptr<vmserver::accounts::BoxClient> client;
};

TEST_F(BoxClientTest, DetailsDrivesAndNoWriter) {
  auto d = client->get_account_details();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->account_id, "11");
  EXPECT_EQ(d->name, "Ada");
  // The request below asks for id and name alone, and the account id is what ends up in the email
  // field.
  EXPECT_EQ(d->email, "11");
  EXPECT_EQ(d->provider, "box");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/2.0/users/me?fields=id,name"}));

  auto drives = client->list_drives("11-box");
  ASSERT_TRUE(drives);
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].name, "Home");
  EXPECT_EQ((*drives)[0].user_id, "11-box");
  EXPECT_TRUE((*drives)[0].main_drive);
  EXPECT_FALSE((*drives)[0].mounted);

  auto w = client->create_file("x");
  ASSERT_TRUE(w);
  // Two levels are checked: the call succeeds, yet the pointer it carries is null. That is how
  // this client says it has no writer, so callers must test the pointer too.
  EXPECT_EQ(*w, nullptr);
}

TEST_F(BoxClientTest, ListingsSkipWebLinksAndPageByOffset) {
  auto root = client->list_directory("");
  ASSERT_TRUE(root) << root.error().text();
  std::vector<std::string> rows;
  for (const auto& f : *root) rows.push_back(f.id + " " + f.name + " " + f.type + " " + std::to_string(f.size));
  EXPECT_EQ(rows, (std::vector<std::string>{"100 Docs directory 5", "200 a.txt file 5", "201 empty.txt file 0",
                                            "202 b.bin file 1048576"}));
  EXPECT_EQ((*root)[1].perm, 0600u);
  EXPECT_FALSE((*root)[1].hidden);
  EXPECT_EQ((*root)[1].mod_time.to_string(), "2024-05-01T17:00:00Z");
  EXPECT_EQ(targets()[0], "/2.0/folders/0/items?offset=0&limit=1000&sort=name&direction=ASC&fields=id,name,size,modified_at");

  // Clears the root listing from the record, so the two targets counted below belong to this
  // listing alone. With 1500 entries and a limit of 1000, the offsets are 0 and 1000, and
  // f1000.txt is the first entry of the second page.
  fake.reset();
  auto many = client->list_directory("many");
  ASSERT_TRUE(many) << many.error().text();
  ASSERT_EQ(many->size(), 1500u);
  EXPECT_EQ(many->front().name, "f0000.txt");
  EXPECT_EQ((*many)[1000].name, "f1000.txt");
  EXPECT_EQ(many->back().name, "f1499.txt");
  auto t = targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[1].starts_with("/2.0/folders/many/items?offset=1000&limit=1000&")) << t[1];
}

TEST_F(BoxClientTest, MetadataOfFileFolderAndRoot) {
  // Both spellings of the root are answered without a request, and the id comes back exactly as it
  // was passed in.
  for (const std::string root : {"", "/"}) {
    auto r = client->get_file_metadata(root);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, root);
    EXPECT_EQ(r->name, "Home");
    EXPECT_EQ(r->type, "directory");
  }
  EXPECT_TRUE(fake.requests().empty());

  auto f = client->get_file_metadata("200");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->name, "a.txt");
  EXPECT_EQ(f->type, "file");
  EXPECT_EQ(f->size, 5);

  fake.reset();
  auto d = client->get_file_metadata("100");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->id, "100");
  EXPECT_EQ(d->name, "Docs");
  EXPECT_EQ(d->type, "directory");
  // An id does not tell whether it names a file or a folder, so the file address is tried first
  // and the folder address after it fails. A folder lookup thus costs two requests.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/2.0/files/100?fields=name,size,modified_at",
                                                 "/2.0/folders/100?fields=name,size,modified_at"}));

  auto missing = client->get_file_metadata("999");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::has_code(missing.error(), "box-status"));
}

TEST_F(BoxClientTest, ReadsWholeFilesAndRefusesUnreadyOnes) {
  auto r = client->read_file("big");
  ASSERT_TRUE(r) << r.error().text();
  auto all = base::read_all(**r);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u << 20);
  bool same = true;
  // Byte i must be i % 251, so byte 251 is 0 and byte 256 is 5. As 251 is prime, a block repeated
  // or misplaced by a power of two would not match.
  for (std::size_t i = 0; i < all->size(); ++i) same = same && (*all)[i] == static_cast<std::uint8_t>(i % 251);
  EXPECT_TRUE(same);

  auto later = client->read_file("later");
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::has_code(later.error(), "file-not-ready"));

  // Closing early gives up on the rest.
  auto early = client->read_file("big");
  ASSERT_TRUE(early);
  std::uint8_t buf[100];
  EXPECT_TRUE((*early)->read(buf).ok());
  EXPECT_TRUE((*early)->close());
}

TEST_F(BoxClientTest, BadAnswersAndRenewal) {
  // The doubled escapes leave a backslash before each inner quote, because the body is spliced
  // into a JSON string on the next line. The three bodies are cut-off JSON, HTML, and JSON whose
  // entries is a number.
  for (const char* body : {"{\\\"entries\\\": [", "<html>x</html>", "{\\\"entries\\\": 5, \\\"total_count\\\": 1}"}) {
    fake.queue(std::string(R"({"status":200,"headers":{"Content-Type":"application/json"},"body":")") + body + "\"}");
    auto r = client->list_directory("");
    EXPECT_FALSE(r) << body;
  }
  client->renew_token({"new", "bearer", "", {}});
  // The reset drops requests that were sent with the old token; without it the loop below would
  // meet "Bearer tok".
  fake.reset();
  ASSERT_TRUE(client->get_account_details());
  ASSERT_TRUE(client->list_directory("100"));
  ASSERT_TRUE(client->get_file_metadata("200"));
  ASSERT_TRUE(client->read_file("big"));
  for (const auto& req : fake.requests()) EXPECT_EQ(cloud_test::header(req, "Authorization"), "Bearer new");
}

}  // namespace
