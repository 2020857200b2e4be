/*
 * Runs the OneDrive account client against a local fake of the Graph service and checks both what
 * the client returns and what it sent. Each test gets its own fake and a client holding the token
 * "tok". A test may script the answer for one path, call the client, then read the fake's request
 * log for targets and authorization headers. As the log grows with every call, a test that counts
 * or indexes requests resets it first or starts from an empty one.
 */
#include "vmserver/accounts/onedrive_client.h"

#include <gtest/gtest.h>

#include "cloud/fake_api.h"
#include "storage/files/file.h"

namespace {

using cloud_test::FakeApi;

class OneDriveClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    // The root ends in a slash, and it is what every next link is measured against in the listing
    // test.
    auto c = vmserver::accounts::OneDriveClient::create(fake.client(), fake.origin() + "/v1.0/", "tok");
    ASSERT_TRUE(c) << c.error().text();
    client = *c;
  }
  // The "body" of a scripted answer is itself JSON inside a JSON string, so its quotes need a
  // backslash that survives into the posted text.
  void script(const std::string& json) { fake.control("POST", "/_test/script", json); }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(cloud_test::str(r, "target"));
    return out;
  }
  FakeApi fake{"fake_graph.py"};
  std::shared_ptr<vmserver::accounts::OneDriveClient> client;
};

TEST_F(OneDriveClientTest, DetailsAndDrives) {
  auto d = client->get_account_details();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->account_id, "user-1");
  EXPECT_EQ(d->name, "Test User");
  EXPECT_EQ(d->email, "test@example.test");
  EXPECT_EQ(d->provider, "onedrive");

  auto drives = client->list_drives("user-1-onedrive");
  ASSERT_TRUE(drives) << drives.error().text();
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].name, "Home");
  EXPECT_EQ((*drives)[0].user_id, "user-1-onedrive");
  EXPECT_FALSE((*drives)[0].main_drive);

  script(R"({"path":"/v1.0/me/drives","status":200,"body":"{\"value\":[]}"})");
  auto none = client->list_drives("user-1-onedrive");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // Creating a file succeeds but yields a null writer, so a caller has to check the pointer as
  // well as the result.
  auto w = client->create_file("x");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, nullptr);
}

TEST_F(OneDriveClientTest, ListingFollowsNextLinksUnderTheGraphRoot) {
  auto paged = client->list_directory("paged");
  ASSERT_TRUE(paged) << paged.error().text();
  std::vector<std::string> names;
  for (const auto& f : *paged) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p1.txt", "p2.txt", "p3.txt", "p4.txt", "p5.txt"}));
  EXPECT_EQ((*paged)[0].mod_time.to_string(), "2024-01-02T03:04:05Z");
  EXPECT_EQ((*paged)[0].perm, 0600u);
  // Creating the client sends nothing, so all three requests belong to this one listing: the first
  // page and two follow-ups.
  EXPECT_EQ(targets().size(), 3u);

  auto root = client->list_directory("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 3u);
  EXPECT_EQ((*root)[0].type, "directory");

  FakeApi other{"fake_graph.py"};
  ASSERT_TRUE(other.ok());
  // The links leave the root in three ways: another origin, the same origin with another path, and
  // a path that starts with the root but climbs out through "..". A plain prefix comparison would
  // let the third one pass.
  for (const std::string& link : {other.origin() + "/v1.0/me/drive/items/paged/children?$skiptoken=2",
                                  fake.origin() + "/other/v1.0/me/drive/items/paged/children",
                                  fake.origin() + "/v1.0/../other/x"}) {
    script(R"({"path":"/v1.0/me/drive/items/paged/children","status":200,"body":"{\"value\":[],\"@odata.nextLink\":\")" +
           link + "\\\"}\"}");
    auto r = client->list_directory("paged");
    ASSERT_FALSE(r) << link;
    EXPECT_NE(r.error().text().find("is not under the Graph root"), std::string::npos) << r.error().text();
  }
  // The error alone would not show that nothing was sent, so both logs are checked as well.
  EXPECT_TRUE(other.requests().empty());
  for (const auto& t : targets()) EXPECT_FALSE(t.starts_with("/other")) << t;
}

TEST_F(OneDriveClientTest, MetadataAndReads) {
  auto root = client->get_file_metadata("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "Home");
  EXPECT_EQ(root->type, "directory");
  // The root is described without asking the server.
  EXPECT_TRUE(fake.requests().empty());

  auto f = client->get_file_metadata("file-1");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->name, "hello.txt");
  EXPECT_EQ(f->size, 12);
  EXPECT_EQ(f->mod_time.to_string(), "2024-01-02T03:04:05Z");
  auto d = client->get_file_metadata("folder-1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "directory");
  EXPECT_FALSE(client->get_file_metadata("nope"));

  // Empties the request log, so that the read's own requests start at index 0.
  fake.reset();
  auto r = client->read_file("file-1");
  ASSERT_TRUE(r) << r.error().text();
  auto all = base::read_all(**r);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(all->begin(), all->end()), "hello world\n");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(cloud_test::str(reqs[0], "authorization"), "Bearer tok");
  // Reading takes two steps: Graph is asked with the token, then the content is fetched from the
  // download location without it.
  EXPECT_TRUE(cloud_test::str(reqs[1], "target").starts_with("/download/"));
  EXPECT_TRUE(reqs[1].find("authorization")->is_null());

  auto lost = client->read_file("lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "download failed: 404 Not Found");
}

TEST_F(OneDriveClientTest, BadAnswersAndRenewal) {
  // All three answers have status 200, so the failure has to come from the body: cut-off JSON, no
  // JSON at all, and a "value" that is not an array.
  for (const char* body : {"{\\\"value\\\": [", "<html></html>", "{\\\"value\\\": 5}"}) {
    script(std::string(R"({"path":"/v1.0/me/drive/root/children","status":200,"body":")") + body + "\"}");
    EXPECT_FALSE(client->list_directory("")) << body;
  }
  // Requests made with the old token must be out of the log before the loop below checks every
  // header.
  fake.reset();
  client->renew_token({"new", "bearer", "", {}});
  ASSERT_TRUE(client->get_account_details());
  ASSERT_TRUE(client->list_directory("paged"));
  ASSERT_TRUE(client->get_file_metadata("file-1"));
  ASSERT_TRUE(client->list_drives("u"));
  for (const auto& req : fake.requests()) EXPECT_EQ(cloud_test::str(req, "authorization"), "Bearer new");
}

}  // namespace
