/*
 * Runs the Dropbox client against a scripted fake service and checks both what the client returns
 * and what it put on the wire. Each fixture test gets its own fake and a client whose two roots
 * point at it. A test calls the client, inspects the decoded record or error, and may then read
 * the fake's request log, which is in call order. Answers queued on the fake before a call stand
 * in for its normal ones, which is how malformed replies are produced.
 */
#include "cloud/dropbox/client.h"

#include <gtest/gtest.h>

#include "cloud/fake_api.h"

namespace {

using cloud_test::FakeApi;

// GoogleTest builds a new fixture for each test, so logged requests, queued answers and accepted
// tokens do not carry over from one test to the next.
class DropboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // client when the fake did not start.
    ASSERT_TRUE(fake.ok());
    client = std::make_unique<dropbox::Client>(
        fake.client(), dropbox::Settings{fake.origin() + "/2/", fake.origin() + "/2/"}, "tok");
  }
  // Declared before the client so that it is destroyed after it; the client is built from what the
  // fake hands out.
  FakeApi fake{"fake_dropbox.py"};
  std::unique_ptr<dropbox::Client> client;
};

TEST_F(DropboxTest, AccountAndMetadata) {
  auto acct = client->get_current_account();
  ASSERT_TRUE(acct) << acct.error().text();
  EXPECT_EQ(acct->account_id, "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc");
  EXPECT_EQ(acct->name.display_name, "Ada Lovelace");
  EXPECT_EQ(acct->email, "ada@example.invalid");
  EXPECT_EQ(acct->country, "GB");

  auto file = client->get_metadata("/a/b/c");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->tag, "file");
  EXPECT_EQ(file->path_display, "/a/b/c");
  EXPECT_EQ(file->size, 7);
  EXPECT_EQ(file->server_modified.to_string(), "2024-01-02T03:04:05Z");
  auto folder = client->get_metadata("/a");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->tag, "folder");
  // A deleted entry is a successful answer with its own tag, unlike the path below that yields a
  // 409.
  auto gone = client->get_metadata("/gone.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->tag, "deleted");

  auto missing = client->get_metadata("/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::has_code(missing.error(), "dropbox-status"));
  EXPECT_EQ(missing.error().text(), "dropbox: 409: path/not_found/..");
  // The text keeps the whole summary, while the record's tag holds just its first part: "path" out
  // of "path/not_found/..".
  auto rec = dropbox::api_error(missing.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 409);
  EXPECT_EQ(rec->tag, "path");

  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  // Index 0 is the account call, so index 1 is the lookup of "/a/b/c".
  EXPECT_EQ(cloud_test::str(reqs[1], "body"), R"({"path":"/a/b/c"})");
  EXPECT_EQ(cloud_test::header(reqs[1], "Content-Type"), "application/json");
}

TEST_F(DropboxTest, ListFolderPagesByCursor) {
  auto first = client->list_folder("/pages");
  ASSERT_TRUE(first) << first.error().text();
  std::vector<std::string> names;
  auto page = *first;
  // Starts at 1 because the first page came from list_folder; the loop counts continuations.
  int pages = 1;
  for (;;) {
    for (const auto& e : page.entries) names.push_back(e.name);
    if (!page.has_more) break;
    auto next = client->list_folder_continue(page.cursor);
    ASSERT_TRUE(next) << next.error().text();
    page = *next;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(DropboxTest, DownloadSendsAsciiPathHeader) {
  auto body = client->download("/\u00e9/\u2603/\U0001F600.txt");
  ASSERT_TRUE(body) << body.error().text();
  auto all = (*body)->read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "snow\u2603");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(cloud_test::header(reqs[0], "Dropbox-API-Arg"), R"({"path":"/\u00e9/\u2603/\ud83d\ude00.txt"})");

  auto missing = client->download("/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::has_code(missing.error(), "dropbox-status"));
}

// The tilde, 0x7e, is the last character left as it is, so 0x7f is escaped although it is ASCII.
// Code points above U+FFFF become surrogate pairs: U+1F600 less 0x10000 is 0xF600, whose upper ten
// bits 0x3D give d83d and lower ten bits 0x200 give de00.
TEST(DropboxAscii, EscapesEverythingAboveTilde) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"path":"/plain ~"})", R"({"path":"/plain ~"})"},
      {"\"\x7f\"", R"("\u007f")"},
      {"\"\u00e9\"", R"("\u00e9")"},
      {"\"\u2603\"", R"("\u2603")"},
      {"\"\U0001F600\"", R"("\ud83d\ude00")"},
      {"\"\U0010FFFF\"", R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dropbox::ascii_json(c.in), c.out) << c.in;
}

TEST_F(DropboxTest, BadAnswersAreClearErrors) {
  const char* answers[] = {
      R"({"status":200,"body":"{\"entries\": [{\"name\""})",
      R"({"status":200,"json":{"entries":"x","cursor":"c","has_more":false}})",
      R"({"status":200,"body":"<html><body>hi</body></html>"})",
      R"({"status":200,"json":{"cursor":"c","has_more":false}})",
      R"({"status":200,"json":[1,2]})",
  };
  for (const char* a : answers) {
    // Each round relies on the call below taking the answer queued here, so nothing is left over
    // for the next one.
    fake.queue(a);
    auto r = client->list_folder("/a");
    ASSERT_FALSE(r) << a;
    EXPECT_TRUE(base::has_code(r.error(), "dropbox-answer")) << a << ": " << r.error().text();
  }
  // With no JSON error record to read, the error text falls back to the status and the raw body.
  fake.queue(R"({"status":500,"headers":{"Content-Type":"text/html"},"body":"<html>oops</html>"})");
  auto r = client->list_folder("/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dropbox: 500: <html>oops</html>");
}

TEST_F(DropboxTest, RenewedTokenIsTheOnlyOneSent) {
  ASSERT_TRUE(client->get_current_account());
  fake.accept_token("new");
  auto stale = client->get_current_account();
  ASSERT_FALSE(stale);
  EXPECT_EQ(dropbox::api_error(stale.error())->status, 401);
  client->set_access_token("new");
  // The calls above went out with "tok"; unless the log is cleared they would fail the closing
  // loop.
  fake.reset();
  ASSERT_TRUE(client->get_current_account());
  ASSERT_TRUE(client->list_folder(""));
  auto body = client->download("/c");
  ASSERT_TRUE(body);
  EXPECT_EQ(*(*body)->read_all(), "top c");
  for (const auto& req : fake.requests()) EXPECT_EQ(cloud_test::header(req, "Authorization"), "Bearer new");
}

}  // namespace
