// The sign-in window's navigation page, loaded in headless Chromium from a real loopback
// server: whatever the address holds, the page goes to that one address and runs nothing else.
#include "launcher/window/mfa_app.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "launch_test_support.h"
#include "net/http/server.h"
#include "net/http/url.h"
#include "shell/headless_desktop.h"

namespace {

// The request target the store saw, from the "WHERE:<hex>" text of the page Chromium ended on.
std::string where_from_dom(const std::string& dom) {
  auto at = dom.find("WHERE:");
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + 6; i + 1 < dom.size() && std::isxdigit(static_cast<unsigned char>(dom[i])) &&
                               std::isxdigit(static_cast<unsigned char>(dom[i + 1]));
       i += 2) {
    out.push_back(static_cast<char>(std::stoi(dom.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// What the request target of the page Chromium ends on, after it loads the navigation page
// for `query` at the store's "/where", decodes to.
std::string navigated_target(const test_support::FakeServer& store, const std::string& query) {
  auto l = http::Listener::listen("127.0.0.1", 0);
  EXPECT_TRUE(l);
  if (!l) return "";
  http::Listener listener = std::move(*l);
  std::thread server([&] { (void)http::Server::serve(listener, launcher::mfa_handler(store.url("/where") + "?" + query)); });
  auto run = test_support::run_command("node " + test_support::shell_quote(test_support::tools_dir() + "/node/navigate.js") +
                                       " http://127.0.0.1:" + std::to_string(listener.port()) + "/any/path " +
                                       test_support::shell_quote(store.url("/where")) + " 2>&1");
  (void)listener.close();
  server.join();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"dialogs\":0"), std::string::npos) << run.output;
  auto decoded = http::percent_decode(where_from_dom(run.output), false);
  return decoded ? *decoded : "";
}

// Chromium itself refuses to navigate to an address that holds both a line break and "<" (its
// guard against dangling markup), so the two kinds of text go in two addresses.
TEST(MfaNavigationPage, ChromiumGoesToTheWholeAddressAndRunsNothingElse) {
  test_support::FakeServer store("fake_update_store.py");
  ASSERT_TRUE(store.ok());
  const std::string breaks = "q='a\"b\\c\nd&e=\xc3\xa9";
  // The URL parser drops the line break; everything else arrives, in one request.
  EXPECT_EQ(navigated_target(store, breaks), "/where?q='a\"b\\cd&e=\xc3\xa9");
  const std::string script = "q='a\"b\\c</script><script>alert(1);window.location='http://127.0.0.1:9/'</script>";
  EXPECT_EQ(navigated_target(store, script), "/where?" + script);
}

TEST(MfaNavigationPage, TheAddressCannotEndTheScriptOrTheString) {
  std::string page = launcher::mfa_navigation_page("https://x/?a='\"\\\n</script>\xe2\x80\xa8");
  EXPECT_EQ(page.find("</script>", page.find("window.location")), page.rfind("</script>"));
  EXPECT_NE(page.find(R"(window.location = "https://x/?a=\x27\x22\x5c\x0a\x3c/script\x3e\u2028";)"),
            std::string::npos)
      << page;
}

TEST(MfaApp, StartupPlacesAndSizesTheWindow) {
  auto d = shell::HeadlessDesktop::create({});
  ASSERT_TRUE(d);
  launcher::new_mfa_app(150, 130, 940, 812).startup(**d);
  EXPECT_EQ((*d)->position(), (shell::Position{150, 130}));
  EXPECT_EQ((*d)->size(), (shell::Size{940, 812}));
}

}  // namespace
