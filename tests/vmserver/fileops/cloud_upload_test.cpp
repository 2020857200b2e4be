// A cloud account's tree uploaded into the platform keeps its shape: the real account clients
// against the provider fakes, the real platform client against the fake platform.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "apiclient/test_support.h"
#include "cloud/fake_api.h"
#include "cloud/box/api_conn.h"
#include "cloud/dropbox/client.h"
#include "cloud/gdrive/client.h"
#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "vmcontrol/memory_connection.h"
#include "pattern.h"
#include "storage/files/transfer_peer.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmserver/accounts/box_client.h"
#include "vmserver/accounts/dropbox_client.h"
#include "vmserver/accounts/google_client.h"
#include "vmserver/accounts/onedrive_client.h"
#include "vmserver/accounts/user.h"
#include "vmserver/fileops/remote_file_operator.h"

namespace {

using apiclient_test::FakePlatform;
using cloud_test::FakeApi;
using storage::files::TransferStats;
using vmcontrol::testing::MemoryConnection;

// The tree below the platform directory: "a/" for a folder, "a/b" for a file (its tag removed).
void collect(FakePlatform& platform, const std::string& dir, const std::string& prefix, std::set<std::string>& out) {
  // Asks the fake platform for one directory by id and adds what it holds to the set, calling
  // itself for each folder. A directory without an entries object adds nothing, so a missing
  // upload shows up as an empty shape.
  auto d = platform.control("GET", "/directories/" + dir);
  const auto* entries = d.find("entries");
  if (entries == nullptr || !entries->is_object()) return;
  for (const auto& [name, e] : entries->as_object()) {
    if (e.find("type")->as_string() == "Directory") {
      out.insert(prefix + name + "/");
      // The lookup goes by the folder's id, while the path in the set is built from names.
      collect(platform, e.find("id")->as_string(), prefix + name + "/", out);
      continue;
    }
    // A stored file name ends in "%" and eight characters: "a.txt%AbCd_123" gives "a.txt". The
    // first group is greedy, so a "%" earlier in the name stays part of it. A file without such a
    // tag fails the test and is left out of the set.
    auto m = test_support::regex_groups(name, "^(.*)%[A-Za-z0-9_-]{8}$", true);
    EXPECT_TRUE(m) << name;
    if (m) out.insert(prefix + (*m)[1]);
  }
}

// One row of the test's table. The client is built on a fake that the loop creates, so that fake
// has to outlive it.
struct Provider {
  const char* script;
  const char* drive_type;
  std::function<std::shared_ptr<vmserver::accounts::OAuthClient>(FakeApi&)> client;
  std::set<std::string> shape;  // "a/" for a folder, "a/b" for a file, below the upload target
};

TEST(CloudUpload, EachProvidersTreeKeepsItsShape) {
  FakePlatform platform;
  ASSERT_TRUE(platform.ok());
  auto platform_client = vmcontrol::testing::loopback_platform_client(platform.port());
  ASSERT_TRUE(platform_client);
  auto user = MemoryConnection::user_with(vmcontrol::PermAll);
  // Set before any upload, so that the user and the owner the fake platform records agree.
  user->id = "user-1";  // the fake platform's owner of every new file
  user->public_key_der = *crypto::pub_key_to_der(crypto::gen_key_rsa()->public_key());

  // Each shape begins with the account's root folder, because the upload creates that folder below
  // the target as well. Empty files are listed too: they must arrive although they have no
  // content.
  const Provider providers[] = {
      {"fake_box.py", "box",
       [](FakeApi& f) -> std::shared_ptr<vmserver::accounts::OAuthClient> {
         auto conn = box::new_api_conn_with_access_token("tok", {f.origin(), f.origin(), f.origin()});
         conn->set_http_client(f.client());
         // Waits requested by the connection return at once, so they do not slow the test.
         conn->sleeper = [](std::chrono::seconds) {};
         return std::make_shared<vmserver::accounts::BoxClient>(conn);
       },
       {"Home/", "Home/Docs/", "Home/Docs/inner.txt", "Home/a.txt", "Home/b.bin", "Home/empty.txt"}},
      {"fake_dropbox.py", "dropbox",
       [](FakeApi& f) -> std::shared_ptr<vmserver::accounts::OAuthClient> {
         // Both service addresses point at the one fake.
         return std::make_shared<vmserver::accounts::DropboxClient>(std::make_shared<dropbox::Client>(
             f.client(), dropbox::Settings{f.origin() + "/2/", f.origin() + "/2/"}, "tok"));
       },
       {"Home/", "Home/a/", "Home/a/b/", "Home/a/b/c", "Home/c", "Home/empty.txt", "Home/pages/", "Home/pages/1",
        "Home/pages/2", "Home/pages/3", "Home/pages/4", "Home/pages/5", "Home/\u00e9/", "Home/\u00e9/\u2603/",
        "Home/\u00e9/\u2603/\U0001F600.txt"}},
      {"fake_gdrive.py", "googledrive",
       [](FakeApi& f) -> std::shared_ptr<vmserver::accounts::OAuthClient> {
         return std::make_shared<vmserver::accounts::GoogleClient>(
             std::make_shared<gdrive::Client>(f.client(), gdrive::Settings{f.origin() + "/drive/v3/"}, "tok"));
       },
       // The Google Doc and the form come as their exports.
       {"My Drive/", "My Drive/Docs/", "My Drive/Docs/inner.txt", "My Drive/Plan.docx", "My Drive/Survey",
        "My Drive/empty.bin", "My Drive/na\u00efve \u2603.txt"}},
      {"fake_graph.py", "onedrive",
       [](FakeApi& f) -> std::shared_ptr<vmserver::accounts::OAuthClient> {
         auto c = vmserver::accounts::OneDriveClient::create(f.client(), f.origin() + "/v1.0/", "tok");
         EXPECT_TRUE(c);
         return c ? *c : nullptr;
       },
       {"Home/", "Home/Documents/", "Home/Documents/pixel.png", "Home/hello.txt", "Home/odd name's.txt"}},
  };
  // Every provider gets a fresh fake, but the platform is shared by all of them, so each uploads
  // into a directory of its own, such as "cloud-box".
  for (const auto& p : providers) {
    FakeApi fake(p.script);
    ASSERT_TRUE(fake.ok()) << p.script;
    auto account = std::make_shared<vmserver::accounts::User>();
    account->client = p.client(fake);
    // Picks the operator by drive type. The last branch takes whatever is not named before it, so
    // a new provider row needs its own branch here.
    auto op = [&]() -> std::shared_ptr<storage::files::FileOperator> {
      auto metadata = vmserver::fileops::account_metadata(account);
      const std::string type = p.drive_type;
      auto r = type == "box"           ? vmserver::fileops::new_box_operator(metadata)
               : type == "dropbox"     ? vmserver::fileops::new_drop_box_operator(metadata)
               : type == "googledrive" ? vmserver::fileops::new_google_drive_operator(metadata)
                                       : vmserver::fileops::new_one_drive_operator(metadata);
      EXPECT_TRUE(r) << p.drive_type;
      return r ? *r : nullptr;
    }();
    ASSERT_TRUE(op);

    auto conn = MemoryConnection::create(user, platform_client);
    base::Channel<TransferStats> progress;
    // Takes the progress reports as they come, so that an upload waiting for a reader of the
    // channel can go on. The loop ends when recv() finds the channel closed.
    std::thread relay([&] {
      while (progress.recv()) {
      }
    });
    const std::string target = std::string("cloud-") + p.drive_type;
    auto done = op->upload(test_support::transfer_peer(conn, 3), "Home-x", "", "", target, "sess-1", progress, {});
    // The channel is closed and the thread joined before the result is asserted. An ASSERT returns
    // from the test, and destroying a thread that is still joinable would end the whole program.
    progress.close();
    relay.join();
    ASSERT_TRUE(done) << p.drive_type << ": " << done.error().text();
    std::set<std::string> shape;
    collect(platform, target, "", shape);
    // Only for the failure message, which then shows everything that did arrive.
    std::string listed;
    for (const auto& s : shape) listed += " " + s;
    EXPECT_EQ(shape, p.shape) << p.drive_type << ":" << listed;
  }
}

}  // namespace
