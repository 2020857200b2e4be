/*
 * Checks the File, Folder, User, Collaboration, Group and Membership calls against FakeBox. Tests
 * either build a request with a *_req method and compare its URL or body without sending it, or
 * queue an answer, make the call, and look at both the result and the last request the fake
 * received. Bodies are compared as exact text, so field order and left-out fields count. Objects
 * that come back are also checked for their link to the connection, since callers use them for
 * further calls.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "cloud/box/api_conn.h"
#include "cloud/box/errors.h"
#include "cloud/box/resources.h"
#include "fake_box.h"

namespace box {
namespace {

using box_test::FakeBox;
using box_test::header_values;
using box_test::str;

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
  // The last request the fake saw.
  base::json::Value last() {
    // Calling back() on an empty log would be undefined, so an empty value stands in when nothing
    // was sent.
    auto log = fake.requests();
    return log.empty() ? base::json::Value() : log.back();
  }
  // Gives method, path and query in one string, such as "GET /2.0/files/42?fields=lock", and
  // leaves out the question mark when the query is empty.
  static std::string target(const base::json::Value& r) {
    std::string q = str(r, "query");
    return str(r, "method") + " " + str(r, "path") + (q.empty() ? "" : "?" + q);
  }
  // The body goes in as an encoded JSON string rather than as nested JSON, so a test can also
  // queue an empty body or text that is not JSON.
  void queue_json(int status, const std::string& json) {
    fake.queue(R"({"status":)" + std::to_string(status) + R"(,"headers":{"Content-Type":"application/json"},"body":)" +
               *base::json::encode(json) + "}");
  }
  FakeBox fake;
  std::shared_ptr<APIConn> conn = fake.conn("tok");
};

// A content source over a fixed text, handed out in small pieces.
ContentSource source_of(std::string text) {
  // The position sits behind a shared pointer because the lambda is not mutable, and so that
  // copies of the source go on from the same place instead of starting over.
  auto pos = std::make_shared<std::size_t>(0);
  return [text = std::move(text), pos](std::span<char> buf) -> base::Result<std::size_t> {
    // Takes the smallest of the buffer, what is left and 1000. With a large enough buffer a
    // 3000-byte text comes out as three pieces of 1000, then 0 for the end.
    std::size_t n = std::min<std::size_t>({buf.size(), text.size() - *pos, 1000});
    std::copy_n(text.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST_F(ResourceTest, FileCallsSendTheirAddressesAndBodies) {
  auto file = new_file(conn);
  const std::string ok_file = R"({"type":"file","id":"42","name":"a.txt","size":5})";
  // call makes the request and reports success; target and body are what the fake must have
  // received, even when the call is expected to fail.
  struct Case {
    std::function<bool()> call;
    int answer_status;
    std::string target;
    std::string body;
  };
  // Unset options leave out their keys, while unlocking sends an explicit null. An id is escaped
  // as one path segment: "a/b?c" becomes a%2Fb%3Fc, and ".." becomes %2E%2E so that it cannot be
  // resolved as a parent directory.
  const Case cases[] = {
      {[&] { return bool(file->get_file_info("42", false, {"name", "size", "modified_at"})); }, 200,
       "GET /2.0/files/42?fields=name,size,modified_at", ""},
      {[&] { return bool(file->get_file_info("42", true, {})); }, 200, "GET /2.0/files/42?fields=expiring_embed_link",
       ""},
      {[&] { return bool(file->unlock_file("42", {})); }, 200, "PUT /2.0/files/42", R"({"lock":null})"},
      {[&] { return bool(file->lock_file("42", *parse_time("2024-05-01T10:00:00.5Z"), true, {"lock"})); }, 200,
       "PUT /2.0/files/42?fields=lock",
       R"({"lock":{"expires_at":"2024-05-01T10:00:00.5Z","is_download_prevented":true,"type":"lock"}})"},
      {[&] { return bool(file->lock_file("42", std::nullopt, std::nullopt, {})); }, 200, "PUT /2.0/files/42",
       R"({"lock":{"type":"lock"}})"},
      {[&] { return bool(file->preflight_check("a.txt", "0", 5)); }, 200, "OPTIONS /2.0/files/content",
       R"({"name":"a.txt","parent":{"id":"0"},"size":5})"},
      {[&] { return bool(file->copy("42", "7", "", "", {})); }, 201, "POST /2.0/files/42/copy", R"({"parent":{"id":"7"}})"},
      {[&] { return bool(file->copy("42", "7", "b.txt", "v2", {"id"})); }, 201, "POST /2.0/files/42/copy?fields=id",
       R"({"name":"b.txt","parent":{"id":"7"},"version":"v2"})"},
      {[&] { return bool(file->delete_("42", "")); }, 204, "DELETE /2.0/files/42", ""},
      {[&] { return bool(file->delete_("42", "")); }, 200, "DELETE /2.0/files/42", ""},
      {[&] { return bool(file->copy("42", "7", "", "", {})); }, 200, "POST /2.0/files/42/copy", R"({"parent":{"id":"7"}})"},
      {[&] { return bool(file->get_file_info("a/b?c", false, {})); }, 200, "GET /2.0/files/a%2Fb%3Fc", ""},
      {[&] { return bool(file->get_file_info("..", false, {})); }, 200, "GET /2.0/files/%2E%2E", ""},
      {[&] { return bool(file->get_file_info(".", false, {})); }, 200, "GET /2.0/files/%2E", ""},
  };
  for (const Case& c : cases) {
    fake.reset();
    queue_json(c.answer_status, c.answer_status == 204 ? "" : ok_file);
    // Success depends on the exact status: a copy needs 201 and a delete needs 204, so a 200
    // counts as a failure for both. The GET, PUT and OPTIONS calls here accept 200.
    bool expect_ok = !(c.answer_status == 200 && (c.target.starts_with("DELETE") || c.target.starts_with("POST")));
    EXPECT_EQ(c.call(), expect_ok) << c.target;
    auto r = last();
    EXPECT_EQ(target(r), c.target);
    EXPECT_EQ(str(r, "body"), c.body) << c.target;
  }
  fake.reset();
  queue_json(204, "");
  // A non-empty etag is sent as If-Match.
  ASSERT_TRUE(file->delete_("42", "etag-3"));
  EXPECT_EQ(header_values(last(), "If-Match"), (std::vector<std::string>{"etag-3"}));
}

TEST_F(ResourceTest, FileInfoBindsTheAnswerAndRefusalsAreStatusErrors) {
  auto file = new_file(conn);
  queue_json(200, R"({"type":"file","id":"42","name":"a.txt","size":5,"modified_at":"2024-05-01T10:00:00-07:00"})");
  auto f = file->get_file_info("42", false, {"name"});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->name, "a.txt");
  EXPECT_EQ((*f)->size, 5);
  // The returned file is tied to the same connection, so it can make calls itself.
  EXPECT_EQ((*f)->api_info->api, conn);

  auto missing = file->get_file_info("404", false, {});  // the fake's own error JSON
  ASSERT_FALSE(missing);
  // An answer that arrived with a refusing status has its own code, box-status, which sets it
  // apart from a request that got no answer.
  EXPECT_TRUE(base::has_code(missing.error(), "box-status"));
  EXPECT_EQ(missing.error().text(),
            "HTTP status code: [404], Message: [Not Found], RequestId: [fake-404], ContextInfo: [map[]]");

  // The status is fine but the body cannot be parsed. The error then quotes the raw body between
  // dashed lines, so the message shows what the server really sent.
  queue_json(200, "<html>not json</html>");
  auto bad = file->get_file_info("42", false, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to unmarshal response: json: ")) << bad.error().text();
  EXPECT_TRUE(bad.error().text().ends_with("-----\n<html>not json</html>\n-----\n"));
}

TEST_F(ResourceTest, DownloadsAreStreams) {
  auto file = new_file(conn);
  // The second argument becomes the version query and the third the BoxApi header; an empty string
  // leaves out either one.
  auto res = file->download_file("big", "7", "");
  ASSERT_TRUE(res) << res.error().text();
  auto r = last();
  EXPECT_EQ(target(r), "GET /2.0/files/big/content?version=7");
  EXPECT_TRUE(header_values(r, "BoxApi").empty());
  std::size_t total = 0, reads = 0;
  char buf[4096];
  bool pattern = true;
  for (;;) {
    auto n = res->body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    // The expected byte depends on its offset in the whole file, so total may grow only after this
    // loop. Results are gathered into one flag to avoid a million separate checks.
    for (std::size_t i = 0; i < *n; ++i) pattern &= static_cast<unsigned char>(buf[i]) == (total + i) % 251;
    total += *n;
    ++reads;
  }
  EXPECT_EQ(total, 1u << 20);
  EXPECT_TRUE(pattern);
  EXPECT_GT(reads, 1u);

  ASSERT_TRUE(file->download_file("big", "", "shared_link=x"));
  EXPECT_EQ(target(last()), "GET /2.0/files/big/content");
  EXPECT_EQ(header_values(last(), "BoxApi"), (std::vector<std::string>{"shared_link=x"}));

  // The answer here says the content is not ready yet. The call turns that into an error of its
  // own code, which states the wait of 7 seconds and still carries the service's message, readable
  // through api_other_error.
  auto later = file->download_file("later", "", "");
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::has_code(later.error(), "file-not-ready"));
  EXPECT_EQ(later.error().code(), "file-not-ready");
  EXPECT_NE(later.error().text().find("retry after 7 seconds"), std::string::npos) << later.error().text();
  auto attached = api_other_error(later.error());
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->msg, "not yet");

  // Clears the log so that it holds just the two requests of the redirected download. The second
  // goes to localhost and must not carry the token.
  fake.reset();
  auto moved = file->download_file("moved", "", "");
  ASSERT_TRUE(moved) << moved.error().text();
  auto got = moved->read_body();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u << 20);
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(header_values(log[0], "Authorization").empty());
  EXPECT_EQ(header_values(log[1], "Host")[0], "localhost:" + std::to_string(fake.port()));
  EXPECT_TRUE(header_values(log[1], "Authorization").empty());

  // The call succeeds because the head is complete; the cut shows only in read_body. An unknown
  // file below fails in the call itself.
  auto cut = file->download_file("short", "", "");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->read_body());

  auto gone = file->download_file("nothing-here", "", "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::has_code(gone.error(), "box-status"));
}

// The setters record what was changed, and update_req writes just those fields in a fixed order
// that does not depend on the order of the setter calls.
TEST_F(ResourceTest, FileUpdatesSendOnlyTheChangedFields) {
  struct Case {
    std::function<void(File&)> setters;
    std::string body;
  };
  // For an open link the flag after the password decides: true sends "pw", false sends null. An
  // empty Time leaves out unshared_at, and nullopt leaves out the permissions.
  const Case cases[] = {
      {[](File& f) { f.set_name("n"); }, R"({"name":"n"})"},
      {[](File&) {}, "{}"},
      {[](File& f) { f.set_shared_link_open("pw", false, Time(), std::nullopt); },
       R"({"shared_link":{"access":"open","password":null}})"},
      {[](File& f) { f.set_shared_link_open("pw", true, Time(), true); },
       R"({"shared_link":{"access":"open","permissions":{"can_download":true},"password":"pw"}})"},
      {[](File& f) { f.set_shared_link_company(*parse_time("2030-01-01T00:00:00Z"), std::nullopt); },
       R"({"shared_link":{"unshared_at":"2030-01-01T00:00:00Z","access":"company"}})"},
      {[](File& f) { f.set_tags({"a", "b"}).set_parent("9").set_description("d").set_name("x"); },
       R"({"name":"x","description":"d","shared_link":null,"parent":{"id":"9"},"tags":["a","b"]})"},
  };
  for (const Case& c : cases) {
    auto file = new_file(conn);
    c.setters(*file);
    auto req = file->update_req("42", "", {});
    // Even with nothing changed there is a body, the empty object "{}".
    ASSERT_TRUE(req->body);
    std::string want = c.body;
    // Cuts the 19 characters of the null shared_link entry from the last case's text before
    // comparing, so the check is that an untouched shared link is absent from the body.
    if (want.find("\"shared_link\":null,") != std::string::npos) want.replace(want.find("\"shared_link\":null,"), 19, "");
    EXPECT_EQ(*req->body, want);
  }
  auto file = new_file(conn);
  file->set_name("n");
  queue_json(200, R"({"type":"file","id":"42","name":"n"})");
  auto f = file->update("42", "e1", {"name"});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(target(last()), "PUT /2.0/files/42?fields=name");
  EXPECT_EQ(str(last(), "body"), R"({"name":"n"})");
  EXPECT_EQ(header_values(last(), "If-Match"), (std::vector<std::string>{"e1"}));
  // Compared for equality rather than tested for one bit, so update must not have set a flag for
  // another field either.
  EXPECT_EQ(file->changed_flag, File::kName);  // never cleared
}

TEST_F(ResourceTest, UploadsWriteTheirOwnMultipartBody) {
  auto file = new_file(conn);
  std::string bytes;
  // Runs through all 256 byte values, including zero and line breaks, and is longer than one piece
  // of source_of, so the file part is tested with binary content that arrives in several reads.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i % 256);
  auto up = file->upload_file("a b.bin", source_of(bytes), "0", std::nullopt, std::nullopt, "md5-x");
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ((*up)->name, "a b.bin");
  // The uploaded file takes over the api_info of the object that made the call.
  EXPECT_EQ((*up)->api_info, file->api_info);
  auto r = last();
  // Uploads go to a path beginning with /api/2.0, unlike the /2.0 of the other calls.
  EXPECT_EQ(target(r), "POST /api/2.0/files/content");
  EXPECT_EQ(header_values(r, "Content-MD5"), (std::vector<std::string>{"md5-x"}));
  ASSERT_TRUE(header_values(r, "Content-Type")[0].starts_with("multipart/form-data; boundary="));
  // The attributes part comes before the file part. The real name is in the attributes JSON, while
  // the file part has the fixed filename "file".
  const auto& parts = r.find("parts")->as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(str(parts[0], "name"), "attributes");
  EXPECT_EQ(str(parts[0], "content"), R"({"name":"a b.bin","parent":{"id":"0"}})");
  EXPECT_EQ(str(parts[1], "name"), "file");
  EXPECT_EQ(str(parts[1], "filename"), "file");
  EXPECT_EQ(str(parts[1], "type"), "application/octet-stream");
  auto sent = base::base64_decode(str(parts[1], "content_b64"));
  ASSERT_TRUE(sent);
  // Compared inside EXPECT_TRUE so that a mismatch prints a short message instead of 3000 binary
  // bytes.
  EXPECT_TRUE(base::to_string(*sent) == bytes) << "the file part differs from the content";

  auto created = parse_time("2024-05-01T10:00:00.75-07:00");
  // Upload times lose their fraction but keep their offset: 10:00:00.75-07:00 is sent as
  // 10:00:00-07:00. The expiry time of a lock, by contrast, keeps its ".5".
  ASSERT_TRUE(file->upload_file("t.txt", source_of("x"), "5", *created, *created, std::nullopt));
  EXPECT_EQ(str(last().find("parts")->as_array()[0], "content"),
            R"({"content_created_at":"2024-05-01T10:00:00-07:00","content_modified_at":"2024-05-01T10:00:00-07:00",)"
            R"("name":"t.txt","parent":{"id":"5"}})");
  EXPECT_TRUE(header_values(last(), "Content-MD5").empty());

  // A 201 with an empty list must give an error, since there is no first entry to return.
  queue_json(201, R"({"total_count":0,"entries":[],"offset":0,"limit":1})");
  auto none = file->upload_file("a", source_of("x"), "0", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "upload response has no entries");

  // A source that fails partway makes the upload fail, with the source's own message first in the
  // text.
  ContentSource broken = [](std::span<char>) -> base::Result<std::size_t> { return base::fail("disk gone"); };
  auto unread = file->upload_file("a", broken, "0", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "disk gone\nbox api response:\n-----\nfailed to read file.\n-----\n");

  queue_json(201, R"({"entries":[{"type":"file","id":"42","name":"v2"}]})");
  // With no name and no times to send, the attributes part is still written, as "{}".
  ASSERT_TRUE(file->upload_file_version("42", source_of("v2"), std::nullopt, std::nullopt, "e9", std::nullopt));
  EXPECT_EQ(target(last()), "POST /api/2.0/files/42/content");
  EXPECT_EQ(str(last().find("parts")->as_array()[0], "content"), "{}");
  EXPECT_EQ(header_values(last(), "If-Match"), (std::vector<std::string>{"e9"}));
}

TEST_F(ResourceTest, FileCollaborationsQuery) {
  auto file = new_file(conn);
  struct Case {
    std::string marker;
    std::int64_t limit;
    std::optional<std::vector<std::string>> fields;
    std::string query;
  };
  // The limit is capped at 1000, so 5000 becomes 1000. Missing fields add nothing, whereas an
  // empty list leaves a trailing "&". The marker is query-escaped: a space becomes "+" and "&"
  // becomes %26.
  const Case cases[] = {
      {"", 5000, std::nullopt, "limit=1000"},
      {"", 10, std::vector<std::string>{}, "limit=10&"},
      {"m x&", 10, std::vector<std::string>{"id", "role"}, "marker=m+x%26&limit=10&fields=id,role"},
  };
  for (const Case& c : cases) EXPECT_EQ(file->collaborations_req("42", c.marker, c.limit, c.fields)->url,
                                        conn->base_url + "files/42/collaborations?" + c.query);
  queue_json(200, R"({"next_marker":"n2","entries":[{"type":"collaboration","id":"c1","role":"editor"}]})");
  auto got = file->collaborations("42", "", 100, std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->first.size(), 1u);
  EXPECT_EQ(got->first[0]->id, "c1");
  // The second half of the pair is the marker of the next page, to be passed in on the following
  // call.
  EXPECT_EQ(got->second, "n2");
  EXPECT_EQ(got->first[0]->api_info->api, conn);
}

TEST_F(ResourceTest, FolderListingsPageSkipWebLinksAndBindEntries) {
  auto root = new_folder(conn);
  auto page = root->folder_item("0", 0, 1000, "name", "ASC", {"id", "name", "size", "modified_at"});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(target(last()),
            "GET /2.0/folders/0/items?offset=0&limit=1000&sort=name&direction=ASC&fields=id,name,size,modified_at");
  ASSERT_EQ(page->entries.size(), 4u);  // the web link is left out
  // total_count is the service's own number and still includes the web link, so it can be larger
  // than the entries returned.
  EXPECT_EQ(page->total_count, 5);
  EXPECT_EQ(page->entries[0]->resource_type(), BoxResourceType::folder);
  // Entries are held through a common base type and this cast is unchecked, so it depends on the
  // third entry being a file. In other code look at resource_type() first.
  EXPECT_EQ(static_cast<File&>(*page->entries[2]).name, "empty.txt");
  EXPECT_EQ(static_cast<File&>(*page->entries[2]).size, 0);

  // Listed entries make calls of their own.
  auto& docs = static_cast<Folder&>(*page->entries[0]);
  // Empty sort and direction are still written as "sort=&direction=", while an empty field list is
  // left out.
  auto inner = docs.folder_item(*docs.id, 0, 10, "", "", {});
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(target(last()), "GET /2.0/folders/100/items?offset=0&limit=10&sort=&direction=");
  ASSERT_EQ(inner->entries.size(), 1u);
  // Refers into page, which must stay alive while the entry is in use.
  auto& a = static_cast<File&>(*page->entries[1]);
  queue_json(200, R"({"type":"file","id":"200","name":"a.txt"})");
  ASSERT_TRUE(a.get_file_info(*a.id, false, {}));

  auto second = root->folder_item("0", 2, 2, "name", "DESC", {});
  ASSERT_TRUE(second);
  // A window of two items yields one entry because web links are dropped. Paging must therefore
  // move on by the limit, not by the number of entries received.
  EXPECT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->offset, 2);
  EXPECT_EQ(second->limit, 2);

  // One entry without a type, or one that is not an object, fails the whole page; the valid file
  // before it is not returned.
  for (std::string entries : {R"([{"type":"file","id":"1"},{"id":"x"}])", R"([{"type":"file","id":"1"},[1]])"}) {
    queue_json(200, R"({"total_count":2,"offset":0,"limit":2,"entries":)" + entries + "}");
    auto failed = root->folder_item("0", 0, 2, "name", "ASC", {});
    ASSERT_FALSE(failed) << entries;
    EXPECT_EQ(failed.error().text(), "failed to parse box resource ");
  }
}

TEST_F(ResourceTest, FolderUpdatesAndCalls) {
  struct Case {
    std::function<void(Folder&)> setters;
    std::string body;
  };
  // Empty tags and an empty password with its flag set send nothing, while an empty description is
  // sent as "". A later shared link call replaces the earlier one entirely: open with a password,
  // then collaborators, leaves just the new access.
  const Case cases[] = {
      {[](Folder&) {}, "{}"},
      {[](Folder& f) { f.set_tags({}); }, "{}"},
      {[](Folder& f) { f.set_shared_link_open("", true, Time(), std::nullopt); }, R"({"shared_link":{"access":"open"}})"},
      {[](Folder& f) { f.set_shared_link_open("pw", false, Time(), std::nullopt); },
       R"({"shared_link":{"access":"open","password":null}})"},
      {[](Folder& f) { f.set_shared_link_open("pw", true, Time(), false).set_shared_link_collaborators(Time()); },
       R"({"shared_link":{"access":"collaborators"}})"},
      {[](Folder& f) { f.set_shared_link_company(Time(), true); },
       R"({"shared_link":{"access":"company","permissions":{"can_download":true}}})"},
      {[](Folder& f) {
         // Called in an order unlike that of the expected body, which shows that the output order
         // is fixed. The false value is sent too, because it was set.
         f.set_can_non_owners_invite(false).set_sync_state("synced").set_folder_upload_email_access("open");
         f.set_is_collaboration_restricted_to_enterprise(true).set_name("n").set_description("");
       },
       R"({"name":"n","description":"","folder_upload_email":{"access":"open"},"sync_state":"synced",)"
       R"("can_non_owners_invite":false,"is_collaboration_restricted_to_enterprise":true})"},
  };
  for (const Case& c : cases) {
    auto folder = new_folder(conn);
    c.setters(*folder);
    EXPECT_EQ(*folder->update_req("5", {})->body, c.body);
  }

  auto folder = new_folder(conn);
  queue_json(200, "{}");
  // As with files, a delete answered with 200 is a failure and one answered with 204 succeeds. The
  // recursive flag is written out in both cases, even when false.
  ASSERT_FALSE(folder->delete_("5", false, ""));
  EXPECT_EQ(target(last()), "DELETE /2.0/folders/5?recursive=false");
  EXPECT_TRUE(header_values(last(), "If-Match").empty());
  queue_json(204, "");
  ASSERT_TRUE(folder->delete_("5", true, "e"));
  EXPECT_EQ(target(last()), "DELETE /2.0/folders/5?recursive=true");

  queue_json(201, R"({"type":"folder","id":"6"})");
  ASSERT_TRUE(folder->copy("5", "0", "", {}));
  EXPECT_EQ(str(last(), "body"), R"({"parent":{"id":"0"}})");
  queue_json(200, R"({"type":"folder","id":"6"})");
  auto created = folder->create("0", "New", {"id"});
  // A 200 does not count as a created folder, although the answer holds a valid one. The request
  // was sent all the same, so its address and body can be checked.
  ASSERT_FALSE(created);
  EXPECT_EQ(target(last()), "POST /2.0/folders?fields=id");
  EXPECT_EQ(str(last(), "body"), R"({"name":"New","parent":{"id":"0"}})");

  queue_json(200, R"({"type":"folder","id":"5","item_collection":{"total_count":2,"offset":0,"limit":100,
      "entries":[{"type":"file","id":"1"},{"type":"web_link","id":"2"},{"type":"folder","id":"3"}]}})");
  auto info = folder->get_info("5", {"id", "item_collection"});
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE((*info)->item_collection);
  // The nested collection follows the same rules as a listing: three items arrive, the web link is
  // dropped, and the two left share the folder's api_info.
  ASSERT_EQ((*info)->item_collection->entries.size(), 2u);
  EXPECT_EQ(static_cast<File&>(*(*info)->item_collection->entries[0]).api_info, folder->api_info);
  EXPECT_EQ(static_cast<Folder&>(*(*info)->item_collection->entries[1]).api_info, folder->api_info);

  queue_json(200, R"({"total_count":1,"entries":[{"type":"collaboration","id":"c"}]})");
  auto collabs = folder->collaborations("5", {"role"});
  ASSERT_TRUE(collabs);
  EXPECT_EQ(target(last()), "GET /2.0/folders/5/collaborations?fields=role");
  // Folder collaborations come back as a plain list, without the marker that the file call
  // returns.
  EXPECT_EQ((*collabs)[0]->api_info->api, conn);
}

TEST_F(ResourceTest, UserCalls) {
  auto me = new_user(conn);
  auto cur = me->get_current_user({"id", "name"});
  ASSERT_TRUE(cur) << cur.error().text();
  EXPECT_EQ(target(last()), "GET /2.0/users/me?fields=id,name");
  // Nothing was queued, so this name comes from the fake's built-in answer for the current user.
  EXPECT_EQ((*cur)->name, "Ada");
  EXPECT_EQ((*cur)->api_info->api, conn);

  struct Q {
    std::string term;
    std::int64_t limit;
    std::string url;
  };
  // The limit has an upper bound but no lower one: 5000 becomes 1000, while 0 and -1 pass through
  // unchanged. A search term is added only when it is not empty.
  for (const Q& q : {Q{"", 5000, "users?offset=0&limit=1000"}, Q{"", 0, "users?offset=0&limit=0"},
                     Q{"a b&c", -1, "users?offset=0&limit=-1&filter_term=a+b%26c"}}) {
    EXPECT_EQ(me->get_enterprise_users_req(q.term, 0, q.limit, {})->url, conn->base_url + q.url);
  }
  queue_json(200, R"({"total_count":9,"offset":0,"limit":1,"entries":[{"type":"user","id":"12"}]})");
  auto users = me->get_enterprise_users("", 0, 1, {"id"});
  ASSERT_TRUE(users);
  // The total is taken from the answer, not counted from the single entry on this page.
  EXPECT_EQ(users->total_count, 9);
  EXPECT_EQ(users->entries[0]->api_info->api, conn);

  queue_json(200, "{}");
  // A 200 is a failure for this delete as well, and both flags are written out whatever their
  // value.
  EXPECT_FALSE(me->delete_user("12", false, true));
  EXPECT_EQ(target(last()), "DELETE /2.0/users/12?notify=false&force=true");

  auto u = new_user(conn);
  // One object feeds two builders that pick different fields. The app user body leaves out login,
  // role and sync and adds is_platform_access_only; the ordinary one sends all five values.
  u->set_login("l@x").set_name("N").set_is_sync_enabled(true).set_role("admin").set_language("en");
  EXPECT_EQ(*u->create_app_user_req({})->body, R"({"name":"N","language":"en","is_platform_access_only":true})");
  EXPECT_EQ(*u->create_user_req({})->body,
            R"({"name":"N","login":"l@x","language":"en","role":"admin","is_sync_enabled":true})");
  auto plain = new_user(conn);
  plain->set_login("l@x");
  // A changed login is not sent by an update, so the body stays empty here although the setter was
  // called.
  EXPECT_EQ(*plain->update_user_req("12", {})->body, "{}");
  EXPECT_EQ(*new_user(conn)->create_user_req({})->body, "{}");

  auto roll = new_user(conn);
  // Rolling a user out sends a null enterprise together with notify, while a space amount of 0 is
  // left out of the body.
  roll->set_roll_out_of_enterprise(true).set_space_amount(0);
  EXPECT_EQ(*roll->update_user_req("12", {})->body, R"({"enterprise":null,"notify":true})");

  auto codes = std::make_shared<std::vector<std::map<std::string, std::string>>>();
  codes->push_back({{"type", "TrackingCode"}, {"name", "a"}});
  auto t = new_user(conn);
  // The user keeps the shared list rather than a copy, so the value added after this call still
  // appears in the request. Callers must not change the list while they count on its old content.
  t->set_tracking_codes(codes);
  (*codes)[0]["value"] = "later";
  EXPECT_EQ(*t->update_user_req("12", {})->body,
            R"({"tracking_codes":[{"name":"a","type":"TrackingCode","value":"later"}]})");
}

TEST_F(ResourceTest, CollaborationCalls) {
  auto c = new_collaboration(conn);
  queue_json(204, "");
  auto updated = c->update("c1", Role(""), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(updated) << updated.error().text();
  // A 204 has no collaboration to return, so the call succeeds with a null pointer. Callers need
  // to test the pointer as well as the result.
  EXPECT_EQ(*updated, nullptr);
  // An empty role that was given is sent, unlike one passed as nullopt.
  EXPECT_EQ(str(last(), "body"), R"({"role":""})");

  queue_json(200, R"({"type":"collaboration","id":"c1","role":"viewer","status":"accepted"})");
  auto changed = c->update("c1", Role("viewer"), CollaborationStatus("accepted"), true, {"id"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(str(last(), "body"), R"({"role":"viewer","status":"accepted","can_view_path":true})");
  EXPECT_EQ((*changed)->status->value, "accepted");

  // Has no connection of its own; it serves to build the item, the invited user and the role,
  // which c then sends.
  Collaboration draft;
  draft.set_item("folder", "5").set_accessible_by_email_for_new_user("new@x").set_role("editor");
  queue_json(200, R"({"type":"collaboration","id":"c2"})");
  // The dereferences rely on the three setters above having filled these fields. The 200 makes
  // create fail, but the request has already been recorded, with the new user named by login
  // instead of id.
  ASSERT_FALSE(c->create(*draft.item, *draft.accessible_by, *draft.role, std::nullopt, {"id"}, false));
  EXPECT_EQ(target(last()), "POST /2.0/collaborations?notify=false&fields=id");
  EXPECT_EQ(str(last(), "body"),
            R"({"item":{"type":"folder","id":"5"},"accessible_by":{"type":"user","login":"new@x"},"role":"editor"})");

  // The pending status is fixed by the method and comes first in the query.
  EXPECT_EQ(c->pending_collaborations_req(0, 100, {"id", "role"})->url,
            conn->base_url + "collaborations?status=pending&offset=0&limit=100&fields=id,role");
  queue_json(200, R"({"total_count":1,"offset":0,"limit":100,"entries":[{"type":"collaboration","id":"p"}]})");
  auto pending = c->pending_collaborations(0, 100, {});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->entries[0]->id, "p");
}

TEST_F(ResourceTest, GroupAndMembershipCalls) {
  auto g = new_group(conn);
  // Groups and memberships share the cap of 1000, tested just above it with 1001. The name filter
  // is escaped and left out when empty.
  EXPECT_EQ(g->get_enterprise_groups_req("a b&c", 0, 5000, {})->url, conn->base_url + "groups?offset=0&limit=1000&name=a+b%26c");
  EXPECT_EQ(g->get_enterprise_groups_req("", 3, 1001, {"id"})->url, conn->base_url + "groups?offset=3&limit=1000&fields=id");
  auto m = new_membership(conn);
  EXPECT_EQ(m->get_membership_for_user_req("u1", 0, 1001)->url, conn->base_url + "users/u1/memberships?offset=0&limit=1000");

  m->set_user("11").set_group("22");
  // User and group belong to the create body alone; the update below sends "{}" although both are
  // set.
  EXPECT_EQ(*m->create_membership_req()->body, R"({"user":{"id":"11"},"group":{"id":"22"}})");
  EXPECT_EQ(*m->update_membership_req("7")->body, "{}");
  // Once set, all four permissions are written, the false ones included.
  m->set_configurable_permissions(true, false, false, false);
  EXPECT_EQ(*m->update_membership_req("7")->body,
            R"({"configurable_permissions":{"can_run_reports":true,"can_instant_login":false,)"
            R"("can_create_accounts":false,"can_edit_accounts":false}})");

  auto d = new_group(conn);
  d->set_description("only this");
  // The name was not set, so it must be missing rather than sent as an empty string.
  EXPECT_EQ(*d->update_group_req("g", {})->body, R"({"description":"only this"})");

  queue_json(200, "{}");
  ASSERT_FALSE(g->delete_group("g1"));
  EXPECT_EQ(target(last()), "DELETE /2.0/groups/g1");

  queue_json(200, R"({"total_count":1,"offset":0,"limit":10,"entries":[{"type":"group","id":"g1","name":"Ops"}]})");
  auto groups = g->get_enterprise_groups("", 0, 10, {});
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->entries.size(), 1u);
  // Refers into groups, which must outlive it. The membership call made through it shows that a
  // listed group is tied to the connection.
  auto& ops = *groups->entries[0];
  // Queued after the group listing has used up its own answer, so this one goes to the membership
  // call.
  queue_json(200, R"({"total_count":0,"offset":0,"limit":10,"entries":[]})");
  auto members = ops.get_membership_for_group(*ops.id, 0, 10);
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(target(last()), "GET /2.0/groups/g1/memberships?offset=0&limit=10");
}

}  // namespace
}  // namespace box
