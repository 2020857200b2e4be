// The local VM routes through an application server's handler chain, in process.
#include "launcher/appserver/vm_routes.h"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/json.h"
#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "launch_test_support.h"
#include "launcher/appserver/application_server.h"
#include "net/http/memory_writer.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/store.h"
#include "vmserver/server.h"

namespace {

using launch_test::TempDir;

// Gives every server of this process its own id, because the in-memory databases are named by it
// and two servers with one id would share their users. Process 1234 gets 123401, 123402 and so on,
// and the process after it starts 100 higher.
std::uint32_t next_id() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 100 + counter++;
}

// The folder stays with the caller, so `dir` has to be declared before the server and thus outlive
// it.
std::unique_ptr<launcher::appServer> make_server(const TempDir& dir, bool webview) {
  launcher::appServerSetup setup;
  setup.id = next_id();
  setup.webview = webview;
  setup.cache_dir = dir.str();
  setup.configuration = std::make_shared<launcher::LaunchConfig>();
  setup.content_security_policy = "default-src 'self'";
  return std::make_unique<launcher::appServer>(std::move(setup));
}

// Goes through serve_http on the calling thread, so routing is tested along with the route, and
// the reply is complete when this returns.
http::Reply request(launcher::appServer& s, const std::string& method, const std::string& path,
                                  std::string body = {}) {
  http::MemoryWriter w;
  http::Request r;
  r.method = method;
  r.path = path;
  r.body = std::move(body);
  s.serve_http(r, w);
  return w.take_reply();
}

// The values are pasted into the JSON without escaping, so they must hold no quotes or
// backslashes.
std::string setup_body(const std::string& user, const std::string& host) {
  // Making an RSA key is slow, so one is made at the first use and shared by all bodies.
  static const std::string key = [] {
    auto k = crypto::gen_key_rsa().value();
    return base::base64_encode(crypto::pub_key_to_der(k.public_key()).value());
  }();
  return "{\"userID\":\"" + user + "\",\"publicKeyDER\":\"" + key + "\",\"varnicHost\":\"" + host + "\"}";
}

// A reply without the key fails the test but gives an empty string, so the caller goes on without
// touching a missing value.
std::string key_of(const http::Reply& r) {
  auto v = base::json::parse(r.body);
  EXPECT_TRUE(v && v->find("publicKeyDER")) << r.body;
  return v && v->find("publicKeyDER") ? v->find("publicKeyDER")->as_string() : std::string();
}

TEST(VMRoutes, BeforeSetUpAndRefusedBodies) {
  TempDir dir;
  auto s = make_server(dir, false);
  for (const auto& [method, path] : {std::pair{"POST", "/proxy/vm/refresh"}, std::pair{"GET", "/proxy/vm/ws"}}) {
    auto r = request(*s, method, path);
    EXPECT_EQ(r.status, 424) << path;
    EXPECT_EQ(r.body, "no local VM server available\n") << path;
  }
  struct Case {
    std::string body;
    int status;
    std::string text;  // found in the body
  };
  // The bodies fail at three different steps: JSON that is cut off, a key that is not base64, and
  // a sound body whose host is blank.
  const Case cases[] = {
      {"{", 400, "\"error\":\"bad request body: {:"},
      {"{\"userID\":\"o\",\"publicKeyDER\":\"%%\",\"varnicHost\":\"h\"}", 400, "\"error\":\"bad request body: "},
      {setup_body("o", ""), 400, "varnicHost field is blank"},
  };
  for (const auto& c : cases) {
    auto r = request(*s, "POST", "/proxy/vm/setup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    // A refused body must leave no server behind, or the routes that answer 424 until then would
    // start to work.
    EXPECT_FALSE(s->vm_server());
  }
}

TEST(VMRoutes, SetUpOnceRecordEveryOwnerAndRefresh) {
  TempDir dir;
  auto s = make_server(dir, true);
  auto first = request(*s, "POST", "/proxy/vm/setup", setup_body("owner-1", "127.0.0.1:9"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.get("Content-Type"), "application/json; charset=utf-8");
  // The length counts the newline at the end of the body too.
  EXPECT_EQ(first.header.get("Content-Length"), std::to_string(first.body.size()));
  ASSERT_TRUE(first.body.ends_with("}\n"));
  const std::string key = key_of(first);
  // The key has to survive the way a client reads it: base64, then DER, then an RSA public key.
  auto der = base::base64_decode(key);
  ASSERT_TRUE(der);
  auto pub = crypto::public_key_from_der(*der);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->kind(), crypto::KeyKind::rsa);

  // Another user and another host: the same server, key and host; the user is recorded.
  auto second = request(*s, "POST", "/proxy/vm/setup", setup_body("user-2", ""));
  // The blank host is accepted here, though a first set-up refuses it, because the server already
  // exists and keeps the host it has.
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(key_of(second), key);
  EXPECT_EQ(s->vn_host(), "127.0.0.1:9");

  // The databases are the process's shared in-memory ones named by the application's id.
  auto again = storage::Store::make_store_for_connect(storage::persist_memory_dsn(s->id()),
                                                      storage::temp_memory_dsn(s->id()), nullptr);
  // A second store opened under the same names sees the server's users. If the names differed, it
  // would be empty and the look-ups below would fail.
  ASSERT_TRUE(again) << again.error().text();
  for (const char* id : {"owner-1", "user-2"}) {
    auto user = (*again)->get_user_by_id(id);
    ASSERT_TRUE(user) << id;
    // Both users get the same role and permissions, whether they came with the first set-up or a
    // later one.
    EXPECT_EQ(user->role, vmcontrol::RoleManager);
    EXPECT_EQ(user->permissions, vmcontrol::Permission{0x11E});
  }

  // The drive is put straight into the manager, and `extra` keeps hold of it so that it can be
  // examined after the refresh.
  auto drives = s->vm_server()->get_drive_manager();
  storage::Drive box;
  box.id = "box-1";
  box.disk_num = -1;
  box.mount_path = "box-1";
  box.device_name = "box-1";
  box.drive_type = "box";
  auto extra = std::make_shared<storage::SharedDrive>(std::move(box));
  ASSERT_TRUE(drives->add_drive(extra));
  auto refreshed = request(*s, "POST", "/proxy/vm/refresh");
  EXPECT_EQ(refreshed.status, 204);
  EXPECT_TRUE(refreshed.body.empty());
  auto all = drives->get_drives();
  ASSERT_TRUE(all);
  // The added box is not in the list after the refresh, which holds the one native drive.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "My Computer");
  // A storage-account drive without its account gets no operator, never the native one.
  EXPECT_FALSE(extra->get_file_operator());

  // Stopping the application closes its local VM: a later hand-off is refused.
  ASSERT_TRUE(s->stop());
  // The server object is still there after the stop, so what counts is its refusal and not a null
  // pointer.
  EXPECT_FALSE(s->vm_server()->handoff_conn(nullptr, nullptr));
}

}  // namespace
