// Request builders, the URL sanitizer, records and enumerations: everything that needs no peer.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "cloud/onedrive/client.h"

namespace onedrive {
namespace {

// Builds a client without a transport, which is enough here because the tests build requests and
// never send them. ASSERT macros need a void function, so a failure is recorded with EXPECT and
// null is returned; callers must check the pointer before using it.
std::unique_ptr<Client> make_client(std::string graph_root = "https://graph.test/v1.0/",
                                    std::string api_root = "https://api.onedrive.test/v1.0/") {
  ClientSettings settings;
  settings.graph_root = std::move(graph_root);
  settings.onedrive_api_root = std::move(api_root);
  auto c = new_client(nullptr, settings);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// Everything a streamed request body gives.
std::string drain(const http::ClientRequest& req) {
  // Requests with a plain body have no source and are returned directly, so both kinds can be
  // compared in the same way.
  if (!req.body_source) return req.body;
  std::string out;
  // Deliberately tiny, so a source has to deliver its data over many calls and keep its place. A
  // 327680-byte chunk takes 46811 full reads and a last one of 3 bytes if each read fills the
  // buffer.
  char buf[7];
  for (;;) {
    auto n = req.body_source(std::span<char>(buf, sizeof buf));
    // A failed read ends the loop just as the end of data does; the text gathered so far is
    // returned, and a caller comparing it with the full chunk sees the difference.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Builders, NewRequestResolvesAgainstTheGraphRootAndWritesJson) {
  auto c = make_client();
  ASSERT_TRUE(c);
  // The escaped slash must survive resolution, or the item id "a/b" would turn into two path
  // segments.
  auto plain = c->new_request("GET", "me/drive/items/a%2Fb");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->method, "GET");
  EXPECT_EQ(plain->url, "https://graph.test/v1.0/me/drive/items/a%2Fb");
  EXPECT_TRUE(plain->body.empty());
  EXPECT_FALSE(plain->header.has("Content-Type"));

  RenameItemRequest body{"new <name> & more"};
  auto json = c->new_request("PATCH", "me/drive/items/x", body);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->body, R"({"name":"new \u003cname\u003e \u0026 more"})");
  EXPECT_EQ(json->header.get("Content-Type"), "application/json");
}

TEST(Builders, TrailingSlashIsRequiredOfTheBase) {
  auto c = make_client("https://graph.test/v1.0");
  ASSERT_TRUE(c);
  const std::string want = "BaseURL must have a trailing slash, but \"https://graph.test/v1.0\" does not.";
  auto a = c->new_request("GET", "me");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), want);
  auto b = c->new_file_upload_request("me/drive/items/x/content", "text/plain", std::string("x"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), want);
  // Session chunks go to absolute addresses and need no such base.
  EXPECT_TRUE(c->new_session_file_upload_request("https://up.test/s/1", 0, 1, "x"));
}

TEST(Builders, FileUploadNeedsBytesAndKeepsTheGivenType) {
  auto c = make_client();
  ASSERT_TRUE(c);
  // An absent body is refused, which is why the parameter is an optional: a null value differs
  // from an empty string.
  auto missing = c->new_file_upload_request("me/drive/items/x/content", "image/png", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Please provide the file reader.");
  auto empty_type = c->new_file_upload_request("me/drive/items/x/content", "", std::string("abc"));
  ASSERT_TRUE(empty_type);
  EXPECT_EQ(empty_type->method, "PUT");
  EXPECT_EQ(empty_type->body, "abc");
  // An empty type is still written as a header with an empty value. Checking get alone would not
  // tell this from a header that is not there.
  EXPECT_TRUE(empty_type->header.has("Content-Type"));
  EXPECT_EQ(empty_type->header.get("Content-Type"), "");
}

// Content-Range names the first and last byte, both inclusive, so the end is offset plus length
// minus one: 327680 + 327680 - 1 = 655359. Three full chunks reach 983040, leaving 16960 bytes of
// the 1000000, and the last byte is 999999.
TEST(Builders, SessionChunkRanges) {
  auto c = make_client();
  ASSERT_TRUE(c);
  const std::string data(1000, 'd');
  struct Case {
    std::int64_t offset;
    std::size_t length;
    std::int64_t total;
    std::string range;
  } cases[] = {
      {0, 327680, 1000000, "bytes 0-327679/1000000"},
      {327680, 327680, 1000000, "bytes 327680-655359/1000000"},
      {655360, 327680, 1000000, "bytes 655360-983039/1000000"},
      {983040, 16960, 1000000, "bytes 983040-999999/1000000"},
      // A chunk said to run past the end still ends at the last byte.
      {983040, 327680, 1000000, "bytes 983040-999999/1000000"},
      {0, 1, 1, "bytes 0-0/1"},
  };
  for (const auto& k : cases) {
    std::string chunk(k.length, 'c');
    auto req = c->new_session_file_upload_request("https://up.test/s/1?x=1", k.offset, k.total, chunk);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header.get("Content-Range"), k.range);
    EXPECT_EQ(req->header.get("Content-Length"), std::to_string(k.length));
    EXPECT_EQ(req->body_size, static_cast<std::int64_t>(k.length));
    // Chunks carry no Content-Type, unlike the simple upload, which sets one even when it is
    // empty.
    EXPECT_FALSE(req->header.has("Content-Type"));
    // The session address is used exactly as given, query included, and is not resolved against
    // the graph root.
    EXPECT_EQ(req->url, "https://up.test/s/1?x=1");
    EXPECT_EQ(drain(*req), chunk);
  }
}

// An absolute address is accepted when it lies under the consumer API root. A path starting with
// "/test-onedrive-api/" is resolved against the graph root instead; its leading slash replaces the
// whole path, so "/v1.0/" disappears.
TEST(Builders, RequestsToTheConsumerApi) {
  auto c = make_client();
  ASSERT_TRUE(c);
  auto api = c->new_request_to_onedrive("GET", "https://api.onedrive.test/v1.0/monitor/abc?x=1");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->url, "https://api.onedrive.test/v1.0/monitor/abc?x=1");
  auto test_route = c->new_request_to_onedrive("GET", "/test-onedrive-api/monitor/abc");
  ASSERT_TRUE(test_route);
  EXPECT_EQ(test_route->url, "https://graph.test/test-onedrive-api/monitor/abc");
  // Each of these misses the root in another way: the graph host, a longer host name that merely
  // begins with the right one, a relative path, and http in place of https.
  for (std::string_view refused : {"https://graph.test/v1.0/monitor/abc", "https://api.onedrive.test.evil/v1.0/x",
                                   "monitor/abc", "http://api.onedrive.test/v1.0/x"}) {
    auto r = c->new_request_to_onedrive("GET", refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text(), "The given URL \"" + std::string(refused) + "\" is not a OneDrive API URL.");
  }
}

// Redacting rewrites the query, and its keys come out sorted: b, a becomes a, b, client_secret.
// When the secret is empty or absent the URL is left untouched, which the kept order of "b=1&a=2"
// shows.
TEST(Sanitize, HidesANonEmptyClientSecret) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://h/t?client_secret=s3cr3t&b=1&a=2", "https://h/t?a=2&b=1&client_secret=REDACTED"},
      {"https://h/t?client_secret=&b=1&a=2", "https://h/t?client_secret=&b=1&a=2"},
      {"https://h/t?b=1&a=2", "https://h/t?b=1&a=2"},
      {"https://h/t", "https://h/t"},
      {"https://h/t?a=x+y&client_secret=z", "https://h/t?a=x+y&client_secret=REDACTED"},
  };
  for (const auto& k : cases) {
    auto u = http::Url::parse(k.in);
    ASSERT_TRUE(u);
    auto s = sanitize_url(*u);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to_string(), k.out) << k.in;
  }
  // No URL in gives no URL out, so a caller may pass on an optional one unchecked.
  EXPECT_FALSE(sanitize_url(std::nullopt));
}

// Key matching ignores case at each level, nested records included. A JSON null leaves an optional
// member unset, so "folder":null must not make the item look like a folder.
TEST(Records, ReadKeysInAnyCaseAndIgnoreUnknownOnes) {
  DriveItem item;
  auto r = base::json::decode(R"({"NAME":"a.txt","Id":"1","@Microsoft.Graph.DownloadUrl":"https://d/1",
      "size":12,"FILE":{"MIMETYPE":"text/plain","hashes":{}},"folder":null,"extra":[1,2]})",
                              item);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(item.name, "a.txt");
  EXPECT_EQ(item.id, "1");
  EXPECT_EQ(item.download_url, "https://d/1");
  EXPECT_EQ(item.size, 12);
  ASSERT_TRUE(item.file);
  EXPECT_EQ(item.file->mime_type, "text/plain");
  EXPECT_FALSE(item.folder);

  // Chunk answers share one record: each overwrites only the keys it carries.
  UploadSessionUploadResponse answer;
  ASSERT_TRUE(base::json::decode(R"({"expirationDateTime":"t1","nextExpectedRanges":["327680-"]})", answer));
  ASSERT_TRUE(base::json::decode(R"({"id":"new","name":"big.bin","size":1000000})", answer));
  // These two came with the first answer and survive the second, which does not mention them. Code
  // reading a reused record must not take their presence as news from the latest answer.
  EXPECT_EQ(answer.expiration_date_time, "t1");
  EXPECT_EQ(answer.next_expected_ranges, std::vector<std::string>{"327680-"});
  EXPECT_EQ(answer.id, "new");
  EXPECT_EQ(answer.size, 1000000);

  Permission p;
  ASSERT_TRUE(base::json::decode(
      R"({"id":"p1","grantedTo":{"user":{"id":"u"}},"link":{"type":"view","webUrl":"https://l"},"roles":["read"]})",
      p));
  // The grantee is kept as a JSON value and not as a typed record, so it is compared through its
  // text.
  EXPECT_EQ(p.granted_to.to_string(), R"({"user":{"id":"u"}})");
  EXPECT_EQ(p.link.url, "https://l");

  DriveItem bad;
  // A value of the wrong type fails the decode just as cut JSON does; it is not skipped like an
  // unknown key.
  EXPECT_FALSE(base::json::decode(R"({"size":"big"})", bad));
  EXPECT_FALSE(base::json::decode(R"({"name":)", bad));
}

TEST(Records, RequestBodiesAsWritten) {
  // Returns the error's text when writing fails, so that a failure shows up in the comparison that
  // follows.
  auto text = [](const auto& v) {
    base::json::Writer w;
    w.value(v);
    auto r = std::move(w).finish();
    return r ? *r : r.error().text();
  };
  EXPECT_EQ(text(NewFolderCreationRequest{"f", {}, "rename"}),
            R"({"name":"f","folder":{},"@microsoft.graph.conflictBehavior":"rename"})");
  // Empty path and driveId are still written as empty strings. The conflict behaviour in the last
  // case below is treated differently: when empty its key is left out, though the "item" object
  // around it stays.
  EXPECT_EQ(text(MoveItemRequest{ParentReference{"dest", "", ""}}),
            R"({"parentReference":{"id":"dest","path":"","driveId":""}})");
  EXPECT_EQ(text(CopyItemRequest{"n", ParentReference{"dest", "", "d1"}}),
            R"({"name":"n","parentReference":{"id":"dest","path":"","driveId":"d1"}})");
  EXPECT_EQ(text(NewUploadSessionBody{{"rename"}, false}),
            R"({"item":{"@microsoft.graph.conflictBehavior":"rename"},"deferCommit":false})");
  EXPECT_EQ(text(NewUploadSessionBody{{""}, true}), R"({"item":{},"deferCommit":true})");
}

TEST(Enumerations, Texts) {
  EXPECT_EQ(to_string(ShareLinkScope::anonymous), "anonymous");
  EXPECT_EQ(to_string(ShareLinkScope::organization), "organization");
  EXPECT_EQ(to_string(ShareLinkType::view), "view");
  EXPECT_EQ(to_string(ShareLinkType::edit), "edit");
  EXPECT_EQ(to_string(ShareLinkType::embed), "embed");
  // The service's names have no separators, so camera_roll must give "cameraroll" and app_root
  // "approot"; a text derived from the enumerator's name would be wrong.
  const std::pair<DriveSpecialFolder, std::string_view> folders[] = {{DriveSpecialFolder::documents, "documents"},
                                                                     {DriveSpecialFolder::photos, "photos"},
                                                                     {DriveSpecialFolder::camera_roll, "cameraroll"},
                                                                     {DriveSpecialFolder::app_root, "approot"},
                                                                     {DriveSpecialFolder::music, "music"}};
  for (const auto& [f, t] : folders) EXPECT_EQ(to_string(f), t);
}

TEST(NewClient, RefusesRootsThatAreNoUrl) {
  ClientSettings bad;
  // "%zz" is not a valid percent escape, so the root cannot be parsed and new_client fails at
  // once, before any request is built.
  bad.graph_root = "https://h/%zz/";
  EXPECT_FALSE(new_client(nullptr, bad));
}

}  // namespace
}  // namespace onedrive
