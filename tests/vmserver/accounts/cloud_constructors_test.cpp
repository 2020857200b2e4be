// The four constructors take their API roots from the provider settings file and send the
// token's access token as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cloud/fake_api.h"
#include "vmserver/accounts/box_client.h"
#include "vmserver/accounts/dropbox_client.h"
#include "vmserver/accounts/google_client.h"
#include "vmserver/accounts/onedrive_client.h"
#include "vmserver/oauth/settings.h"

namespace {

using cloud_test::FakeApi;

TEST(CloudConstructors, UseTheSettingsRootsAndTheAccessToken) {
  FakeApi box("fake_box.py", false), dbx("fake_dropbox.py", false), gd("fake_gdrive.py", false),
      graph("fake_graph.py", false);
  ASSERT_TRUE(box.ok() && dbx.ok() && gd.ok() && graph.ok());
  dbx.accept_token("access-1");
  gd.accept_token("access-1");
  test_support::TempDir dir;
  // Splices the fakes' origins into the settings. The roots differ in shape: box gets a bare
  // origin, while the others end in a version path and a slash.
  std::string settings = R"({"box": {"apiRoots": {"api": ")" + box.origin() + R"("}},
      "dropbox": {"apiRoots": {"api": ")" + dbx.origin() + R"(/2/", "content": ")" + dbx.origin() + R"(/2/"}},
      "googledrive": {"apiRoots": {"api": ")" + gd.origin() + R"(/drive/v3/"}},
      "onedrive": {"apiRoots": {"graph": ")" + graph.origin() + R"(/v1.0/"}}})";
  dir.write(vmserver::oauth::kSettingsFile, settings);
  ASSERT_EQ(::chmod((dir.path() / vmserver::oauth::kSettingsFile).c_str(), 0600), 0);
  // Loading has to come before the case table below, since the constructors are given just the
  // token and must find their roots in the settings already loaded.
  ASSERT_TRUE(vmserver::oauth::load_provider_settings(dir.path()));

  // The refresh token differs from the access token, so sending the wrong one would show in the
  // header check.
  const vmserver::oauth::Token token{"access-1", "bearer", "refresh-1", {}};
  struct Case {
    std::shared_ptr<vmserver::accounts::OAuthClient> client;
    FakeApi* fake;
    std::string account_id;
  } cases[] = {
      {vmserver::accounts::new_box_client(token), &box, "11"},
      {vmserver::accounts::new_drop_box_client(token), &dbx, "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc"},
      {vmserver::accounts::new_google_client(token), &gd, "ada@example.invalid"},
      {vmserver::accounts::new_one_drive_client(token), &graph, "user-1"},
  };
  for (auto& c : cases) {
    ASSERT_NE(c.client, nullptr) << c.account_id;
    auto d = c.client->get_account_details();
    ASSERT_TRUE(d) << c.account_id << ": " << d.error().text();
    EXPECT_EQ(d->account_id, c.account_id);
    auto reqs = c.fake->requests();
    // One recorded request shows that the call reached this provider's own fake and needed no
    // second step.
    ASSERT_EQ(reqs.size(), 1u) << c.account_id;
    std::string auth = cloud_test::header(reqs[0], "Authorization");
    // A record may carry the value in its own "authorization" field instead of among the headers,
    // so that field is the fallback.
    if (auth.empty()) auth = cloud_test::str(reqs[0], "authorization");
    EXPECT_EQ(auth, "Bearer access-1") << c.account_id;
  }
  // The "none" directory is not created here, and loading from it still succeeds: absent settings
  // are no error. It runs last, after the clients have been used.
  ASSERT_TRUE(vmserver::oauth::load_provider_settings(dir.path() / "none"));
}

}  // namespace
