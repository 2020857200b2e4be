// The SFTP account clients against a real OpenSSH server (tests/tools/test-sshd).
#include "vmserver/accounts/sftp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/ssh/session.h"
#include "drain.h"
#include "sshd.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "support.h"

namespace {

using test_support::drain;
using test_support::read_file;

struct Sshd : test_support::TestSshd {
  Sshd() : TestSshd({"a.txt=hello sftp", ".hidden=h"}) {}
};

class SftpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (!sshd_->ok()) GTEST_SKIP() << "no test sshd here (needs root and a private mount namespace)";
  }
  // A client over a fresh connection; `rw` picks the read-write one.
  static std::shared_ptr<vmserver::accounts::OAuthClient> client(bool rw, const std::string& root = "/elsewhere") {
    auto session = ssh::Session::connect(sshd_->options());
    EXPECT_TRUE(session) << session.error().text();
    if (!session) return nullptr;
    auto made = rw ? vmserver::accounts::new_sftp_rw_client(*session, root) : vmserver::accounts::new_sftp_ro_client(*session, root);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }
  static Sshd* sshd_;
};
Sshd* SftpClientTest::sshd_ = nullptr;

TEST_F(SftpClientTest, DetailsAndDrivesNameTheUserAndTheProvider) {
  for (bool rw : {false, true}) {
    auto c = client(rw);
    ASSERT_TRUE(c);
    const std::string provider = rw ? "sftpreadwrite" : "sftpreadonly";
    auto d = c->get_account_details();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->account_id, "varnictest");
    EXPECT_EQ(d->name, "varnictest");
    EXPECT_EQ(d->email, "");
    EXPECT_EQ(d->country, "");
    EXPECT_EQ(d->provider, provider);
    auto drives = c->list_drives("varnictest@127.0.0.1:22");
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->size(), 1u);
    EXPECT_EQ((*drives)[0].name, "SFTP");
    EXPECT_EQ((*drives)[0].user_id, "varnictest@127.0.0.1:22");
    EXPECT_EQ((*drives)[0].provider, provider);
    EXPECT_EQ((*drives)[0].drive_id, "");
    EXPECT_FALSE((*drives)[0].mounted);
    EXPECT_TRUE((*drives)[0].main_drive);
  }
}

TEST_F(SftpClientTest, ListsDescribesAndReadsRelativeToTheStartingDirectory) {
  auto c = client(false);
  ASSERT_TRUE(c);
  ::mkdir((sshd_->home() + "/folder").c_str(), 0755);
  ::symlink("folder", (sshd_->home() + "/link").c_str());

  auto listed = c->list_directory("");
  ASSERT_TRUE(listed) << listed.error().text();
  std::map<std::string, storage::files::File> by_id;
  for (auto& f : *listed) by_id[f.id] = f;
  ASSERT_TRUE(by_id.contains("./a.txt") && by_id.contains("./.hidden") && by_id.contains("./folder") &&
              by_id.contains("./link"));
  EXPECT_FALSE(by_id.contains("./.") || by_id.contains("./.."));
  struct stat st {};
  ASSERT_EQ(::stat((sshd_->home() + "/a.txt").c_str(), &st), 0);
  const auto& a = by_id["./a.txt"];
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(a.type, "file");
  EXPECT_EQ(a.size, 10);
  EXPECT_EQ(a.perm, 0600u);
  EXPECT_EQ(a.mod_time, base::Time::from_unix(st.st_mtime));
  EXPECT_FALSE(a.hidden);
  EXPECT_FALSE(by_id["./.hidden"].hidden);
  EXPECT_EQ(by_id["./folder"].type, "directory");

  for (const std::string root : {"", ".", "/"}) {
    auto meta = c->get_file_metadata(root);
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->id, ".");
    EXPECT_EQ(meta->name, "SFTP");
    EXPECT_EQ(meta->type, "directory");
  }
  // The ids a listing gives are paths of the same client.
  auto meta = c->get_file_metadata("./a.txt");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id, "a.txt");
  EXPECT_EQ(meta->name, "a.txt");
  EXPECT_EQ(meta->size, 10);
  EXPECT_EQ(meta->mod_time, base::Time::from_unix(st.st_mtime));
  auto link = c->get_file_metadata("./link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, "file") << "a link to a folder is not followed";
  auto reader = c->read_file("./a.txt");
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(drain(**reader), "hello sftp");
  auto absolute = c->read_file("/a.txt");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(drain(**absolute), "hello sftp");

  EXPECT_FALSE(c->get_file_metadata("nothing-here"));
  EXPECT_FALSE(c->list_directory("nothing-here"));
  EXPECT_FALSE(c->read_file("nothing-here"));
}

TEST_F(SftpClientTest, OnlyTheReadWriteClientCreatesAndItTruncates) {
  auto ro = client(false);
  ASSERT_TRUE(ro);
  auto refused = ro->create_file("made-by-ro.txt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::has_code(refused.error(), "dest-read-only"));
  EXPECT_FALSE(std::filesystem::exists(sshd_->home() + "/made-by-ro.txt"));

  auto rw = client(true);
  ASSERT_TRUE(rw);
  const auto data = test_support::byte_pattern<std::vector<std::uint8_t>>(10 << 20, 5);
  {
    auto w = rw->create_file("big.bin");
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->write(data));
    ASSERT_TRUE((*w)->close());
  }
  auto back = rw->read_file("./big.bin");
  ASSERT_TRUE(back);
  const std::string got = drain(**back);
  test_support::write_file(sshd_->home() + "/../expected.bin", got);
  auto cmp = test_support::run_command("cmp " + test_support::shell_quote(sshd_->home() + "/big.bin") + " " +
                                       test_support::shell_quote(sshd_->home() + "/../expected.bin"));
  EXPECT_EQ(cmp.status, 0) << cmp.output;
  EXPECT_TRUE(got == std::string(data.begin(), data.end()));

  {
    auto w = rw->create_file("./big.bin");
    ASSERT_TRUE(w && (*w)->write(std::vector<std::uint8_t>{'x'}) && (*w)->close());
  }
  EXPECT_EQ(read_file(sshd_->home() + "/big.bin"), "x");
  {
    auto w = rw->create_file("/x");
    ASSERT_TRUE(w && (*w)->write(std::vector<std::uint8_t>{'y'}) && (*w)->close());
  }
  EXPECT_EQ(read_file(sshd_->home() + "/x"), "y") << "an absolute path lands in the starting directory";
  ::unlink((sshd_->home() + "/big.bin").c_str());
  ::unlink((sshd_->home() + "/x").c_str());
}

TEST_F(SftpClientTest, EightThreadsListAndReadThroughOneClient) {
  auto c = client(false);
  ASSERT_TRUE(c);
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    contents.push_back(std::string(100000 + i * 777, static_cast<char>('a' + i)));
    test_support::write_file(sshd_->home() + "/t" + std::to_string(i), contents.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto listed = c->list_directory(".");
        EXPECT_TRUE(listed);
        const int i = (t + round) % 8;
        auto r = c->read_file("./t" + std::to_string(i));
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_TRUE(drain(**r) == contents[static_cast<std::size_t>(i)]) << "file " << i;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(SftpClientServerGone, OperationsFailOnceTheServerIsGone) {
  auto sshd = std::make_unique<Sshd>();
  if (!sshd->ok()) GTEST_SKIP() << "no test sshd here";
  auto session = ssh::Session::connect(sshd->options());
  ASSERT_TRUE(session) << session.error().text();
  auto c = vmserver::accounts::new_sftp_rw_client(*session, ".");
  ASSERT_TRUE(c) << c.error().text();
  sshd.reset();
  EXPECT_FALSE((*c)->list_directory(""));
  EXPECT_FALSE((*c)->get_file_metadata("a.txt"));
  EXPECT_FALSE((*c)->read_file("a.txt"));
  EXPECT_FALSE((*c)->create_file("b.txt"));
  EXPECT_TRUE((*c)->get_account_details());
}

}  // namespace
