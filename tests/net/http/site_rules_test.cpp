/*
 * Checks two rules for a server on a local port: which Host values name it, and which requests are
 * refused as coming from another site. Each rule has a table of cases, run in a loop against port
 * 8080. The cross-site rows build their requests with with_headers and go through the check twice,
 * once with navigations allowed and once with them refused. A refusal is an optional that holds a
 * value, whose text is printed when an expectation fails.
 */
#include "net/http/site_rules.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace http {
namespace {

TEST(SiteRules, LocalDoorHost) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},      {"localhost:8080", true},         {"LOCALHOST:8080", true},
      {"127.0.0.1:8081", false},     {"127.0.0.1:80800", false},       {"127.0.0.1", false},
      {"localhost", false},          {"evil.example:8080", false},     {"127.0.0.2:8080", false},
      {"127.0.0.1.nip.io:8080", false}, {"[::1]:8080", false},         {"", false},
      {"localhost.:8080", false},    {"x@localhost:8080", false},      {":8080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_door_host(c.host, 8080), c.ok) << c.host;
}

// Builds a request that differs from the others only in its headers. The method is GET even for
// the row about a posted form, so that row is decided by its headers and not by its method.
Request with_headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Request r;
  r.method = "GET";
  r.path = "/connect/info";
  for (const auto& [name, value] : fields) r.header.add(name, value);
  return r;
}

TEST(SiteRules, CrossSiteRequests) {
  struct Case {
    const char* what;
    Request req;
    bool refused;             // with navigations allowed
    // The stricter mode only adds refusals: no row is refused with navigations allowed and
    // accepted with them refused.
    bool refused_navigation;  // with navigations refused
  };
  // A missing Origin is accepted, but an empty one is refused; one that is present must be exactly
  // http, a loopback name and port 8080. Without an Origin, Sec-Fetch-Site decides: same-site is
  // treated like cross-site, because a page on another port of this host counts as same-site. A
  // top-level navigation is the exception, also when its destination is missing, but a frame is
  // not. The posted form shows the order: it navigates to a document, yet its foreign Origin gets
  // it refused in both modes.
  const Case cases[] = {
      {"a program sends neither header", with_headers({}), false, false},
      {"own origin", with_headers({{"Origin", "http://127.0.0.1:8080"}}), false, false},
      {"own origin by name", with_headers({{"Origin", "http://LocalHost:8080"}}), false, false},
      {"same-origin fetch", with_headers({{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-origin"},
                                          {"Sec-Fetch-Mode", "cors"}}), false, false},
      {"foreign origin", with_headers({{"Origin", "http://evil.example"}}), true, true},
      {"opaque origin", with_headers({{"Origin", "null"}}), true, true},
      {"other port", with_headers({{"Origin", "http://127.0.0.1:8081"}}), true, true},
      {"other scheme", with_headers({{"Origin", "https://127.0.0.1:8080"}}), true, true},
      {"origin with a path", with_headers({{"Origin", "http://127.0.0.1:8080/x"}}), true, true},
      {"origin with userinfo", with_headers({{"Origin", "http://evil@127.0.0.1:8080"}}), true, true},
      {"look-alike host", with_headers({{"Origin", "http://127.0.0.1.evil.example:8080"}}), true, true},
      {"empty origin", with_headers({{"Origin", ""}}), true, true},
      {"script tag of another site", with_headers({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                                   {"Sec-Fetch-Dest", "script"}}), true, true},
      {"frame of another site", with_headers({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                              {"Sec-Fetch-Dest", "iframe"}}), true, true},
      {"link followed from another site", with_headers({{"Sec-Fetch-Site", "cross-site"},
                                                        {"Sec-Fetch-Mode", "navigate"},
                                                        {"Sec-Fetch-Dest", "document"}}), false, true},
      {"navigation without a destination", with_headers({{"Sec-Fetch-Site", "Cross-Site"},
                                                         {"Sec-Fetch-Mode", "navigate"}}), false, true},
      {"form posted from another site", with_headers({{"Origin", "http://evil.example"},
                                                      {"Sec-Fetch-Site", "cross-site"},
                                                      {"Sec-Fetch-Mode", "navigate"},
                                                      {"Sec-Fetch-Dest", "document"}}), true, true},
      {"script tag of a page on another port", with_headers({{"Sec-Fetch-Site", "same-site"},
                                                            {"Sec-Fetch-Mode", "no-cors"},
                                                            {"Sec-Fetch-Dest", "script"}}), true, true},
      {"image of a page on another port", with_headers({{"Sec-Fetch-Site", "Same-Site"},
                                                       {"Sec-Fetch-Mode", "no-cors"},
                                                       {"Sec-Fetch-Dest", "image"}}), true, true},
      {"link followed from another port", with_headers({{"Sec-Fetch-Site", "same-site"},
                                                        {"Sec-Fetch-Mode", "navigate"},
                                                        {"Sec-Fetch-Dest", "document"}}), false, true},
      {"address typed by the user", with_headers({{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaving out the third argument selects the mode that lets navigations through.
    auto allowed = cross_site_refusal(c.req, 8080);
    EXPECT_EQ(allowed.has_value(), c.refused) << allowed.value_or("");
    auto strict = cross_site_refusal(c.req, 8080, Navigation::refused);
    EXPECT_EQ(strict.has_value(), c.refused_navigation) << strict.value_or("");
  }
}

}  // namespace
}  // namespace http
