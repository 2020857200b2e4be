// Items, drives, search, sharing and job monitors against the fake Graph service: the paths
// and bodies that go out, and what comes back.
#include <gtest/gtest.h>

#include "cloud/onedrive/client.h"
#include "fake_graph.h"

namespace onedrive {
namespace {

using onedrive_test::FakeGraph;
using onedrive_test::kToken;
using onedrive_test::logged;
using onedrive_test::request_lines;

using Lines = std::vector<std::string>;

// Drives the client's item, drive, search, permission and job calls against a fake Graph service
// and checks both ends: the values handed back and the requests the fake logged. googletest builds
// a new fixture for each test, so the server process, its items and its log start afresh and one
// test can't disturb another. Within a test the calls share that state, so their order matters: an
// item moved or deleted stays so for the later calls, and the log is compared in sending order. An
// empty drive ID stands for the signed-in user's own drive.
const base::Context kCtx;

// Holds one running fake and one client for a test. A fatal failure in SetUp keeps the test body
// from running, so the bodies use `client` without checking it.
class Items : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructor of the fake can't stop the test itself; it leaves the port at 0 or the HTTP
    // client null when the certificates or the server fail, and ok() reports that here.
    ASSERT_TRUE(fake.ok());
    client = fake.client();
    ASSERT_TRUE(client);
  }
  // Must stay declared before `client`. The client's transport keeps a bare pointer to the HTTP
  // client owned by the fake, and members are destroyed in reverse order, so the client goes
  // first.
  FakeGraph fake;
  std::unique_ptr<Client> client;
};

// An empty folder ID asks for `root/children`, while a given one asks for `items/<id>/children`.
// Only one root request is in the log below, so a listing gives the first page and leaves
// following `next_link` to the caller.
TEST_F(Items, ListingsAskTheRightPathsAndKeepTheFirstPage) {
  auto root = client->drive_items.list(kCtx, "");
  ASSERT_TRUE(root) << root.error().text();
  // The count covers the whole folder, not this page: 3 items in all, of which 2 are on the first
  // page and the rest lie behind `next_link`.
  EXPECT_EQ(root->count, 3);
  ASSERT_EQ(root->drive_items.size(), 2u);
  EXPECT_EQ(root->drive_items[0].name, "Documents");
  ASSERT_TRUE(root->drive_items[0].folder);
  EXPECT_EQ(root->drive_items[0].folder->child_count, 1);
  EXPECT_EQ(root->drive_items[1].name, "hello.txt");
  EXPECT_NE(root->next_link.find("$skiptoken=2"), std::string::npos) << root->next_link;

  auto docs = client->drive_items.list(kCtx, "folder-1");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->drive_items.size(), 1u);
  EXPECT_EQ(docs->drive_items[0].file->mime_type, "image/png");
  EXPECT_TRUE(docs->next_link.empty());

  auto special = client->drive_items.list_special(kCtx, DriveSpecialFolder::documents);
  ASSERT_TRUE(special);
  EXPECT_EQ(special->drive_items.size(), 1u);
  auto special_item = client->drive_items.get_special(kCtx, DriveSpecialFolder::documents);
  ASSERT_TRUE(special_item);
  EXPECT_EQ(special_item->id, "folder-1");
  auto music = client->drive_items.get_special(kCtx, DriveSpecialFolder::music);
  ASSERT_FALSE(music);
  // A service error reads as code, " - ", message, then the time in brackets.
  EXPECT_EQ(music.error().text(), "itemNotFound - Item not found (2026-12-15T08:00:00)");

  EXPECT_EQ(request_lines(fake.requests()),
            (Lines{"GET /v1.0/me/drive/root/children", "GET /v1.0/me/drive/items/folder-1/children",
                   "GET /v1.0/me/drive/special/documents/children", "GET /v1.0/me/drive/special/documents",
                   "GET /v1.0/me/drive/special/music"}));
  // The token is added by the transport of the fake's client(), so its presence here shows that
  // these calls go through that transport.
  for (const auto& r : fake.requests()) EXPECT_EQ(logged(r, "authorization"), kToken);
}

// An ID is percent-encoded whole, so it can't add segments, start a query or climb the path.
// "odd/id" goes out as `odd%2Fid` and "50%" as `50%25`.
TEST_F(Items, IdsGoAsOneSegment) {
  auto odd = client->drive_items.get(kCtx, "odd/id");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->name, "odd name's.txt");
  EXPECT_EQ(odd->download_url, fake.other_origin() + "/download/odd%2Fid");
  // Dots are legal in a URL unescaped, but a segment of "." or ".." would be resolved away and
  // another resource asked for, hence `%2E` and `%2E%2E`. In "a?b#c" a bare `?` would begin the
  // query and a bare `#` the fragment.
  for (std::string_view id : {"..", ".", "a?b#c", "50%"}) {
    auto r = client->drive_items.get(kCtx, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "itemNotFound - Item not found (2026-12-15T08:00:00)") << id;
  }
  EXPECT_EQ(
      request_lines(fake.requests()),
      (Lines{"GET /v1.0/me/drive/items/odd%2Fid", "GET /v1.0/me/drive/items/%2E%2E", "GET /v1.0/me/drive/items/%2E",
             "GET /v1.0/me/drive/items/a%3Fb%23c", "GET /v1.0/me/drive/items/50%25"}));
}

// Missing arguments are caught before anything is sent. The calls run while the table is being
// built; the loop afterwards only compares their errors.
TEST_F(Items, ArgumentChecksSendNothing) {
  struct Case {
    std::string name;
    base::Result<void> result;
    std::string text;
  };
  // Throws away the value and keeps the error, so that calls with different result types fit in
  // one table. The two delete calls have no value to lose and go in directly.
  auto drop = [](auto r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::string dest = "Please provide the destination, i.e. the ID of the new parent folder for the item.";
  // In the cases that name a missing ID or destination the other arguments are mostly filled in,
  // so that the expected check is the one that answers. The monitor case has a well-formed job
  // path but on the Graph root's host, and a full job URL is taken only under the consumer API
  // root.
  Case cases[] = {
      {"get", drop(client->drive_items.get(kCtx, "")), "Please provide the Item ID of the item."},
      {"folder", drop(client->drive_items.create_new_folder(kCtx, "", "root", "")), "Please provide the folder name."},
      {"delete", client->drive_items.delete_item(kCtx, "", ""),
       "Please provide the Item ID of the item to be deleted."},
      {"move id", drop(client->drive_items.move(kCtx, "", "", "x")),
       "Please provide the Item ID of the item to be moved."},
      {"move dest", drop(client->drive_items.move(kCtx, "", "file-1", "")), dest},
      {"rename id", drop(client->drive_items.rename(kCtx, "", "", "n")),
       "Please provide the Item ID of the item to be renamed."},
      {"rename name", drop(client->drive_items.rename(kCtx, "", "file-1", "")),
       "Please provide a new name for the item."},
      {"copy id", drop(client->drive_items.copy(kCtx, "", "", "", "folder-1", "n")),
       "Please provide the Item ID of the item to be copied."},
      {"copy dest", drop(client->drive_items.copy(kCtx, "", "file-1", "", "", "n")), dest},
      {"copy name", drop(client->drive_items.copy(kCtx, "", "file-1", "", "folder-1", "")),
       "Please provide the name of the new item after the copy is done. OneDrive will reject item name which already "
       "exists in destination."},
      {"permission", client->drive_permissions.delete_permission(kCtx, "", "", "p"),
       "Please provide the Item ID of the item to be deleted."},
      {"monitor", drop(client->drive_async_job.monitor(kCtx, fake.origin() + "/v1.0/monitor/job-1")),
       "The given URL \"" + fake.origin() + "/v1.0/monitor/job-1\" is not a OneDrive API URL."},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.result) << k.name;
    EXPECT_EQ(k.result.error().text(), k.text) << k.name;
  }
  // One check for the whole table: a single request from any of the calls above would show up
  // here.
  EXPECT_TRUE(fake.requests().empty());
}

// A chain of steps on the same items: the folder made first is the target of the move, and file-1
// is then renamed and deleted. The fake finds the same items through `me/drive` and through
// `drives/drive-2`, which lets the steps switch between the two path forms.
TEST_F(Items, CreateMoveRenameDelete) {
  // With drive and parent both empty the request goes to `me/drive/items/root/children`. This
  // differs from the listing of the root, which uses `me/drive/root/children`.
  auto made = client->drive_items.create_new_folder(kCtx, "", "", "Documents");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->name, "Documents 1");  // renamed by the service on the conflict
  ASSERT_TRUE(made->folder);

  auto in_drive = client->drive_items.create_new_folder(kCtx, "drive-2", "folder-1", "Sub");
  ASSERT_TRUE(in_drive) << in_drive.error().text();

  auto moved = client->drive_items.move(kCtx, "", "file-1", made->id);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->id, "file-1");
  EXPECT_EQ(moved->parent_folder.id, made->id);

  auto renamed = client->drive_items.rename(kCtx, "drive-2", "file-1", "renamed.txt");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->name, "renamed.txt");

  EXPECT_TRUE(client->drive_items.delete_item(kCtx, "", "file-1"));
  EXPECT_TRUE(client->drive_items.delete_item(kCtx, "drive-2", "odd/id"));
  // Deleting an item that is already gone is reported as an error, not taken as success.
  auto gone = client->drive_items.delete_item(kCtx, "", "file-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "itemNotFound - Item not found (2026-12-15T08:00:00)");

  auto log = fake.requests();
  EXPECT_EQ(request_lines(log),
            (Lines{"POST /v1.0/me/drive/items/root/children", "POST /v1.0/me/drives/drive-2/items/folder-1/children",
                   "PATCH /v1.0/me/drive/items/file-1", "PATCH /v1.0/me/drives/drive-2/items/file-1",
                   "DELETE /v1.0/me/drive/items/file-1", "DELETE /v1.0/me/drives/drive-2/items/odd%2Fid",
                   "DELETE /v1.0/me/drive/items/file-1"}));
  ASSERT_EQ(log.size(), 7u);
  // The bodies are compared as exact text, so the order of members counts too. The "rename"
  // behaviour sent here is what turns the taken name into "Documents 1" above.
  EXPECT_EQ(logged(log[0], "body"), R"({"name":"Documents","folder":{},"@microsoft.graph.conflictBehavior":"rename"})");
  EXPECT_EQ(logged(log[0], "contentType"), "application/json");
  // A move sends the full parent reference, with `path` and `driveId` present but empty when they
  // aren't set.
  EXPECT_EQ(logged(log[2], "body"), R"({"parentReference":{"id":")" + made->id + R"(","path":"","driveId":""}})");
  EXPECT_EQ(logged(log[3], "body"), R"({"name":"renamed.txt"})");
  EXPECT_EQ(logged(log[4], "body"), "");
}

// A copy needs the destination's drive ID in its body. When the caller gives none, the client
// first asks for `me/drive` and uses the ID it gets, here "drive-1".
TEST_F(Items, CopyFindsTheDefaultDriveAndMonitorGoesWithoutToken) {
  auto copied = client->drive_items.copy(kCtx, "", "file-1", "", "folder-1", "copy.txt");
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_TRUE(copied->location.starts_with("/test-onedrive-api/monitor/job-")) << copied->location;

  // The location is a path without a host, and monitor() accepts it in that form as well as a full
  // URL.
  auto job = client->drive_async_job.monitor(kCtx, copied->location);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->status, "completed");
  EXPECT_EQ(job->operation, "ItemCopy");
  EXPECT_EQ(job->percentage_completed, 100.0);
  EXPECT_FALSE(job->resource_id.empty());

  // The same job through the consumer API root, which the test settings put on the other name.
  std::string job_id = copied->location.substr(copied->location.rfind('/') + 1);
  auto again = client->drive_async_job.monitor(kCtx, fake.other_origin() + "/v1.0/monitor/" + job_id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->resource_id, job->resource_id);

  // The destination drive is given, so no lookup comes first: the log grows by one request, not
  // two, and "drive-9" goes into the body unchanged.
  auto to_drive = client->drive_items.copy(kCtx, "drive-2", "file-1", "drive-9", "folder-1", "c2.txt");
  ASSERT_TRUE(to_drive) << to_drive.error().text();

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(request_lines(log),
            (Lines{"GET /v1.0/me/drive", "POST /v1.0/me/drive/items/file-1/copy", "GET " + copied->location,
                   "GET /v1.0/monitor/" + job_id, "POST /v1.0/me/drives/drive-2/items/file-1/copy"}));
  EXPECT_EQ(logged(log[1], "body"),
            R"({"name":"copy.txt","parentReference":{"id":"folder-1","path":"","driveId":"drive-1"}})");
  EXPECT_EQ(logged(log[4], "body"),
            R"({"name":"c2.txt","parentReference":{"id":"folder-1","path":"","driveId":"drive-9"}})");
  EXPECT_EQ(logged(log[1], "authorization"), kToken);
  EXPECT_EQ(logged(log[2], "authorization"), "<none>");
  EXPECT_EQ(logged(log[3], "authorization"), "<none>");
}

TEST_F(Items, Drives) {
  auto list = client->drives.list(kCtx);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->drives.size(), 2u);
  EXPECT_EQ(list->drives[0].id, "drive-1");
  EXPECT_EQ(list->drives[0].drive_type, "personal");
  // Owner and quota are optional in the answer, so each is tested before it is read.
  ASSERT_TRUE(list->drives[0].owner);
  EXPECT_EQ(list->drives[0].owner->user.display_name, "Test User");
  ASSERT_TRUE(list->drives[0].quota);
  EXPECT_EQ(list->drives[0].quota->remaining, 900);
  auto one = client->drives.get(kCtx, "drive-2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, "drive-2");
  // An empty drive ID isn't an error here, unlike an empty item ID: it falls back to `me/drive`.
  auto fallback = client->drives.get(kCtx, "");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->id, "drive-1");
  EXPECT_EQ(request_lines(fake.requests()),
            (Lines{"GET /v1.0/me/drives", "GET /v1.0/me/drives/drive-2", "GET /v1.0/me/drive"}));
}

// The text sits in a quoted literal inside a path segment, so two escapes apply: a quote is
// doubled to stay within the literal, and characters such as `/`, `?`, `#` and space are
// percent-encoded to stay within the segment. Quotes and brackets themselves go out as they are.
TEST_F(Items, SearchDoublesQuotesAndCannotLeaveTheSegment) {
  auto quoted = client->drive_search.search(kCtx, "name's");
  ASSERT_TRUE(quoted) << quoted.error().text();
  ASSERT_EQ(quoted->drive_items.size(), 1u);
  EXPECT_EQ(quoted->drive_items[0].id, "odd/id");
  // search() asks below `drive/root`, search_all() below `drive` itself; the log shows the two
  // paths. Matching in the fake ignores case here or looks beyond it, as "PNG" finds img-1.
  auto all = client->drive_search.search_all(kCtx, "PNG");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->drive_items.size(), 1u);
  EXPECT_EQ(all->drive_items[0].id, "img-1");
  // No item matches; an empty result is a success with no entries. "a?b#c/d (e)" becomes
  // `a%3Fb%23c%2Fd%20(e)`.
  auto tricky = client->drive_search.search(kCtx, "a?b#c/d (e)");
  ASSERT_TRUE(tricky) << tricky.error().text();
  EXPECT_TRUE(tricky->drive_items.empty());
  EXPECT_EQ(request_lines(fake.requests()),
            (Lines{"GET /v1.0/me/drive/root/search(q='name''s')", "GET /v1.0/me/drive/search(q='PNG')",
                   "GET /v1.0/me/drive/root/search(q='a%3Fb%23c%2Fd%20(e)')"}));
}

// A share link is itself a permission on the item: it shows up in the list after the owner's
// entry, and its ID is what takes it away again.
TEST_F(Items, ShareLinksAndPermissions) {
  auto link =
      client->drive_permissions.create_share_link(kCtx, "file-1", ShareLinkType::edit, ShareLinkScope::organization);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->link.type, "edit");
  EXPECT_EQ(link->link.scope, "organization");
  EXPECT_TRUE(link->link.url.starts_with("https://onedrive.test/s/"));
  EXPECT_EQ(link->roles, std::vector<std::string>{"write"});

  auto perms = client->drive_permissions.list(kCtx, "file-1");
  ASSERT_TRUE(perms);
  ASSERT_EQ(perms->size(), 2u);
  EXPECT_EQ((*perms)[0].id, "owner");
  EXPECT_TRUE((*perms)[0].granted_to.is_object());
  EXPECT_EQ((*perms)[1].id, link->id);

  EXPECT_TRUE(client->drive_permissions.delete_permission(kCtx, "drive-2", "file-1", link->id));
  // The permission was already removed through drive-2, so this second removal gets through to the
  // service and fails there.
  auto again = client->drive_permissions.delete_permission(kCtx, "", "file-1", link->id);
  ASSERT_FALSE(again);

  auto log = fake.requests();
  EXPECT_EQ(request_lines(log),
            (Lines{"POST /v1.0/me/drive/items/file-1/createLink", "GET /v1.0/me/drive/items/file-1/permissions",
                   "DELETE /v1.0/me/drives/drive-2/items/file-1/permissions/" + link->id,
                   "DELETE /v1.0/me/drive/items/file-1/permissions/" + link->id}));
  EXPECT_EQ(logged(log[0], "body"), R"({"type":"edit","scope":"organization"})");
}

// The scripted answers have status 200, so the failures come from decoding the body. Each script()
// call replaces the previous answer for the same path.
TEST_F(Items, MalformedAnswersAreClearErrors) {
  fake.script("/v1.0/me/drive/items/file-1", 200, R"({"name": "x", "size": "many"})");
  auto bad_type = client->drive_items.get(kCtx, "file-1");
  ASSERT_FALSE(bad_type);
  // The text must name the offending member, so that a wrong type can be traced to its field.
  EXPECT_NE(bad_type.error().text().find("size"), std::string::npos) << bad_type.error().text();
  fake.script("/v1.0/me/drive/items/file-1", 200, R"({"name": "x", "size": )");
  auto cut = client->drive_items.get(kCtx, "file-1");
  ASSERT_FALSE(cut);
  // A body that ends too early has its own message, without the "json: " prefix that other syntax
  // errors carry.
  EXPECT_EQ(cut.error().text(), "unexpected EOF");
  fake.script("/v1.0/me/drive/items/file-1", 200, "not json");
  auto junk = client->drive_items.get(kCtx, "file-1");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("json: ")) << junk.error().text();
}

}  // namespace
}  // namespace onedrive
