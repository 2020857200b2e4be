/*
 * Checks how Box's JSON becomes records and how records and errors become JSON or text again. An
 * entity's kind is found first by a scan for "type", and that kind decides which record the whole
 * text is then read into; item collections take the same path for each entry. Reading one expected
 * record through the wrappers is stricter and turns a failure into an error that carries the body.
 * Most tests are tables whose texts are compared exactly, so member order, spacing and "<nil>" are
 * part of what they hold fixed. Nothing here needs a server.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cloud/box/errors.h"
#include "cloud/box/records.h"
#include "cloud/box/resource.h"
#include "cloud/box/resources.h"

namespace box {
namespace {

// The scan walks the strings of the text, keys and values alike, and takes the one after the first
// "type" as the kind. It stops at the first closing brace and after a limited stretch, which is
// why a nested object or a long name ahead of "type" makes the entity fail. The numbers are the
// values of BoxResourceType.
TEST(ParseResource, KindComesFromTheFirstStringAfterType) {
  struct Case {
    std::string entity;
    int kind;  // 0: fails with "failed to parse box resource "
  };
  const Case cases[] = {
      {R"({"type":"folder","id":"1"})", 3},
      {R"({"id":"1","type":"group_membership"})", 7},
      {R"({"type":"file"})", 1},
      {R"({"type":"file_version"})", 2},
      {R"({"type":"user"})", 5},
      {R"({"type":"group"})", 6},
      {R"({"type":"collaboration"})", 8},
      {R"({"type":"web_link","id":"2"})", 0},
      {R"({"a":{"b":1},"type":"file"})", 0},   // the first object closes before any "type"
      {R"({"a":{"type":"folder"}})", 3},       // an inner "type" counts
      {R"({"type":5,"user":1})", 5},           // a non-text "type": the next string is the kind
      {R"({"type":null,"group":"id"})", 6},
      {R"({"tags":["type","file"]})", 1},      // values are strings like any other
      {R"({"name":")" + std::string(600, 'x') + R"(","type":"file"})", 0},  // beyond the scan
      {R"([{"type":"file"}])", 0},
      {R"({})", 0},
      {R"({"\u0074ype":"folder"})", 3},
  };
  for (const Case& c : cases) {
    auto r = parse_resource(c.entity);
    // Kind 0 covers both an unknown type such as "web_link" and a scan that found none; the error
    // is the same for both.
    if (c.kind == 0) {
      ASSERT_FALSE(r) << c.entity;
      EXPECT_EQ(r.error().text(), "failed to parse box resource ") << c.entity;
    } else {
      ASSERT_TRUE(r) << c.entity << ": " << r.error().text();
      EXPECT_EQ(static_cast<int>((*r)->resource_type()), c.kind) << c.entity;
    }
  }
}

TEST(ParseResource, NotJsonFailsWithTheParserErrorAndAWrongMemberTypeStillGivesTheRecord) {
  // The third text names a kind the scan could find, but its trailing comma still makes it fail,
  // so the whole text has to be well formed.
  for (std::string bad : {"{", "", "{\"type\":\"file\",}", "nul"}) {
    auto r = parse_resource(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("json: syntax error")) << r.error().text();
  }
  // A wrong member type is tolerated here: "size" stays 0 while "id" is read.
  // unmarshal_json_wrapper, tested further down, fails on the same mistake.
  auto r = parse_resource(R"({"type":"file","id":"7","size":"big"})");
  ASSERT_TRUE(r) << r.error().text();
  // The cast is not checked at run time. It holds because the entity says "file"; with another
  // kind it would be undefined behaviour.
  auto& f = static_cast<File&>(**r);
  EXPECT_EQ(f.id, "7");
  EXPECT_EQ(f.size, 0);
}

TEST(ParseResource, ReadsTheWholeEntityIntoTheRecord) {
  auto r = parse_resource(R"({"type":"folder","id":"5","name":"Docs","size":12.5,
      "modified_at":"2024-05-01T10:00:00-07:00","tags":["a"],"shared_link":{"access":"open","download_count":3},
      "item_collection":{"total_count":1,"entries":[{"type":"file","id":"9"}],"offset":0,"limit":10}})");
  ASSERT_TRUE(r) << r.error().text();
  auto& d = static_cast<Folder&>(**r);
  EXPECT_EQ(d.name, "Docs");
  EXPECT_EQ(d.size, 12.5);
  ASSERT_TRUE(d.modified_at);
  // The offset the server sent is kept for printing, while the instant is counted in UTC: 10:00 at
  // -07:00 is 17:00Z.
  EXPECT_EQ(d.modified_at->rfc3339(), "2024-05-01T10:00:00-07:00");
  EXPECT_EQ(d.modified_at->unix_seconds(), 1714582800);
  ASSERT_TRUE(d.shared_link);
  EXPECT_EQ(d.shared_link->download_count, 3);
  ASSERT_TRUE(d.item_collection);
  // Entries are read into records of their own kind, so the nested file is a File behind the
  // common base.
  ASSERT_EQ(d.item_collection->entries.size(), 1u);
  EXPECT_EQ(d.item_collection->entries[0]->resource_type(), BoxResourceType::file);
}

TEST(Fields, QueryAndTextFunctions) {
  // The names are joined as given and nothing is escaped, as "a b" shows. An empty list gives an
  // empty text rather than a bare "fields=", so a caller can tell that there is nothing to add.
  EXPECT_EQ(build_fields_query_params({"name", "size", "modified_at"}), "fields=name,size,modified_at");
  EXPECT_EQ(build_fields_query_params({}), "");
  EXPECT_EQ(build_fields_query_params({"a b"}), "fields=a b");

  EXPECT_EQ(to_string(std::optional<std::string>("x")), "x");
  EXPECT_EQ(to_string(std::optional<std::string>()), "<nil>");
  EXPECT_EQ(int_to_string(12), "12");
  EXPECT_EQ(int_to_string(-3), "-3");
  EXPECT_EQ(int_to_string(std::nullopt), "<nil>");
  EXPECT_EQ(bool_to_string(true), "true");
  EXPECT_EQ(bool_to_string(false), "false");
  EXPECT_EQ(bool_to_string(std::nullopt), "<nil>");
  // time_to_string cuts the half second off but keeps the offset; rfc3339(), tested below, keeps
  // the fraction.
  EXPECT_EQ(time_to_string(*parse_time("2024-05-01T10:00:00.5-07:00")), "2024-05-01T10:00:00-07:00");
  EXPECT_EQ(time_to_string(*parse_time("2024-05-01T17:00:00Z")), "2024-05-01T17:00:00Z");
  EXPECT_EQ(time_to_string(*parse_time("2024-05-01T17:00:00+05:30")), "2024-05-01T17:00:00+05:30");
  EXPECT_EQ(time_to_string(std::nullopt), "<nil>");
}

TEST(Time, ReadsAndWritesRfc3339) {
  struct Case {
    std::string in, out;
  };
  // Trailing zeros of the fraction go (".500" becomes ".5"), and a time before 1970 keeps its nine
  // digits, where a split that rounds toward zero would get the second wrong.
  const Case cases[] = {
      {"2024-05-01T10:00:00.500-07:00", "2024-05-01T10:00:00.5-07:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.123456789Z", "1969-12-31T23:59:59.123456789Z"},
  };
  for (const Case& c : cases) {
    auto t = parse_time(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->rfc3339(), c.out);
  }
  EXPECT_TRUE(Time().is_zero());
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  // In turn: no time of day, no zone, month 13, and an offset without its colon.
  for (std::string bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00+0700"}) {
    EXPECT_FALSE(parse_time(bad)) << bad;
  }
}

TEST(SharedLink, WriterTable) {
  auto t = parse_time("2024-05-01T10:00:00Z");
  struct Case {
    SharedLink link;
    std::string json;
  };
  // A member that was never set is left out, so a link with only "access" writes only that.
  // Setting delete_password is what writes an explicit null.
  SharedLink open;
  open.access = "open";
  SharedLink mark;
  mark.delete_password = true;
  // When both are set the deletion wins: "password" is written once, as null, and "hunter2" is
  // dropped.
  SharedLink mark_and_password;
  mark_and_password.delete_password = true;
  mark_and_password.password = "hunter2";
  mark_and_password.access = "open";
  SharedLink full;
  full.url = "https://x/s/1";
  // A set false is written; only an absent value is skipped.
  full.is_password_enabled = false;
  full.unshared_at = *t;
  full.download_count = 65;
  full.permissions = Permissions{};
  full.permissions->can_download = true;
  full.password = "pw";
  const Case cases[] = {
      {open, R"({"access":"open"})"},
      {mark, R"({"password":null})"},
      {mark_and_password, R"({"access":"open","password":null})"},
      {SharedLink{}, "{}"},
      {full, R"({"url":"https://x/s/1","is_password_enabled":false,"unshared_at":"2024-05-01T10:00:00Z",)"
             R"("download_count":65,"permissions":{"can_download":true},"password":"pw"})"},
  };
  for (const Case& c : cases) {
    auto j = base::json::encode(c.link);
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(*j, c.json);
  }
  // An absent link writes null, unlike an empty one, which writes {}.
  std::optional<SharedLink> absent;
  EXPECT_EQ(*base::json::encode(absent), "null");

  SharedLink far;
  far.access = "open";
  far.unshared_at = Time::from_unix(253402300800);  // year 10000
  // The year cannot be written as RFC 3339, and that failure of one member fails the whole link.
  EXPECT_FALSE(base::json::encode(far));
}

TEST(Enterprise, WriterTable) {
  struct Case {
    Enterprise e;
    std::string json;
  };
  const Case cases[] = {
      {{"rolledout", "1", "x"}, "null"},
      {{"enterprise", "1", ""}, R"({"type":"enterprise","id":"1","name":""})"},
      {{"", "", "a\"b\\c<"}, R"({"type":"","id":"","name":"a\"b\\c\u003c"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*base::json::encode(c.e), c.json);
  User u;
  u.enterprise = Enterprise{"rolledout", "", ""};
  // The flag is written under the name "notify", next to the null that takes the user out of the
  // enterprise.
  u.notify_rolled_out = true;
  EXPECT_EQ(*base::json::encode(u), R"({"enterprise":null,"notify":true})");
}

TEST(FolderUploadEmailAccess, KeepsOnlyTheTwoKnownTexts) {
  struct Case {
    std::string json;
    std::optional<std::string> access;  // nullopt: reading fails
  };
  // An unknown text such as "company" reads as a present but empty access and is no error. A
  // number is one.
  const Case cases[] = {
      {R"({"access":"open"})", "open"},
      {R"({"access":"collaborators"})", "collaborators"},
      {R"({"access":"company"})", ""},
      {R"({"access":3})", std::nullopt},
  };
  for (const Case& c : cases) {
    FolderUploadEmail e;
    auto ok = base::json::decode(c.json, e);
    if (!c.access) {
      EXPECT_FALSE(ok) << c.json;
      continue;
    }
    ASSERT_TRUE(ok) << c.json << ": " << ok.error().text();
    ASSERT_TRUE(e.access);
    EXPECT_EQ(e.access->value, *c.access);
  }
  std::optional<FolderUploadEmail> absent;
  // Setting the access of an absent record does nothing. It must not create one, which would then
  // be written out.
  set_access(absent, "open");
  EXPECT_FALSE(absent);
  std::optional<FolderUploadEmail> present = FolderUploadEmail{};
  set_access(present, "open");
  EXPECT_EQ(*base::json::encode(present), R"({"access":"open"})");
}

TEST(UserGroupMini, IsUser) {
  struct Case {
    std::optional<UserGroupType> type;
    bool is_user;
  };
  // The comparison respects case, so "User" is no user, and neither is a missing type. Group is
  // held to the same rule below.
  const Case cases[] = {{UserGroupType("user"), true}, {UserGroupType("group"), false},
                        {UserGroupType("User"), false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    UserGroupMini m;
    m.type = c.type;
    EXPECT_EQ(m.is_user(), c.is_user);
    Group g;
    g.type = c.type;
    EXPECT_EQ(g.is_user(), c.is_user);
  }
}

TEST(ItemCollection, ReadsEntriesSkipsForeignKindsAndAppends) {
  ItemCollection c;
  // One entry is there before reading, to show that reading appends and does not replace.
  c.entries.push_back(std::make_shared<File>());
  auto ok = base::json::decode(R"({"total_count":3,"entries":[{"type":"file","id":"1"},
      {"type":"web_link","id":"2","url":"https://x"},{"type":"folder","id":"3"}],"offset":4,"limit":100})", c);
  ASSERT_TRUE(ok) << ok.error().text();
  // One from before plus the file and the folder. The web_link is skipped without an error, so the
  // total_count of 3 is the server's number and need not match what was read.
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(static_cast<File&>(*c.entries[1]).id, "1");
  EXPECT_EQ(static_cast<Folder&>(*c.entries[2]).id, "3");
  EXPECT_EQ(c.total_count, 3);
  EXPECT_EQ(c.offset, 4);
  EXPECT_EQ(c.limit, 100);
}

TEST(ItemCollection, AnEntryWithoutAKindFailsAndKeepsWhatCameBefore) {
  struct Case {
    std::string entries;
    std::string error_start;
  };
  // Unlike a foreign kind, an entry with no kind at all fails the collection: no "type", a "type"
  // with no string after it, and a bare string.
  const Case cases[] = {
      {R"([{"type":"file","id":"1"},{"id":"x"}])", "failed to unmarshal json: failed to parse box resource "},
      {R"([{"type":"file","id":"1"},{"type":7}])", "failed to unmarshal json: failed to parse box resource "},
      {R"([{"type":"file","id":"1"},"folder"])", "failed to unmarshal json: failed to parse box resource "},
  };
  for (const Case& c : cases) {
    ItemCollection col;
    auto ok = base::json::decode(R"({"total_count":2,"offset":1,"limit":2,"entries":)" + c.entries + "}", col);
    ASSERT_FALSE(ok) << c.entries;
    EXPECT_EQ(ok.error().text(), c.error_start);
    // The file ahead of the bad entry stays in the list, but the three numbers stay 0 although two
    // of them come before "entries" in the text. They are taken over only once all entries are
    // read, so a caller must not use them after a failure.
    EXPECT_EQ(col.entries.size(), 1u);
    EXPECT_EQ(col.total_count, 0);
    EXPECT_EQ(col.offset, 0);
    EXPECT_EQ(col.limit, 0);
  }
  ItemCollection col;
  auto ok = base::json::decode(R"({"entries":5})", col);
  // Entries that are no array fail with the JSON error inside the same prefix.
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().text().starts_with("failed to unmarshal json: json: cannot unmarshal")) << ok.error().text();
}

TEST(Renderings, Table) {
  ItemMini m;
  m.type = ItemType("file");
  m.id = "1";
  m.name = "n";
  // Values are printed without quotes and absent ones as "<nil>", so this text is for people to
  // read and cannot be parsed back.
  EXPECT_EQ(m.to_string(), "{ Type:file, ID:1, Name:n, SequenceId:<nil>, ETag:<nil> }");

  SharedLink l;
  l.download_count = 65;
  l.access = "open";
  EXPECT_EQ(l.to_string(),
            "{ Url:<nil>, DownloadUrl:<nil>, VanityUrl:<nil>, IsPasswordEnabled:<nil>, UnsharedAt:<nil>, "
            "DownloadCount:65, PreviewCount:<nil>, Access:open, Permissions:<nil>, Password:<nil>}");

  Permissions p;
  p.can_download = true;
  p.can_share = false;
  EXPECT_EQ(p.to_string(),
            "{ CanDownload:true, CanPreview:<nil>, CanUpload:<nil>, CanComment:<nil>, CanAnnotate:<nil>, "
            "CanRename:<nil>, CanDelete:<nil>, CanShare:false, CanInviteCollaborator:<nil>, CanSetShareAccess:<nil> }");

  EXPECT_EQ(Metadata{}.to_string(), "{ Not Implemented }");
  Folder f;
  f.id = "0";
  std::string text = f.to_string();
  // The item's common members print as a nested group of their own, hence the two opening braces.
  EXPECT_TRUE(text.starts_with("{ { Type:<nil>, ID:0, Name:<nil>, SequenceId:<nil>, ETag:<nil> }, CreatedAt:<nil>,"))
      << text;
  EXPECT_TRUE(text.ends_with(" WatermarkInfo:<nil>, Metadata:<nil> }")) << text;
  // Size is a plain number and not an optional, so an unset one prints as 0 with six decimals
  // instead of "<nil>".
  EXPECT_NE(text.find(" Size:0.000000,"), std::string::npos) << text;
  f.metadata = Metadata{};
  EXPECT_TRUE(f.to_string().ends_with(" Metadata:{ Not Implemented } }"));

  UserGroupMini u;
  u.type = UserGroupType("user");
  u.login = "a@b";
  EXPECT_EQ(u.to_string(), "{ Type:user, ID:<nil>, Name:<nil>, Login:a@b }");
  EXPECT_EQ(WatermarkInfo{true}.to_string(), "{ IsWatermarked:true }");
}

TEST(Unmarshal, MalformedAnswersGiveTheWrapperErrorWithTheBody) {
  // Broken JSON, a page that is no JSON, a member of the wrong type and an array where an object
  // is wanted. All four must end in the same kind of error.
  for (std::string body : {"{", "<html>oops</html>", R"({"size":"big"})", R"([1,2])"}) {
    File f;
    auto ok = unmarshal_json_wrapper(body, f);
    ASSERT_FALSE(ok) << body;
    EXPECT_TRUE(base::has_code(ok.error(), "box-other"));
    const std::string& t = ok.error().text();
    EXPECT_TRUE(t.starts_with("failed to unmarshal response: json: ")) << t;
    EXPECT_TRUE(t.ends_with("\nbox api response:\n-----\n" + body + "\n-----\n")) << t;
    // The record behind the error holds the bare body, without the frame of dashes that the text
    // puts around it.
    auto other = api_other_error(ok.error());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->msg, body);

    Folder d;
    auto ok2 = unmarshal_json_box_resource_wrapper(body, d);
    ASSERT_FALSE(ok2);
    // The same body gives the same text for a Folder, so the message does not depend on the record
    // or on which wrapper was called.
    EXPECT_EQ(ok2.error().text(), t);
  }
}

TEST(Errors, StatusAndOtherTexts) {
  auto e = new_api_status_error(R"({"type":"error","status":404,"code":"not_found","message":"Not Found",
      "request_id":"abc"})");
  // An answer without "context_info" prints an empty map[] rather than leaving the part out.
  EXPECT_EQ(e.text(), "HTTP status code: [404], Message: [Not Found], RequestId: [abc], ContextInfo: [map[]]");
  EXPECT_TRUE(base::has_code(e, "box-status"));
  auto rec = api_status_error(e);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code, "not_found");
  EXPECT_EQ(rec->request_id, "abc");
  // The place is that of the caller, this file, and not of the function that builds the error.
  EXPECT_NE(rec->place.find("records_test.cpp:"), std::string::npos) << rec->place;
  EXPECT_EQ(chain_text(e), e.text());

  auto ctx = new_api_status_error(
      R"({"status":409,"message":"Item with the same name already exists","request_id":"r",
          "context_info":{"b":1.5,"a":"x","c":{"z":[1,true,null]}}})");
  // Keys are sorted at every level, so "a" prints before "b" though it came second. The text
  // therefore does not depend on the server's order. A null prints as "<nil>".
  EXPECT_EQ(ctx.text(),
            "HTTP status code: [409], Message: [Item with the same name already exists], RequestId: [r], "
            "ContextInfo: [map[a:x b:1.5 c:map[z:[1 true <nil>]]]]");

  // A body that is no JSON, such as a proxy's page, has no status to read. It becomes the other
  // kind of error with the body kept, and api_status_error() then gives nothing.
  auto html = new_api_status_error("<html><body>Bad Gateway</body></html>");
  EXPECT_TRUE(base::has_code(html, "box-other"));
  EXPECT_TRUE(html.text().starts_with("response json marshaling error: json: syntax error")) << html.text();
  EXPECT_TRUE(html.text().ends_with("\nbox api response:\n-----\n<html><body>Bad Gateway</body></html>\n-----\n"));
  EXPECT_FALSE(api_status_error(html));

  // An ApiOtherError hands its cause on: inside a wrapper its cause's text appears twice.
  base::Error outer = wrap(new_api_other_error(wrap(base::Error("E"), "inner"), ""), "outer");
  // The text in front is "inner: E" and a line break, as the empty body adds no frame; then comes
  // the cause, "inner: E", once more.
  EXPECT_EQ(outer.text(), "outer: inner: E\n: inner: E");
  // wrap_inside puts the cause into the message and also keeps it as the cause, so "bad" shows
  // twice as well.
  base::Error inside = wrap_inside(base::Error("bad"), "failed to parse response. error = ");
  EXPECT_EQ(inside.text(), "failed to parse response. error = bad: bad");
}

}  // namespace
}  // namespace box
