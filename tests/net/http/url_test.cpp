// URL components, reference resolution, path-segment escaping and form encoding.
#include <gtest/gtest.h>

#include "base/error.h"
#include "net/http/content_type.h"
#include "net/http/url.h"

namespace http {
namespace {

// The normal and abnormal examples of RFC 3986 section 5.4, against its base.
TEST(UrlResolve, ReferenceExamplesOfTheRfc) {
  // The base ends in a segment without a slash, so a relative path replaces "d;p" and drops "?q":
  // "g" gives /b/c/g. An empty reference or a bare "#s" keeps both, and "?y" keeps the path but
  // replaces the query.
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base) << base.error().text();
  struct Case {
    std::string_view ref, out;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
  };
  for (const auto& c : cases) {
    auto ref = Url::parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    // Resolving works on two parsed URLs, so each case also depends on parse accepting a reference
    // with no scheme or authority.
    EXPECT_EQ(base->resolve(*ref).to_string(), c.out) << c.ref;
  }
}

TEST(UrlResolve, KeepsEscapesAndEncodesWhatMayNotStand) {
  // The trailing slash matters: with it "me/drive" lands below /v1.0/, while without it "v1.0"
  // would be the last segment and be replaced.
  auto base = Url::parse("https://graph.example/v1.0/");
  ASSERT_TRUE(base);
  struct Case {
    std::string_view ref, out;
  } cases[] = {
      {"me/drive/items/a%2Fb", "https://graph.example/v1.0/me/drive/items/a%2Fb"},
      {"me/drive/root/search(q='it''s')", "https://graph.example/v1.0/me/drive/root/search(q='it''s')"},
      {"a b/\xC3\xA9\"<>", "https://graph.example/v1.0/a%20b/%C3%A9%22%3C%3E"},
      {"me/x:/n:/content?@microsoft.graph.conflictBehavior=rename",
       "https://graph.example/v1.0/me/x:/n:/content?@microsoft.graph.conflictBehavior=rename"},
      {"/test-onedrive-api/monitor/1", "https://graph.example/test-onedrive-api/monitor/1"},
      {"q?a b=c d", "https://graph.example/v1.0/q?a%20b=c%20d"},
  };
  // An escape already present stays as written: decoding "a%2Fb" would turn one segment into two,
  // and escaping its "%" again would name another item. Bytes that may not stand are escaped one
  // by one, so the two bytes C3 A9 become %C3%A9.
  for (const auto& c : cases) {
    auto ref = Url::parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->resolve(*ref).to_string(), c.out) << c.ref;
  }
}

TEST(UrlParse, ComponentsAndRefusals) {
  auto u = Url::parse("https://user@h:8443/p/a?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->authority, "user@h:8443");
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  // The request form leaves out only the fragment; the user part and the port stay.
  EXPECT_EQ(u->request_url(), "https://user@h:8443/p/a?x=1&y");

  // A "?" with nothing after it leaves the query text empty, just as no "?" would. has_query tells
  // the two apart, so that to_string can write the mark back.
  auto empty_query = Url::parse("http://h/p?");
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->has_query);
  EXPECT_EQ(empty_query->to_string(), "http://h/p?");

  // A colon after the first "/" is part of the path, not a scheme.
  auto rel = Url::parse("items/x:/name:/content");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme, "");
  EXPECT_EQ(rel->path, "items/x:/name:/content");

  // An escape needs two hex digits, in the query as well as in the path: "%zz" has none and "%2"
  // ends too early. A raw control byte is refused rather than escaped, unlike the space in the
  // test above.
  for (std::string_view bad : {"http://h/%zz", "http://h/a%2", "http://h/\x01", "http://h/?q=%G0"}) {
    auto r = Url::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "bad-url");
  }
}

// The input is one raw name, not a piece of a URL: "/" becomes %2F so the name stays a single
// segment, and "%" always becomes %25, so text that was escaped before would be escaped twice.
TEST(UrlEscape, PathSegmentKeepsOnlySafeBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"it's (x)!*,;", "it%27s%20%28x%29%21%2A%2C%3B"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_path_segment(c.in), c.out) << c.in;
}

TEST(UrlQuery, ParseAndFormEncodeSorted) {
  // Parsing keeps the given order and both "b" pairs, skips the empty piece in "&&", drops the
  // pair with the broken escape "%zz" without failing the rest, and reads "+" as a space.
  auto pairs = parse_query("client_secret=s3cr3t&b=1&a=2&&b=0&bad=%zz&sp=a+b%21");
  std::vector<std::pair<std::string, std::string>> want = {
      {"client_secret", "s3cr3t"}, {"b", "1"}, {"a", "2"}, {"b", "0"}, {"sp", "a b!"}};
  EXPECT_EQ(pairs, want);
  // Sorting goes by key alone and keeps equal keys in their given order: b=1 stays before b=0.
  EXPECT_EQ(form_encode(pairs), "a=2&b=1&b=0&client_secret=s3cr3t&sp=a+b%21");
  EXPECT_EQ(form_encode({}), "");
}

TEST(ContentTypeBySignature, EmptyWhereDetectionFallsBack) {
  struct Case {
    std::string_view data, sniffed;
  } cases[] = {
      {"\x89PNG\x0D\x0A\x1A\x0A rest", "image/png"},
      {"%PDF-1.7", "application/pdf"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"plain words", ""},
      {std::string_view("\x01\x02\x03", 3), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_by_signature(c.data), c.sniffed) << c.data;
    // An empty result means that no signature matched, so the two functions need to agree only
    // where a type was found; the fallback is checked on its own below.
    if (!c.sniffed.empty()) {
      EXPECT_EQ(detect_content_type(c.data), c.sniffed);
    }
  }
  EXPECT_EQ(detect_content_type("plain words"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http
