/*
 * Exercises the Google Drive client against a scripted fake service, checking decoded records,
 * errors and the exact query strings sent. The fixture gives each test a fake and a client that
 * holds the token "tok". Much of the checking reads the fake's log by position or takes its last
 * entry, so those checks depend on the order of the calls before them. Paging is driven by the
 * caller, who feeds each page's token into the next call until the token comes back empty.
 */
#include "cloud/gdrive/client.h"

#include <gtest/gtest.h>

#include "cloud/fake_api.h"

namespace {

using cloud_test::FakeApi;

class GdriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When this fails GoogleTest does not run the test body, so the null client is never used.
    ASSERT_TRUE(fake.ok());
    client = std::make_unique<gdrive::Client>(fake.client(), gdrive::Settings{fake.origin() + "/drive/v3/"}, "tok");
  }
  FakeApi fake{"fake_gdrive.py"};
  std::unique_ptr<gdrive::Client> client;
};

TEST_F(GdriveTest, AboutAndFiles) {
  auto about = client->about("user");
  ASSERT_TRUE(about) << about.error().text();
  EXPECT_EQ(about->user.display_name, "Ada Lovelace");
  EXPECT_EQ(about->user.email_address, "ada@example.invalid");

  auto file = client->files_get("uni", "id,name,mimeType,size,modifiedTime");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->name, "na\u00efve \u2603.txt");
  // Drive sends 64-bit sizes as JSON strings, and the record keeps them as text; the time likewise
  // stays as received, milliseconds included.
  EXPECT_EQ(file->size, "8");
  EXPECT_EQ(file->modified_time, "2024-01-02T03:04:05.678Z");

  // The slash in the id must be escaped as %2F, or it would split the id into two path segments.
  // The log check below sees the escaped form, while the service's message shows the id decoded
  // again.
  auto missing = client->files_get("a/b", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::has_code(missing.error(), "gdrive-status"));
  EXPECT_EQ(missing.error().text(), "gdrive: 404: File not found: a/b.");
  EXPECT_EQ(gdrive::api_error(missing.error())->reason, "notFound");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(cloud_test::str(reqs[0], "query"), "fields=user");
  EXPECT_EQ(cloud_test::str(reqs[1], "query"), "fields=id%2Cname%2CmimeType%2Csize%2CmodifiedTime");
  EXPECT_EQ(cloud_test::str(reqs[2], "path"), "/drive/v3/files/a%2Fb");
  EXPECT_EQ(cloud_test::header(reqs[2], "Authorization"), "Bearer tok");
}

TEST_F(GdriveTest, ListPagesAndDrives) {
  // The fields are positional: the third is sent as spaces, the fourth as corpora and the last as
  // driveId. Those left empty are not sent at all, as the expected query below shows.
  gdrive::ListQuery q{"'root' in parents", "nextPageToken, files(id, name, mimeType, size, modifiedTime)", "drive",
                      "user", "", ""};
  std::vector<std::string> names;
  int pages = 0;
  for (;;) {
    auto page = client->files_list(q);
    ASSERT_TRUE(page) << page.error().text();
    ++pages;
    for (const auto& f : page->files) names.push_back(f.name);
    if (page->next_page_token.empty()) break;
    // Just the token changes between rounds; the search, fields and corpus must stay the same for
    // the token to continue the same listing.
    q.page_token = page->next_page_token;
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "Plan", "Survey", "empty.bin", "na\u00efve \u2603.txt"}));
  // The query is form-encoded: spaces become "+", quotes %27 and commas %2C.
  EXPECT_EQ(cloud_test::str(fake.requests()[0], "query"),
            "q=%27root%27+in+parents&fields=nextPageToken%2C+files%28id%2C+name%2C+mimeType%2C+size%2C+modifiedTime%29"
            "&spaces=drive&corpora=user");

  auto drives = client->drives_list();
  ASSERT_TRUE(drives) << drives.error().text();
  ASSERT_EQ(drives->drives.size(), 2u);
  EXPECT_EQ(drives->drives[1].name, "Team B");
  EXPECT_EQ(drives->next_page_token, "");
}

// A page of shared drives is the largest the service gives, 100, where its default is 10; the
// next one is asked for by its token.
TEST_F(GdriveTest, SharedDrivesComeInPagesOfAHundred) {
  // Tells the fake to hold 150 shared drives, which splits into a full page of 100 and a rest of
  // 50.
  fake.control("POST", "/_test/shared-drives", "150");
  auto first = client->drives_list();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->drives.size(), 100u);
  EXPECT_EQ(first->next_page_token, "100");
  auto second = client->drives_list(first->next_page_token);
  ASSERT_TRUE(second) << second.error().text();
  // Fatal on purpose, since back() on an empty list is undefined.
  ASSERT_EQ(second->drives.size(), 50u);
  EXPECT_EQ(second->drives.back().name, "Team 150");
  EXPECT_EQ(second->next_page_token, "");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(cloud_test::str(requests[0], "query"), "pageSize=100");
  EXPECT_EQ(cloud_test::str(requests[1], "query"), "pageSize=100&pageToken=100");
}

// The service finds a shared drive's items only for calls that say they support shared drives,
// and lists a shared drive's folder only in that drive's corpus.
TEST_F(GdriveTest, SharedDriveItemsNeedTheSharedDriveParameters) {
  const std::string fields = "nextPageToken, files(id, name, mimeType, size, modifiedTime)";
  // Asking in the user's corpus is not an error; it succeeds with an empty list, so a caller
  // cannot tell a wrong corpus from an empty folder.
  auto in_user = client->files_list({"'sd1' in parents", fields, "drive", "user", "", ""});
  ASSERT_TRUE(in_user) << in_user.error().text();
  EXPECT_TRUE(in_user->files.empty());
  // Giving a drive id adds three parameters to the query: driveId, includeItemsFromAllDrives and
  // supportsAllDrives.
  auto listed = client->files_list({"'sd1' in parents", fields, "drive", "drive", "", "sd1"});
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& f : listed->files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Specs", "notes.txt", "Roadmap"}));
  EXPECT_EQ(cloud_test::str(fake.requests().back(), "query"),
            "q=%27sd1%27+in+parents&fields=nextPageToken%2C+files%28id%2C+name%2C+mimeType%2C+size%2C+modifiedTime%29"
            "&spaces=drive&corpora=drive&driveId=sd1&includeItemsFromAllDrives=true&supportsAllDrives=true");
  // The corpus limits the search as well: items of the user's own root are not found when drive
  // sd2 is searched.
  auto other = client->files_list({"'root' in parents", fields, "drive", "drive", "", "sd2"});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->files.empty());

  // Without the third argument the item looks as if it did not exist: a 404 and not a refusal of
  // access. Passing true adds supportsAllDrives=true, and the same id is found.
  auto hidden = client->files_get("sd1notes", "");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(gdrive::api_error(hidden.error())->status, 404);
  auto found = client->files_get("sd1notes", "name", true);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->name, "notes.txt");
  EXPECT_EQ(cloud_test::str(fake.requests().back(), "query"), "fields=name&supportsAllDrives=true");

  // Downloads follow the same rule through their second argument.
  ASSERT_FALSE(client->download("sd1notes"));
  auto body = client->download("sd1notes", true);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*(*body)->read_all(), "team notes");
  EXPECT_EQ(cloud_test::str(fake.requests().back(), "query"), "alt=media&supportsAllDrives=true");
}

TEST_F(GdriveTest, DownloadAndExport) {
  auto body = client->download("uni");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*(*body)->read_all(), "\u2603 snow");
  // A file of no bytes is a successful download whose stream ends at once, not an error.
  auto empty = client->download("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*(*empty)->read_all(), "");

  // A Google document has no bytes of its own to download, so the service answers 403 and the
  // content has to be exported to a chosen type.
  auto doc = client->download("plan");
  ASSERT_FALSE(doc);
  EXPECT_EQ(gdrive::api_error(doc.error())->status, 403);
  auto docx = client->export_file("plan", "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  ASSERT_TRUE(docx) << docx.error().text();
  // The space after \x04 ends the hex escape; a hex digit there would be read as part of it.
  EXPECT_EQ(*(*docx)->read_all(), std::string("PK\x03\x04 plan as docx"));
  EXPECT_EQ(cloud_test::str(fake.requests().back(), "query"),
            "mimeType=application%2Fvnd.openxmlformats-officedocument.wordprocessingml.document");
}

// Five replies with status 200 that cannot be a file list: cut JSON, a number where an id string
// belongs, HTML, an object lacking "files", and a bare string. A missing "files" key is an error,
// whereas an empty list is a valid result.
TEST_F(GdriveTest, BadAnswersAreClearErrors) {
  const char* answers[] = {
      R"({"status":200,"body":"{\"files\": [{\"id\""})",
      R"({"status":200,"json":{"files":[{"id":5}]}})",
      R"({"status":200,"body":"<html><body>hi</body></html>"})",
      R"({"status":200,"json":{"nextPageToken":"x"}})",
      R"({"status":200,"json":"files"})",
  };
  for (const char* a : answers) {
    // Queued just before the call that is to receive it, one answer for one call.
    fake.queue(a);
    auto r = client->files_list({"'root' in parents", "", "drive", "user", "", ""});
    ASSERT_FALSE(r) << a;
    EXPECT_TRUE(base::has_code(r.error(), "gdrive-answer")) << a << ": " << r.error().text();
  }
  // A failing status is reported as such and not as a bad answer, even when its body is not JSON;
  // the body is quoted after the code.
  fake.queue(R"({"status":502,"headers":{"Content-Type":"text/html"},"body":"<html>bad gateway</html>"})");
  auto r = client->about("user");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gdrive: 502: <html>bad gateway</html>");
}

TEST_F(GdriveTest, RenewedTokenIsTheOnlyOneSent) {
  // From here the fake refuses "tok", the token the client was built with, so the next call must
  // fail with 401.
  fake.accept_token("new");
  auto stale = client->about("user");
  ASSERT_FALSE(stale);
  EXPECT_EQ(gdrive::api_error(stale.error())->status, 401);
  client->set_access_token("new");
  // Drops the refused call from the log, as it carried the old token and the loop below checks
  // each logged request.
  fake.reset();
  ASSERT_TRUE(client->about("user"));
  // A record lookup and a download follow, so that the new token is checked on streamed content as
  // well as on JSON calls.
  ASSERT_TRUE(client->files_get("plan", ""));
  ASSERT_TRUE(client->download("uni"));
  for (const auto& req : fake.requests()) EXPECT_EQ(cloud_test::header(req, "Authorization"), "Bearer new");
}

}  // namespace
