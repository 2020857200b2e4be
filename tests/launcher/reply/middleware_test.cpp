/*
 * Tests two separate pieces: a handler wrapper that adds fixed headers to a reply, and the
 * functions that hide secrets in request addresses before they are logged. The wrapper tests run
 * it against an in-memory writer and look at the headers both from inside the wrapped handler and
 * in the finished reply. The redaction tests compare addresses before and after, covering escaped
 * names, addresses nested in values and the wider rule for request lines.
 */
#include "launcher/reply/middleware.h"

#include <gtest/gtest.h>

#include "net/http/memory_writer.h"

namespace launcher {
namespace {

TEST(HeaderManager, AddsHeadersBeforeTheWrappedHandlerRuns) {
  // Filled from inside the handler, since the finished reply alone could not show whether the
  // headers were there before it ran.
  std::vector<std::string> seen;
  HeaderManager hm;
  // The name is given in lower case and read back as "Cache-Control", so the lookup must ignore
  // case.
  hm.headers = {{"cache-control", {"no-cache"}}, {"X-Multi", {"one", "two"}}};
  hm.handler = [&](http::Request&, http::ResponseWriter& w) {
    seen = w.header().values("Cache-Control");
    http::write_error(w, "boom", 500);
  };
  http::Request req;
  req.method = "GET";
  req.path = "/anything";
  http::MemoryWriter w;
  hm.serve_http(req, w);

  EXPECT_EQ(seen, std::vector<std::string>{"no-cache"});
  const http::Reply& r = w.reply();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom\n");
  EXPECT_EQ(r.header.values("Cache-Control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(r.header.values("X-Multi"), (std::vector<std::string>{"one", "two"}));
}

// The wrapper adds to a header's values, while a set() in the handler replaces them, so the
// handler has the last word.
TEST(HeaderManager, AddsToValuesAlreadyPresentAndLetsTheHandlerReplaceThem) {
  HeaderManager hm{{{"Vary", {"Origin"}}, {"Content-Security-Policy", {"default-src 'self'"}}},
                   [](http::Request&, http::ResponseWriter& w) {
                     w.header().set("Content-Security-Policy", "none");
                     w.write_header(204);
                   }};
  // Usable wherever a handler is expected, and from a copy.
  http::Handler h = hm;
  http::Request req;
  http::MemoryWriter w;
  // Present before the wrapper runs, hence first in the expected order: "Accept", then the added
  // "Origin".
  w.header().add("Vary", "Accept");
  h(req, w);
  EXPECT_EQ(w.reply().header.values("Vary"), (std::vector<std::string>{"Accept", "Origin"}));
  EXPECT_EQ(w.reply().header.values("Content-Security-Policy"), std::vector<std::string>{"none"});
  EXPECT_EQ(w.reply().status, 204);
}

}  // namespace
}  // namespace launcher

TEST(RedactSecret, LoggedRequestLinesNeverCarryTheSecret) {
  struct Case {
    std::string uri, want;
  };
  // Names are matched after decoding and without regard to case, but printed as written:
  // "s%65cret" matches because %65 is "e". A bare "secret" gains "=" and the mark, "secretive" is
  // a different name, and text after "#" is not part of the query.
  const std::vector<Case> cases = {
      {"/connect?secret=abc", "/connect?secret=\u2026"},
      {"/connect/apps?a=1&secret=abc&b=2", "/connect/apps?a=1&secret=\u2026&b=2"},
      {"/x?SECRET=abc", "/x?SECRET=\u2026"},
      {"/x?s%65cret=abc", "/x?s%65cret=\u2026"},
      {"/x?secret", "/x?secret=\u2026"},
      {"/x?secretive=1#secret=2", "/x?secretive=1#secret=2"},
      {"/x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::redact_secret(c.uri), c.want) << c.uri;
}

TEST(RedactSecret, ASecretInsideAnAddressGivenAsAValueIsHiddenToo) {
  // The secret sits in an address that is itself a value, escaped up to twice: "s%2565cret"
  // decodes to "s%65cret" and then to "secret".
  const std::vector<std::string> uris = {
      "/connect/redirect?url=/x%3Fsecret%3DS3cr3t",
      "/connect/redirect?url=/x?secret=S3cr3t",
      "/connect/redirect?url=http://127.0.0.1:8080/connect%3Fa%3D1%26SECRET%3DS3cr3t&delay=1s",
      "/connect/redirect?url=%2Fa%3Fnext%3D%252Fb%253Fsecret%253DS3cr3t",
      "/connect/redirect?url=a%3D1%26s%2565cret%3DS3cr3t",
  };
  for (const std::string& uri : uris) {
    const std::string shown = launcher::redact_secret(uri);
    // The exact replacement is left open: the secret must be gone, and the start of the address
    // must still be readable.
    EXPECT_EQ(shown.find("S3cr3t"), std::string::npos) << uri << " -> " << shown;
    EXPECT_TRUE(shown.starts_with("/connect/redirect?url=")) << shown;
  }
  // A nested address without a secret comes back byte for byte, escapes included, and is not
  // rewritten in decoded form.
  EXPECT_EQ(launcher::redact_secret("/connect/redirect?url=/x%3Fa%3D1&delay=1s"), "/connect/redirect?url=/x%3Fa%3D1&delay=1s");
}

TEST(RedactSecret, RequestLinesAlsoHideAnOAuthReturnsCodeAndState) {
  struct Case {
    std::string uri, want;
  };
  // "State" matches despite its capital, while "codes" is a longer name and keeps its value.
  const std::vector<Case> cases = {
      {"/proxy/oauth/box/accesstoken?code=c1&state=s1", "/proxy/oauth/box/accesstoken?code=\u2026&state=\u2026"},
      {"/proxy/oauth/box/accesstoken?State=s1&secret=x&codes=1",
       "/proxy/oauth/box/accesstoken?State=\u2026&secret=\u2026&codes=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::redact_request_line(c.uri), c.want) << c.uri;
    // The launcher's own log keeps its other values.
    EXPECT_NE(launcher::redact_secret(c.uri), c.want) << c.uri;
  }
}
