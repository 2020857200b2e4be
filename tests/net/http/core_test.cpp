// Header names, request targets and queries, URL helpers, dates and content types.
#include <gtest/gtest.h>

#include "net/http/content_type.h"
#include "net/http/handler.h"
#include "net/http/header.h"
#include "net/http/http_date.h"
#include "net/http/request.h"
#include "net/http/url.h"

namespace http {
namespace {

// A letter is raised at the start and after each '-', and lowered elsewhere, so "CONTENT-LENGTH"
// gives "Content-Length". An underscore does not start a new word: "x_y" becomes "X_y".
TEST(Header, CanonicalNames) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"content-type", "Content-Type"},   {"CONTENT-LENGTH", "Content-Length"},
      {"x-csrf-token", "X-Csrf-Token"},   {"www-authenticate", "Www-Authenticate"},
      {"sec-websocket-key", "Sec-Websocket-Key"}, {"a", "A"},
      {"-x-", "-X-"},                      {"foo bar", "foo bar"},  // a blank: kept as given
      {"x_y", "X_y"},                      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Header::canonical(c.in), c.out) << c.in;
}

// The steps share one Header, so their order matters: each expectation rests on the adds, set and
// del before it. Names are spelled in different cases to show that lookups ignore case.
TEST(Header, AddSetDelKeepValuesInOrder) {
  Header h;
  h.add("set-cookie", "a=1");
  h.add("Set-Cookie", "b=2");
  EXPECT_EQ(h.values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  // With two values stored, get() returns the one added first.
  EXPECT_EQ(h.get("set-cookie"), "a=1");
  h.set("set-cookie", "c=3");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.del("SET-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  // An absent name reads as "", so has() is what tells it from a header stored with an empty
  // value.
  EXPECT_EQ(h.get("Set-Cookie"), "");
  EXPECT_TRUE(h.values("Set-Cookie").empty());
  EXPECT_TRUE(h.empty());
}

// The path comes out decoded, while the query stays raw for later splitting. In "/a%20b/c%2Fd+e"
// the %2F turns into a plain slash, but '+' stays, since it means a blank only in queries. A
// fragment is dropped, and an absolute target fills host and gets "/" when it has no path.
TEST(Request, ParseTarget) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query, host;
  } cases[] = {
      {"/connect/apps", true, "/connect/apps", "", ""},
      {"/connect?secret=a%2Bb&x", true, "/connect", "secret=a%2Bb&x", ""},
      {"/a%20b/c%2Fd+e", true, "/a b/c/d+e", "", ""},
      {"/p?q#frag", true, "/p", "q", ""},
      {"http://127.0.0.1:8080/x?y=1", true, "/x", "y=1", "127.0.0.1:8080"},
      {"http://host", true, "/", "", "host"},
      {"http://host?z", true, "/", "z", "host"},
      {"connect/apps", false, "", "", ""},
      {"", false, "", "", ""},
      {"/bad%zz", false, "", "", ""},
      {"/bad%2", false, "", "", ""},
      {"/ctl\x01", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh Request for each case keeps fields set by an earlier target from satisfying a later
    // one.
    Request r;
    std::string err;
    bool ok = Request::parse_target(c.target, r, &err);
    EXPECT_EQ(ok, c.ok) << c.target;
    if (!ok) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.raw_query, c.query) << c.target;
    EXPECT_EQ(r.host, c.host) << c.target;
  }
  Request r;
  std::string err;
  // The message quotes the bad escape alone, not the whole target.
  ASSERT_FALSE(Request::parse_target("/x%zz", r, &err));
  EXPECT_EQ(err, "invalid URL escape \"%zz\"");
}

TEST(Request, QueryValues) {
  Request r;
  // Pairs are split at '&' before decoding, and keys are decoded too, so "%41=A" is found under
  // "A". In "a+b%2Bc" the '+' becomes a blank while %2B yields a literal plus, giving "a b+c".
  r.raw_query = "secret=a+b%2Bc&k=1&k=2&empty=&flag&bad=%zz&semi=1;x=2&%41=A";
  EXPECT_EQ(r.query("secret"), "a b+c");
  EXPECT_EQ(r.query("k"), "1");
  EXPECT_TRUE(r.has_query("empty"));
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_TRUE(r.has_query("flag"));
  EXPECT_FALSE(r.has_query("bad"));   // undecodable pairs are dropped
  EXPECT_FALSE(r.has_query("semi"));  // so are pairs with ';'
  EXPECT_EQ(r.query("A"), "A");
  EXPECT_FALSE(r.has_query("missing"));
  // The map needs a name because the iterators below point into it. Values of a repeated key must
  // keep their query order.
  auto all = r.query_values();
  auto [b, e] = all.equal_range("k");
  std::vector<std::string> ks;
  for (auto it = b; it != e; ++it) ks.push_back(it->second);
  EXPECT_EQ(ks, (std::vector<std::string>{"1", "2"}));
}

TEST(Request, UrlTextEscapesThePath) {
  Request r;
  r.path = "/a b/ü?";
  r.raw_query = "x=1";
  // The '?' in the path must become %3F, or it would read as the start of the query. The raw query
  // is appended unchanged, and an empty one adds no '?'.
  EXPECT_EQ(r.url_text(), "/a%20b/%C3%BC%3F?x=1");
  r.raw_query.clear();
  r.path = "/connect/apps";
  EXPECT_EQ(r.url_text(), "/connect/apps");
}

// A ".." at the root is discarded, but a relative path keeps those it cannot resolve: in
// "a/../../b" the first cancels "a" and the second remains, giving "../b".
TEST(Url, CleanPath) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"},   {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},  {"a/../../b", "../b"}, {"./", "."},        {"/d/../d/x.js", "/d/x.js"},
      {"abc", "abc"},      {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

TEST(Url, Escaping) {
  EXPECT_EQ(escape_path("a b?#%/:@+&=;$,~"), "a%20b%3F%23%25/:@+&=;$,~");
  EXPECT_EQ(escape_query("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // The flag selects query rules, where '+' decodes to a blank; path decoding passes false.
  EXPECT_EQ(percent_decode("a+b%41", true), "a bA");
  EXPECT_EQ(percent_decode("a+b%41", false), "a+bA");
  EXPECT_FALSE(percent_decode("%4", false));
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(1136214245);  // Mon, 02 Jan 2006 15:04:05 GMT
  // Fractions of a second are cut off, not rounded: 900 ms past :05 still prints :05.
  EXPECT_EQ(format_http_date(t + std::chrono::milliseconds(900)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(parse_http_date("Mon, 02 Jan 2006 15:04:05 GMT"), t);
  // The two-digit year 06 must be read as 2006.
  EXPECT_EQ(parse_http_date("Monday, 02-Jan-06 15:04:05 GMT"), t);
  EXPECT_EQ(parse_http_date("Mon Jan  2 15:04:05 2006"), t);
  EXPECT_FALSE(parse_http_date("yesterday"));
  EXPECT_FALSE(parse_http_date("Mon, 02 Jan 2006 15:04:05 GMT trailing"));
}

// Second -1 must round down to the previous day; plain integer division would put it on day 0.
// 2000 is a leap year as a multiple of 400, 2100 is not. The last value exceeds 2147483647, so it
// needs a time_t wider than 32 signed bits.
TEST(HttpDate, FormatsTheCalendarEdges) {
  const struct {
    std::time_t secs;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    auto t = std::chrono::system_clock::from_time_t(c.secs);
    EXPECT_EQ(format_http_date(t), c.text) << c.secs;
    EXPECT_EQ(parse_http_date(c.text), t) << c.text;
  }
}

// Extensions include the dot and match in any case. When sniffing, leading blanks are skipped and
// a tag name must end where the known tag does: "<b>" is HTML, "<bogus>" is text. The NUL sample
// passes its length, 7, because a view built from the bare literal would stop at "bin" and look
// like text.
TEST(ContentType, ByExtensionAndBySniffing) {
  EXPECT_EQ(type_by_extension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(type_by_extension(".MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(type_by_extension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(type_by_extension(".woff2"), "font/woff2");
  EXPECT_EQ(type_by_extension(".unknown"), "");

  struct Case {
    std::string_view data, type;
  } cases[] = {
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<bogus>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string_view("bin\0ary", 7), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_content_type(c.data), c.type) << c.data;
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(507), "Insufficient Storage");
  // An unknown code yields an empty text.
  EXPECT_EQ(status_text(299), "");
}

}  // namespace
}  // namespace http
