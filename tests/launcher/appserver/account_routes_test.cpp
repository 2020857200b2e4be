// The storage-account and drive routes in process, over the real account registry, the real
// drive manager over the real store (in-memory databases) and a scripted account client; the
// running program, the providers' fakes and a real SSH server are tests/app/accounts_e2e_test.py's.
#include "launcher/appserver/account_routes.h"
#include "launcher/appserver/drive_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "net/http/memory_writer.h"
#include "storage/drives/mount_manager.h"
#include "storage/files/file.h"
#include "storage/store/store.h"
#include "vmserver/accounts/user_manager.h"
#include "vmserver/fileops/remote_file_operator.h"
#include "vmserver/oauth/oauth.h"

namespace {

using launcher::appServer;

// An account client that offers one drive "Home", or fails to list.
class ScriptedClient final : public vmserver::accounts::OAuthClient {
 public:
  // With fail_listing set, list_drives returns an error, which stands for an account whose
  // provider cannot be reached.
  explicit ScriptedClient(bool fail_listing = false) : fail_listing_(fail_listing) {}
  // Only list_drives has a scripted answer with content. The other calls give a null stream, empty
  // details or an error, so a route that came to depend on one of them would show up here.
  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string&) override { return nullptr; }
  base::Result<vmserver::accounts::UserDetails> get_account_details() override { return vmserver::accounts::UserDetails{}; }
  base::Result<storage::files::File> get_file_metadata(const std::string&) override { return base::fail("no"); }
  base::Result<std::vector<storage::files::File>> list_directory(const std::string&) override {
    return base::fail("no");
  }
  // The drive id is empty and the mounted mark false, as for a drive nobody has mounted yet; the
  // route fills both in when it finds a match. The provider is "dropbox" whatever the account's
  // own provider is.
  base::Result<std::vector<vmserver::accounts::DriveResponse>> list_drives(const std::string& user_id) override {
    if (fail_listing_) return base::fail("listing refused");
    return std::vector<vmserver::accounts::DriveResponse>{{"Home", "", user_id, "dropbox", false, true}};
  }
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string&) override { return nullptr; }

 private:
  bool fail_listing_;
};

// The id joins account and provider, so "A" with "dropbox" becomes "A-dropbox". Request bodies
// send that id as user_id, and it ends the ids of mounted drives. Each call makes a fresh client,
// which lets a test compare client pointers to tell accounts apart.
vmserver::accounts::User account(std::string account_id, std::string provider, bool fail_listing = false) {
  vmserver::accounts::User u;
  u.account_id = std::move(account_id);
  u.name = "Ada";
  u.provider = std::move(provider);
  u.id = u.account_id + "-" + u.provider;
  u.client = std::make_shared<ScriptedClient>(fail_listing);
  return u;
}

struct Reply {
  int status = 0;
  std::string body;
};

// Runs a handler directly, without a socket, and returns what it wrote. The host goes into both
// the header and the request's own field, so a handler may read either one.
Reply call(const std::function<void(http::Request&, http::ResponseWriter&)>& handler, std::string method,
           std::string target, std::string body = "", std::string host = "127.0.0.1:8080") {
  http::Request r;
  r.method = std::move(method);
  EXPECT_TRUE(http::Request::parse_target(target, r));
  r.body = std::move(body);
  r.header.set("Host", host);
  r.host = host;
  http::MemoryWriter w;
  handler(r, w);
  return {w.reply().status, w.reply().body};
}

// Each test gets its own store, drive manager and server with an empty account registry. The
// handlers receive the server and the drive manager as separate arguments, so a test can leave the
// manager out.
class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts up across the tests of one process, so each set-up names its own in-memory databases
    // and no drive is carried over from an earlier test.
    static std::atomic<std::uint32_t> number{7000};
    const auto n = number++;
    auto s = storage::Store::make_store_for_connect(storage::persist_memory_dsn(n), storage::temp_memory_dsn(n),
                                                    nullptr);
    // A fatal failure in SetUp makes gtest skip the test body, so the drive manager is never used
    // half built.
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    vmcontrol::UserInfo owner;
    owner.id = "owner";
    // The host paths lie under /nonexistent, so the tests do not depend on real drive folders of
    // the machine.
    drives_ = storage::new_drive_manager(store_, storage::new_mount_manager({}, nullptr), store_, owner,
                                         storage::HostPaths{"/nonexistent/drives", "/nonexistent/dev", "", ""});
  }

  // Each route as the route table binds it, with or without the local VM server's drives.
  Reply mount(const std::string& body, bool with_vm = true) {
    return call([&](auto& r, auto& w) { launcher::handle_mount(server_, with_vm ? drives_.get() : nullptr, r, w); },
                "POST", "/proxy/drive", body);
  }
  Reply list_drives(bool with_vm = true) {
    return call([&](auto& r, auto& w) { launcher::handle_list_drives(server_, with_vm ? drives_.get() : nullptr, r, w); },
                "GET", "/proxy/drives");
  }
  Reply mounted() {
    return call([&](auto& r, auto& w) { launcher::handle_list_mounted_drives(drives_.get(), r, w); }, "GET",
                "/proxy/drive/mounted");
  }
  // Takes no server: removing a drive needs only its id, not the account behind it.
  Reply unmount(const std::string& body, bool with_vm = true) {
    return call([&](auto& r, auto& w) { launcher::handle_unmount(with_vm ? drives_.get() : nullptr, r, w); },
                "DELETE", "/proxy/drive", body);
  }

  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<storage::DriveManager> drives_;
  // Built by a lambda called on the spot, because the setup is filled member by member. It is not
  // given the drive manager, so signing out through this server leaves mounted drives in place.
  appServer server_{[] {
    launcher::appServerSetup setup;
    setup.oauth_manager = vmserver::accounts::new_user_manager();
    setup.port = 8080;
    return setup;
  }()};
};

TEST(AccountRouteParts, ProviderOfASignInPath) {
  struct Case {
    const char* path;
    const char* provider;
  };
  // The provider is the segment after "/proxy/oauth/", up to the next slash. Nothing after the
  // prefix, or another prefix, gives an empty string.
  for (const auto& c : std::vector<Case>{{"/proxy/oauth/dropbox", "dropbox"},
                                         {"/proxy/oauth/box/accesstoken", "box"},
                                         {"/proxy/oauth/", ""},
                                         {"/proxy/drives", ""}}) {
    EXPECT_EQ(launcher::get_provider(c.path), c.provider) << c.path;
  }
}

TEST(AccountRouteParts, ProvidersInTheirFixedOrder) {
  auto r = call(launcher::handle_list_storage_providers, "GET", "/proxy/drives/providers");
  EXPECT_EQ(r.status, 200);
  // Compared as one exact string, so order and key names are both fixed. The SFTP entries have an
  // empty oauthURL, as no sign-in page belongs to them.
  EXPECT_EQ(r.body,
            R"({"StorageProviders":[{"name":"Dropbox","id":"dropbox","oauthURL":"/proxy/oauth/dropbox"},)"
            R"({"name":"Google Drive","id":"googledrive","oauthURL":"/proxy/oauth/googledrive"},)"
            R"({"name":"OneDrive","id":"onedrive","oauthURL":"/proxy/oauth/onedrive"},)"
            R"({"name":"SFTP bidirectional","id":"sftpreadwrite","oauthURL":""},)"
            R"({"name":"SFTP inbound","id":"sftpreadonly","oauthURL":""},)"
            R"({"name":"Box","id":"box","oauthURL":"/proxy/oauth/box"}]})");
}

TEST_F(AccountRoutes, AReturnToLocalhostMovesToTheLoopbackAddress) {
  http::Request r;
  r.method = "GET";
  // The encoded plus in "c%2B1" must come through the redirect untouched; written out as a bare
  // "+", it could be read as a space and spoil the code.
  ASSERT_TRUE(http::Request::parse_target("/proxy/oauth/onedrive/accesstoken?code=c%2B1&state=s", r));
  r.header.set("Host", "localhost:8080");
  http::MemoryWriter w;
  launcher::handle_get_access_token(server_, r, w);
  EXPECT_EQ(w.reply().status, 301);
  EXPECT_EQ(w.reply().header.get("Location"), "http://127.0.0.1:8080/proxy/oauth/onedrive/accesstoken?code=c%2B1&state=s");
}

TEST_F(AccountRoutes, AStateThatIsNotThePendingOneAddsNoAccount) {
  // A flow started for Dropbox: its state is no good for Box, nor is any other state.
  (void)vmserver::oauth::get_auth_token_url("dropbox", "8080");
  // Starting the flow above matters only for its side effect, the pending state read here; the URL
  // it returns is dropped.
  const std::string state = vmserver::oauth::cookie_oauth_state();
  // The three targets are the pending state with the wrong provider, the right provider with a
  // stale state, and no state at all. The explicit std::string gives the list one element type,
  // which the loop needs to deduce it.
  for (const std::string& target : {"/proxy/oauth/box/accesstoken?code=x&state=" + state,
                                    std::string("/proxy/oauth/dropbox/accesstoken?code=x&state=stale"),
                                    std::string("/proxy/oauth/dropbox/accesstoken?code=x")}) {
    auto r = call([&](auto& q, auto& w) { launcher::handle_get_access_token(server_, q, w); }, "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "{\"errorCode\":\"unknown\",\"message\":\"CORS Failed\"}\n") << target;
  }
  EXPECT_TRUE(server_.oauth_manager()->get_all_users().empty());
}

TEST_F(AccountRoutes, MountChecksAnswerInTheirOrder) {
  ASSERT_TRUE(server_.oauth_manager()->add_user(account("A", "dropbox")));
  struct Case {
    std::string body;
    bool with_vm;
    int status;
    std::string reply;  // the whole body, or its end after "..."
  };
  // Each row gets past the checks of the rows before it and stops at the next one: body, metadata,
  // account, drive type, VM server. The third row has no VM server and still answers 400, which
  // proves that the account is looked up first. The fourth leaves metadata out, so the lookup runs
  // with an empty user id.
  const std::vector<Case> cases = {
      {"{", true, 400, R"({"code":"","error":"bad request body: {: )"},
      {R"({"name":"Home","metadata":"x"})", true, 400, "...failed to parse metadata\n"},
      {R"({"name":"Home","metadata":{"user_id":"nope"}})", false, 400,
       "client for the user id :nope , does not existfailed to get user\n"},
      {R"({"name":"Home"})", true, 400, "client for the user id : , does not existfailed to get user\n"},
      {R"({"name":"Home","driveType":"native","metadata":{"user_id":"A-dropbox"}})", true, 400,
       "driveType does not match the account's provider\n"},
      {R"({"name":"Home","metadata":{"user_id":"A-dropbox"}})", false, 424, "no local VM server available\n"},
  };
  for (const auto& c : cases) {
    auto r = mount(c.body, c.with_vm);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The three dots are cut off and the rest is matched at the end of the body. Other replies are
    // matched at the start, so the JSON decoder's own wording after the prefix stays open.
    if (c.reply.starts_with("...")) {
      EXPECT_TRUE(r.body.ends_with(c.reply.substr(3))) << r.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
    }
  }
  // None of the refused requests may leave a drive behind.
  auto stored = drives_->get_drives();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(AccountRoutes, AMountedDriveIsMarkedListedAndRemovedWithItsAccount) {
  ASSERT_TRUE(server_.oauth_manager()->add_user(account("A", "dropbox")));
  ASSERT_TRUE(server_.oauth_manager()->add_user(account("B", "box", /*fail_listing=*/true)));
  // The missing VM server is answered even though accounts with drives are signed in.
  EXPECT_EQ(list_drives(false).status, 424);
  // Account B refuses to list, yet the request succeeds with A's row alone.
  EXPECT_EQ(list_drives().body, R"([{"name":"Home","drive_id":"","user_id":"A-dropbox","provider":"dropbox",)"
                                R"("mounted":false,"mainDrive":true}])");

  // The drive id is made of the name and the user id: "Home" and "A-dropbox" give
  // "Home-A-dropbox". The reply has mainDrive false although the listing says true, so it does not
  // echo the listed row.
  auto first = mount(R"({"name":"Home","metadata":{"user_id":"A-dropbox"}})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"name":"Home","drive_id":"Home-A-dropbox","user_id":"A-dropbox","provider":"dropbox",)"
                        R"("mounted":true,"mainDrive":false})");
  // The drive manager's drive carries the account with its live client for the file operators.
  auto cached = drives_->get_drive_by_id("Home-A-dropbox");
  ASSERT_TRUE(cached);
  auto live = (*cached)->record().metadata.attached<vmserver::accounts::User>();
  ASSERT_NE(live, nullptr);
  // Compares pointers, so the drive must share the registry's client and not hold one of its own.
  EXPECT_EQ(live->client, server_.oauth_manager()->get_user("A-dropbox")->client);
  // The driveType matches the provider and passes that check; the mount is refused because the
  // same drive is already there. Only the start of the reply is compared, leaving the message
  // free.
  auto again = mount(R"({"name":"Home","driveType":"dropbox","metadata":{"user_id":"A-dropbox"}})");
  EXPECT_EQ(again.status, 500);
  EXPECT_TRUE(again.body.starts_with(R"({"errorCode":"unknown","message":)")) << again.body;

  // The failing account adds no rows; the other's row is marked.
  EXPECT_EQ(list_drives().body, R"([{"name":"Home","drive_id":"Home-A-dropbox","user_id":"A-dropbox",)"
                                R"("provider":"dropbox","mounted":true,"mainDrive":true}])");
  // Parsed instead of compared as text, because only some of the fields are pinned.
  auto listed = base::json::parse(mounted().body);
  ASSERT_TRUE(listed) << mounted().body;
  ASSERT_EQ(listed->as_array().size(), 1u);
  const auto& drive = listed->as_array()[0].as_object();
  EXPECT_EQ(drive.at("id").as_string(), "Home-A-dropbox");
  EXPECT_EQ(drive.at("mountPath").as_string(), "Home-A-dropbox");
  EXPECT_EQ(drive.at("device").as_string(), "Home-A-dropbox");
  EXPECT_EQ(*drive.at("diskNum").as_int64(), -1);
  EXPECT_EQ(drive.at("type").as_string(), "dropbox");
  // The six are the fields of the account listing: id, account_id, name, email, country and
  // provider. The count would catch a further member of the account slipping into the JSON.
  EXPECT_EQ(drive.at("metadata").as_object().size(), 6u);
  EXPECT_EQ(drive.at("metadata").as_object().at("id").as_string(), "A-dropbox");

  // Removing an unknown id counts as success, so repeating a request does no harm; a missing VM
  // server is still an error.
  EXPECT_EQ(unmount(R"({"id":"nope"})").status, 200);
  EXPECT_EQ(unmount(R"({"id":"nope"})", false).status, 424);

  auto out = call([&](auto& r, auto& w) { launcher::handle_logout(server_, r, w); }, "DELETE", "/proxy/oauth",
                  R"({"id":"A-dropbox"})");
  // No local VM server in this table: the drive stays for the manager to drop below.
  EXPECT_EQ(out.status, 200);
  http::MemoryWriter w;
  // Works by user id alone, since the logout above has already taken the account out of the
  // registry.
  EXPECT_TRUE(launcher::remove_account_drives(drives_.get(), "A-dropbox", w));
  auto stored = drives_->get_drives();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
  // Two accounts were added and A signed out, so only B is left.
  EXPECT_EQ(server_.oauth_manager()->get_all_users().size(), 1u);
}

TEST_F(AccountRoutes, SignOutBodiesAndAccountListing) {
  auto list = [&] {
    return call([&](auto& r, auto& w) { launcher::handle_get_logged_in_accounts(server_, r, w); }, "GET",
                "/proxy/oauth");
  };
  // An empty registry must give an empty array, not null.
  EXPECT_EQ(list().body, "[]");
  ASSERT_TRUE(server_.oauth_manager()->add_user(account("A", "dropbox")));
  // The account's client has no place in the listing; only its descriptive fields are written.
  EXPECT_EQ(list().body, R"([{"id":"A-dropbox","account_id":"A","name":"Ada","email":"","country":"",)"
                         R"("provider":"dropbox"}])");
  auto bad = call([&](auto& r, auto& w) { launcher::handle_logout(server_, r, w); }, "DELETE", "/proxy/oauth", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(call([&](auto& r, auto& w) { launcher::handle_logout(server_, r, w); }, "DELETE", "/proxy/oauth",
                 R"({"id":"A-dropbox"})").status,
            200);
  EXPECT_EQ(list().body, "[]");
}

// A display name holding "/" (an SFTP folder, a shared drive) mounts under a slash-free id and
// mount path, so the account's operator asks the account for the drive's own paths, never for a
// part of the name.
TEST_F(AccountRoutes, ANameWithASlashMountsAndReachesTheAccountsOwnPaths) {
  ASSERT_TRUE(server_.oauth_manager()->add_user(account("A", "dropbox")));
  // A slash becomes %2F and a percent sign %25, so "50%/x" turns into "50%25%2Fx". Encoding the
  // percent sign as well keeps a name that already contains "%2F" apart from one with a real
  // slash.
  const struct {
    std::string name;
    std::string id;
  } cases[] = {{"a/b", "a%2Fb-A-dropbox"}, {"/lead", "%2Flead-A-dropbox"}, {"50%/x", "50%25%2Fx-A-dropbox"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name goes into the JSON as it is, which works because none of the cases holds a quote or
    // a backslash.
    auto r = mount(R"({"name":")" + c.name + R"(","metadata":{"user_id":"A-dropbox"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("name":")" + c.name + R"(","drive_id":")" + c.id + R"(")"), std::string::npos) << r.body;
    auto drive = drives_->get_drive_by_id(c.id);
    ASSERT_TRUE(drive) << drive.error().text();
    const storage::Drive& record = (*drive)->record();
    // The display name keeps its slash; only the id and the mount path are encoded.
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.mount_path, c.id);
    for (const std::string path : {"", "x", "x/y"}) {
      // For "a/b" the full path of "x/y" begins with "a%2Fb-A-dropbox", and cleaning it must give
      // back "x/y". With a bare slash in the mount path, part of the name could pass for a folder.
      EXPECT_EQ(vmserver::fileops::clean_remote_drive_path(record.get_full_path(path)), path);
    }
  }
}

}  // namespace
