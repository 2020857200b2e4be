// The API description the program serves under "/swagger" and the routes it serves hold
// together: every documented operation is a route of the launcher's table or of the
// application server's, and every route that is not documented is named below with its reason.
#include "launcher/appserver/application_server.h"
#include "launcher/routes/table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "base/json/value.h"
#include "launch_test_support.h"
#include "net/http/memory_writer.h"

namespace {

using Operation = std::pair<std::string, std::string>;  // method, path

std::set<Operation> operations_of(const std::vector<http::RouteEntry>& entries) {
  std::set<Operation> out;
  for (const http::RouteEntry& e : entries) {
    if (e.prefix) continue;  // the file trees and the application's catch-all
    if (e.methods.empty()) out.insert({"*", e.path});  // a route of every method
    for (const std::string& m : e.methods) out.insert({m, e.path});
  }
  return out;
}

std::set<Operation> documented_operations(launcher::LauncherState& state) {
  http::Request r;
  r.method = "GET";
  EXPECT_TRUE(http::Request::parse_target("/swagger/swagger.json", r));
  http::MemoryWriter w;
  launcher::route_table(state, false)(r, w);
  http::Reply reply = w.take_reply();
  EXPECT_EQ(reply.status, 200);
  auto doc = base::json::parse(reply.body);
  EXPECT_TRUE(doc.has_value());
  std::set<Operation> out;
  if (!doc) return out;
  const base::json::Value* paths = doc->find("paths");
  EXPECT_TRUE(paths != nullptr && paths->is_object());
  if (paths == nullptr || !paths->is_object()) return out;
  for (const auto& [path, methods] : paths->as_object()) {
    for (const auto& [method, op] : methods.as_object()) {
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.insert({upper, path});
    }
  }
  return out;
}

TEST(ApiDescription, DocumentsEveryServedOperationButTheNamedOnes) {
  launch_test::TempDir dir;
  auto state = launch_test::new_state(dir);
  std::set<Operation> served = operations_of(launcher::route_entries(*state));
  launcher::appServer app;
  for (const Operation& op : operations_of(launcher::application_router(app).entries())) served.insert(op);
  // The application server's index page is its "/" route; the description does not list it.
  served.erase({"GET", "/"});

  const std::set<Operation> documented = documented_operations(*state);
  ASSERT_EQ(documented.size(), 31u);

  // Served, and left out of the description as it stands.
  const std::set<Operation> undocumented = {
      // The launcher's own: the window's stop notice, its event listener, the MFA sign-in and the
      // platform's name for the page.
      {"POST", "/connect/beforeStop"},
      {"*", "/connect/listen"},
      {"GET", "/connect/mfa"},
      {"POST", "/connect/mfa"},
      {"GET", "/connect/os"},
      // The application server's storage routes, documented under other names or not at all.
      {"GET", "/proxy/drive/mounted"},
      {"POST", "/proxy/drive"},
      {"DELETE", "/proxy/drive"},
      {"GET", "/proxy/oauth"},
      {"DELETE", "/proxy/oauth"},
      {"GET", "/proxy/oauth/box"},
      {"GET", "/proxy/oauth/dropbox"},
      {"GET", "/proxy/oauth/googledrive"},
      {"GET", "/proxy/oauth/onedrive"},
      {"GET", "/proxy/oauth/box/accesstoken"},
      {"GET", "/proxy/oauth/dropbox/accesstoken"},
      {"GET", "/proxy/oauth/googledrive/accesstoken"},
      {"GET", "/proxy/oauth/onedrive/accesstoken"},
      {"POST", "/proxy/sftp"},
      {"POST", "/proxy/sftprw"},
      // The VM channel also upgrades through CONNECT.
      {"CONNECT", "/proxy/vm/ws"},
  };
  // Documented, and served by another form of route: "/proxy/drives/mount" is the drive routes'
  // old name, "/proxy/oauth/" stands for the provider routes.
  const std::set<Operation> documented_elsewhere = {
      {"GET", "/proxy/drives/mount"},
      {"GET", "/proxy/oauth/"},
  };

  for (const Operation& op : documented) {
    if (documented_elsewhere.contains(op)) {
      EXPECT_FALSE(served.contains(op)) << op.first << " " << op.second << " is served: list it as documented";
      continue;
    }
    EXPECT_TRUE(served.contains(op)) << op.first << " " << op.second << " is documented but not served";
  }
  for (const Operation& op : served) {
    if (documented.contains(op)) continue;
    EXPECT_TRUE(undocumented.contains(op)) << op.first << " " << op.second << " is served but not documented";
  }
  for (const Operation& op : undocumented) {
    EXPECT_TRUE(served.contains(op)) << op.first << " " << op.second << " is named but no longer served";
    EXPECT_FALSE(documented.contains(op)) << op.first << " " << op.second << " is documented now: drop its name";
  }
}

}  // namespace
