/*
 * Checks how a platform client is built from a host name and how it behaves against a fake
 * platform server. The first tests look at the host check and the options derived from it; the
 * later ones start the server, make calls through the client, and then read the server's own
 * request log with curl. That log shows what really arrived, which the client's return values
 * alone can't prove.
 */
#include "vmcontrol/requests/platform_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "apiclient/client.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "support.h"

namespace vmcontrol {
namespace {

TEST(PlatformClient, MadeFromABareHost) {
  // A slash would begin a path, and the argument may hold just a host with an optional port.
  auto slash = new_platform_client("a/b");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text(), "Invalid BaseURL");
  auto empty = new_platform_client("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "varnic: no host specified for client");
  EXPECT_TRUE(new_platform_client("platform.example:8443"));
}

// The platform is spoken to over TLS wherever it is, this machine included: the session
// cookie never travels in the clear.
TEST(PlatformClient, EveryHostIsSpokenToOverTls) {
  // The list mixes loopback addresses with and without a port, a name in mixed case, bracketed
  // IPv6, a name that merely starts with 127, and a user part before an @, so that no spelling of
  // a host turns TLS off.
  for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:9000", "[::1]:8443",
                           "127.evil.example", "platform.example", "10.0.0.1:80", "evil.example@127.0.0.1"}) {
    auto opts = platform_client_options(host);
    EXPECT_FALSE(opts.no_tls) << host;
    EXPECT_EQ(opts.host, host);
    EXPECT_TRUE(opts.base_url.empty());
    // No extra roots are set, which leaves the system's own to decide.
    EXPECT_FALSE(opts.trusted_certificates_pem);
  }
}

// A loopback platform over TLS is reached with the system's roots only: a platform whose
// certificate they do not vouch for is refused before any request goes out.
TEST(PlatformClient, ALoopbackPlatformIsReachedOverTls) {
  test_support::TempDir pki;
  // The script fills the folder with a throwaway authority and a server certificate; the server
  // below uses server.pem and server.key, and curl uses ca.pem.
  ASSERT_EQ(test_support::run_command(test_support::shell_quote(test_support::tools_dir() + "/test-ca") + " " +
                                      test_support::shell_quote(pki.str()) + " >/dev/null")
                .status,
            0);
  test_support::FakeServer platform("fake_platform.py", {"--tls-cert", pki.file("server.pem"), "--tls-key",
                                                         pki.file("server.key")});
  ASSERT_TRUE(platform.ok());
  auto client = new_platform_client("127.0.0.1:" + std::to_string(platform.port()));
  ASSERT_TRUE(client) << client.error().text();
  apiclient::RequestOpts opts;
  opts.session = "sess-1";
  auto info = (*client)->get_file_info("file-1", opts);
  ASSERT_FALSE(info);
  // A server that was down would make the call fail too, so the text must show that the
  // certificate was the cause.
  EXPECT_NE(info.error().text().find("certificate"), std::string::npos) << info.error().text();
  // curl is given the test authority, so its success shows that the server was up and speaking TLS
  // all along. The log request itself isn't listed, hence the empty array.
  auto log = test_support::run_command("curl -s --cacert " + test_support::shell_quote(pki.file("ca.pem")) + " " +
                                       test_support::shell_quote("https://127.0.0.1:" + std::to_string(platform.port()) +
                                                                 "/_test/requests"));
  ASSERT_EQ(log.status, 0);
  EXPECT_EQ(log.output, "[]") << "nothing reached the platform";
}

// The adapter over the real client, against the fake platform over plain http: each
// operation reaches the platform's route.
TEST(PlatformClient, AdapterTalksToTheLoopbackPlatform) {
  test_support::FakeServer platform("fake_platform.py");
  ASSERT_TRUE(platform.ok());
  apiclient::Options plain;
  // A full base URL is given here in place of a host, which lets this test use plain http.
  plain.base_url = platform.url("");
  auto api = apiclient::new_client(plain);
  ASSERT_TRUE(api) << api.error().text();
  // The optional only provides the same (*client)-> form as the tests above; ownership of the API
  // client moves into the adapter.
  auto client = std::optional(platform_client_over(std::shared_ptr<apiclient::Client>(std::move(*api))));
  apiclient::RequestOpts opts;
  opts.session = "sess-1";

  test_support::TempDir dir;
  dir.write("src.bin", "hello, platform");
  apiclient::NewFileSpec new_file;
  new_file.name = "src.bin";
  new_file.mime_type = "application/octet-stream";
  // Must match the file written above: "hello, platform" is 15 bytes.
  new_file.size = 15;
  // The file record has to exist before the upload, which takes its details from the returned
  // record.
  auto file = (*client)->create_file(new_file, opts);
  ASSERT_TRUE(file) << file.error().text();

  apiclient::UploadFileOpts up;
  up.request_opts = opts;
  up.file_info = *file;
  up.file_path = dir.file("src.bin");
  up.key = base::Bytes(32, 0x42);
  auto sent = (*client)->upload_file(up);
  ASSERT_TRUE(sent.ok()) << sent.error->text();

  auto info = (*client)->get_file_info(file->id, opts);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, 15);

  apiclient::DownloadFileOpts down;
  down.request_opts = opts;
  down.file_info = *info;
  down.file_id = info->id;
  down.file_path = dir.file("back.bin");
  // The download needs the key the upload used, or the text compared below would not come back.
  down.key = up.key;
  auto got = (*client)->download_file(down);
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(test_support::read_file(dir.file("back.bin")), "hello, platform");

  auto log = test_support::run_command("curl -s " + test_support::shell_quote(platform.url("/_test/requests")));
  ASSERT_EQ(log.status, 0);
  // The id was given out by the server during this test, so finding it in a path ties the log to
  // these calls; the next check shows that the session travelled as a cookie.
  EXPECT_NE(log.output.find("\"path\": \"/files/" + file->id + "\""), std::string::npos) << log.output;
  EXPECT_NE(log.output.find("VN_AUTH=sess-1"), std::string::npos);
}

}  // namespace
}  // namespace vmcontrol
