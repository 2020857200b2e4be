#include "vmcontrol/platform_client.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "support.h"

namespace vmcontrol {
namespace {

TEST(PlatformClient, MadeFromABareHost) {
  auto slash = new_platform_client("a/b");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text(), "Invalid BaseURL");
  auto empty = new_platform_client("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "varnic: no host specified for client");
  EXPECT_TRUE(new_platform_client("platform.example:8443"));
}

TEST(PlatformClient, LoopbackHostsAloneSpeakPlainHttp) {
  struct Case {
    const char* host;
    bool plain;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.0.0.1:8080", true},   {"127.200.3.4:1", true},
      {"localhost", true},         {"LocalHost:9000", true},   {"[::1]", true},
      {"[::1]:8443", true},        {"127.evil.example", false}, {"127.0.0.1.evil.example", false},
      {"platform.example", false}, {"10.0.0.1:80", false},     {"[::2]:80", false},
      {"localhost.example", false}, {"evil.example@127.0.0.1", false}, {"127.0.0.1@evil.example", false},
      {"127.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    auto opts = platform_client_options(c.host);
    EXPECT_EQ(opts.no_tls, c.plain) << c.host;
    EXPECT_EQ(opts.host, c.host);
    EXPECT_TRUE(opts.base_url.empty());
    EXPECT_FALSE(opts.trusted_certificates_pem);
  }
}

// The adapter over the real client, against the loopback fake platform: the loopback rule
// lets it speak http there, and each operation reaches the platform's route.
TEST(PlatformClient, AdapterTalksToTheLoopbackPlatform) {
  test_support::FakeServer platform("fake_platform.py");
  ASSERT_TRUE(platform.ok());
  auto client = new_platform_client("127.0.0.1:" + std::to_string(platform.port()));
  ASSERT_TRUE(client) << client.error().text();
  apiclient::RequestOpts opts;
  opts.session = "sess-1";

  test_support::TempDir dir;
  dir.write("src.bin", "hello, platform");
  apiclient::NewFileSpec new_file;
  new_file.name = "src.bin";
  new_file.mime_type = "application/octet-stream";
  new_file.size = 15;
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
  down.key = up.key;
  auto got = (*client)->download_file(down);
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(test_support::read_file(dir.file("back.bin")), "hello, platform");

  auto log = test_support::run_command("curl -s " + test_support::shell_quote(platform.url("/_test/requests")));
  ASSERT_EQ(log.status, 0);
  EXPECT_NE(log.output.find("\"path\": \"/files/" + file->id + "\""), std::string::npos) << log.output;
  EXPECT_NE(log.output.find("VN_AUTH=sess-1"), std::string::npos);
}

}  // namespace
}  // namespace vmcontrol
