// Construction, base addresses, cookie names and the small pieces of the JSON round trip that
// need no peer.
#include <gtest/gtest.h>

#include "apiclient/client_impl.h"
#include "apiclient/paths.h"
#include "base/json/writer.h"

namespace apiclient {
namespace {

// One row of the address table. The first three fields go into Options, the rest are compared with
// the client that comes back. A row with want_error set ends at the error text, so its want_base,
// want_ws and want_tls are not looked at.
struct BaseCase {
  std::string host;
  bool no_tls;
  std::string base_url;
  std::string want_error;  // empty: success
  std::string want_base;
  std::string want_ws;
  bool want_tls;
};

// The rows go through clientImpl::create, which gives the concrete class and so lets the test read
// base_url, base_ws_url and use_tls. They fix three rules: a single trailing slash is dropped,
// "/api" or a second slash is refused, and an upper-case scheme is refused too. The WebSocket
// scheme follows the HTTP one: https gives wss, http gives ws.
TEST(ClientConstruction, BaseAddresses) {
  const std::vector<BaseCase> cases = {
      {"", false, "https://example.com:8443/", "", "https://example.com:8443", "wss://example.com:8443", true},
      {"", false, "http://example.com:8443", "", "http://example.com:8443", "ws://example.com:8443", false},
      {"", false, "https://example.com/api", "Invalid BaseURL", "", "", false},
      {"", false, "https://example.com//", "Invalid BaseURL", "", "", false},
      {"", false, "HTTPS://example.com", "Invalid BaseURL", "", "", false},
      {"", false, "ftp://example.com", "Invalid BaseURL", "", "", false},
      {"example.com/x", false, "", "Invalid BaseURL", "", "", false},
      {"example.com:8080", true, "", "", "http://example.com:8080", "ws://example.com:8080", false},
      {"example.com", false, "", "", "https://example.com", "wss://example.com", true},
      // BaseURL decides; Host and NoTLS are ignored.
      {"other.example", true, "https://used.example", "", "https://used.example", "wss://used.example", true},
      {"", false, "", "varnic: no host specified for client", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " | " + c.base_url);
    Options o;
    o.host = c.host;
    o.no_tls = c.no_tls;
    o.base_url = c.base_url;
    auto cli = clientImpl::create(o);
    if (!c.want_error.empty()) {
      // ASSERT and not EXPECT: the next line reads the error, which a successful result does not
      // hold.
      ASSERT_FALSE(cli);
      EXPECT_EQ(cli.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(cli) << cli.error().text();
    EXPECT_EQ((*cli)->base_url(), c.want_base);
    EXPECT_EQ((*cli)->base_ws_url(), c.want_ws);
    EXPECT_EQ((*cli)->use_tls(), c.want_tls);
  }
  // The public factory must refuse empty Options like the class does. Here the text is compared
  // with the constant, while the last row above spells it out, so a change of the constant shows
  // there.
  EXPECT_EQ(new_client({}).error().text(), kErrNoHost);
}

// session_cookie_name wins over session_cookie, and "VN_AUTH" is used when both are empty. The
// third row sets both: "SID" with "NAME" gives "NAME".
TEST(ClientConstruction, SessionCookieName) {
  struct Case {
    std::string cookie, name, want;
  };
  for (const auto& c :
       std::vector<Case>{{"", "", "VN_AUTH"}, {"SID", "", "SID"}, {"SID", "NAME", "NAME"}, {"", "NAME", "NAME"}}) {
    Options o;
    o.host = "example.com";
    o.session_cookie = c.cookie;
    o.session_cookie_name = c.name;
    auto cli = clientImpl::create(o);
    ASSERT_TRUE(cli);
    EXPECT_EQ((*cli)->session_cookie_name(), c.want);
  }
}

// new_request builds a request without sending it, so the URL and the Cookie header can be read
// with no peer running.
TEST(ClientRequests, PathWithAndWithoutLeadingSlashAndCookie) {
  Options o;
  o.base_url = "https://example.com/";
  auto cli = clientImpl::create(o);
  ASSERT_TRUE(cli);
  auto a = (*cli)->new_request({}, "GET", "/files/x?y=1", {});
  auto b = (*cli)->new_request({}, "GET", "files/x?y=1", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url, "https://example.com/files/x?y=1");
  EXPECT_EQ(b->url, a->url);
  // Must stand before set_session: with no session in the options and none stored, the header is
  // missing, not empty.
  EXPECT_FALSE(a->header.has("Cookie"));

  SessionInfo stored;
  stored.id = "stored";
  (*cli)->set_session(stored);
  RequestOpts mine;
  // The session of the request's options goes before the stored one; the same call with empty
  // options falls back to "stored".
  mine.session = "s1";
  EXPECT_EQ((*cli)->new_request({}, "GET", "/x", mine)->header.get("Cookie"), "VN_AUTH=s1");
  EXPECT_EQ((*cli)->new_request({}, "GET", "/x", {})->header.get("Cookie"), "VN_AUTH=stored");
  (*cli)->clear_session();
  EXPECT_FALSE((*cli)->new_request({}, "GET", "/x", {})->header.has("Cookie"));

  // The line feed is refused while the request is built, so the failure comes before anything
  // could be sent.
  auto bad = (*cli)->new_request({}, "GET", "/x\n", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("invalid control character"), std::string::npos);
}

// In the value, a semicolon, a double quote and a backslash are dropped, so the second text cannot
// begin another cookie; a space stays, but the value is then quoted. In the name, CR and LF each
// become "-", which turns VN, CR, LF, X into "VN--X".
TEST(ClientRequests, CookieValuesCannotCarryOtherCookies) {
  EXPECT_EQ(cookie_pair("VN_AUTH", "abc"), "VN_AUTH=abc");
  EXPECT_EQ(cookie_pair("VN_AUTH", "a;b=c\"\\"), "VN_AUTH=ab=c");
  EXPECT_EQ(cookie_pair("VN_AUTH", "a b"), "VN_AUTH=\"a b\"");
  EXPECT_EQ(cookie_pair("VN\r\nX", "v"), "VN--X=v");
}

TEST(ClientRequests, PathSegments) {
  // "%20x" passes because the text is checked as given, without decoding. Three dots are an
  // ordinary name, whereas "." and ".." below are steps in a path.
  for (std::string ok : {"abc-123", "a.b", "%20x", "...", "a b", "@:"}) {
    EXPECT_TRUE(check_path_segment("file id", ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a".
  for (std::string bad : {std::string("a/b"), std::string("a?b"), std::string("a#b"), std::string("."),
                          std::string(".."), std::string("a\0b", 3), std::string("a\x7f"), std::string("\t")}) {
    auto r = check_path_segment("file id", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "invalid-path-segment");
    EXPECT_TRUE(r.error().text().starts_with("invalid file id \"")) << r.error().text();
  }
  // The space becomes "+", and the last letter is escaped as its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(query_escape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// A body that decodes as an error record supplies message and code; otherwise its raw text is the
// message and the code is "unknown". "null" decodes to a record with empty fields, hence the empty
// code, while a numeric "error" does not fit the record and counts as text.
TEST(ClientErrors, ErrorResponseFromReplyBodies) {
  struct Case {
    std::string body;
    bool has_body;
    std::string message, code;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"error":"not-found","message":"gone","details":{"b":1,"a":2}})", true, "gone", "not-found"},
           {"bad gateway", false, "bad gateway", "unknown"},
           {"", false, "", "unknown"},
           {"null", true, "", ""},
           {R"({"message":"no code"})", true, "no code", ""},
           {R"({"error":5})", false, R"({"error":5})", "unknown"},
       }) {
    SCOPED_TRACE(c.body);
    ErrorResponse r = ErrorResponse::from_reply(404, c.body);
    EXPECT_EQ(r.status_code(), 404);
    EXPECT_EQ(r.body.has_value(), c.has_body);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(r.error_code(), c.code);
    base::Error e = r.to_error();
    EXPECT_EQ(e.http_status(), 404);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.text(), c.message);
    EXPECT_EQ(e.extra_json().has_value(), c.has_body);
    // Callers get errors with context wrapped around them, so find has to reach the reply under
    // the outer layer.
    auto back = ErrorResponse::find(base::Error::wrap(e, "outer"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error_code(), c.code);
  }
  ErrorResponse r = ErrorResponse::from_reply(500, R"({"error":"x","message":"m","details":{"b":1,"a":2}})");
  // The keys of details come out sorted: b before a in the reply, a before b here. The text does
  // not depend on the order the peer wrote.
  EXPECT_EQ(*r.to_error().extra_json(), R"({"error":"x","message":"m","details":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace apiclient
