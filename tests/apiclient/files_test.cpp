// Directories, file records and file keys against tests/tools/fake_platform.py; wrapped keys
// are opened with the openssl command.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client_impl.h"
#include "base/base64.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "apiclient/test_support.h"

namespace apiclient {
namespace {

using apiclient_test::FakePlatform;
using apiclient_test::logged_cookie;
using apiclient_test::read_file;
using apiclient_test::request_lines;
using apiclient_test::run;
using apiclient_test::TempDir;
using apiclient_test::write_file;

// The id under which the suite's public key is registered with the fake. It is also the owner of
// the stored file keys and part of the expected key lookup path.
constexpr const char* kUser = "user-7";

// The key pair, the directory and the fake are shared by the suite, since making them is slow; the
// client is new for each test. That client stores the session "stored" while session() passes
// "s1", so the logged cookie tells which of the two a request used.
class FilesTest : public ::testing::Test {
 protected:
  // The same public key is kept twice: as PEM with the fake, for lookups by user id, and as
  // public_key_, for calls that are given the key. Whatever is wrapped by either way opens with
  // the one private key in dir_.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto key = apiclient_test::make_rsa_key(*dir_, "user");
    public_key_ = new RSAPublicKey(*wrap_rsa_public_key(*crypto::public_key_from_pem(key.public_pem)));
    fake_ = new FakePlatform();
    ASSERT_TRUE(fake_->ok());
    fake_->register_principal("user", kUser, key.public_pem);
  }
  // Deleted in the reverse of the order of creation, the fake first.
  static void TearDownTestSuite() {
    delete fake_;
    delete public_key_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->ok());
    // Drops what an earlier test left in the shared log, so that counts and indexes start at this
    // test's first request.
    fake_->reset_log();
    Options o;
    o.base_url = fake_->base_url();
    auto c = clientImpl::create(o);
    ASSERT_TRUE(c);
    client_ = std::move(*c);
    SessionInfo stored;
    stored.id = "stored";
    client_->set_session(stored);
  }
  static RequestOpts session() {
    RequestOpts o;
    o.session = "s1";
    return o;
  }
  // The key stored by the last key request, opened with openssl.
  std::string unwrap(const std::string& wrapped_b64) {
    // openssl reads the ciphertext as raw bytes, so the base64 text is decoded before it is
    // written.
    write_file(dir_->file("wrapped.bin"), base::to_string(*base::base64_decode(wrapped_b64)));
    // The command runs in dir_, which is why the file names are relative. OAEP needs the same
    // digests on both sides: SHA-256 for the label hash and for the mask. With another choice the
    // decryption would fail.
    run(dir_->path(),
        "openssl pkeyutl -decrypt -inkey user.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
        "-pkeyopt rsa_mgf1_md:sha256 -in wrapped.bin -out unwrapped.bin");
    return read_file(dir_->file("unwrapped.bin"));
  }

  static TempDir* dir_;
  static RSAPublicKey* public_key_;
  static FakePlatform* fake_;
  std::unique_ptr<Client> client_;
};

TempDir* FilesTest::dir_ = nullptr;
RSAPublicKey* FilesTest::public_key_ = nullptr;
FakePlatform* FilesTest::fake_ = nullptr;

// Each row makes one call and must cause exactly one request, with this line, this body and the
// cookie of the session passed in. After the table, the fake's state is read back.
TEST_F(FilesTest, DirectoryAndFileRequests) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>(Client&)> call;  // gives the reply's id
    std::string line, body;
  };
  // The calls return different record types that share an id field. Reducing them to the id gives
  // the rows one signature, and an error is passed on unchanged.
  auto id_of = [](auto r) -> base::Result<std::string> {
    if (!r) return std::unexpected(r.error());
    return r->id;
  };
  AddDirectoryEntryOpts entry;
  entry.request_opts = session();
  entry.directory_id = "d1";
  // The name is already escaped here. The two AddDirectoryEntry rows expect the same path, so the
  // default way must not turn "%20" into "%2520".
  entry.entry_name = "a%20b.txt";
  entry.target_type = "File";
  entry.target_id = "f1";
  NewFileSpec file;
  file.name = "a b.txt";
  file.mime_type = "text/plain";
  file.size = 5;
  // Given in seconds, sent in milliseconds: 1700000000 becomes 1700000000000 in the expected body.
  file.modified = Timestamp::from_unix(1700000000);
  // The lambdas hold entry and file by reference, so both must outlive the table. The name "a b/c"
  // may contain a slash because create_directory puts it in the JSON body, not in the path.
  const std::vector<Case> cases = {
      {"GetUserDirectory", [&](Client& c) { return id_of(c.get_user_directory(session())); }, "GET /directories",
       ""},
      {"GetGroupDirectory", [&](Client& c) { return id_of(c.get_group_directory("g1", session())); },
       "GET /directories/group/g1", ""},
      {"GetDirectory", [&](Client& c) { return id_of(c.get_directory("d1", session())); }, "GET /directories/d1",
       ""},
      {"CreateDirectory", [&](Client& c) { return id_of(c.create_directory("d1", "a b/c", session())); },
       "POST /directories/d1", R"({"name":"a b/c"})"},
      {"AddDirectoryEntry", [&](Client& c) { return id_of(c.add_directory_entry(entry)); },
       "PUT /directories/d1/a%20b.txt", R"({"type":"File","id":"f1"})"},
      {"AddDirectoryEntry without escaping",
       [&](Client& c) {
         // Works on a copy, so that entry keeps its default for the row before, whose lambda
         // refers to the same object.
         AddDirectoryEntryOpts same = entry;
         same.no_escape_name = true;
         return id_of(c.add_directory_entry(same));
       },
       "PUT /directories/d1/a%20b.txt", R"({"type":"File","id":"f1"})"},
      {"CreateFile", [&](Client& c) { return id_of(c.create_file(file, session())); }, "POST /files",
       R"({"name":"a b.txt","mimeType":"text/plain","size":5,"modified":1700000000000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, because the comparison below expects a log of one line.
    fake_->reset_log();
    auto id = c.call(*client_);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_FALSE(id->empty());
    auto log = fake_->requests();
    ASSERT_EQ(request_lines(log), std::vector<std::string>{c.line});
    EXPECT_EQ(log[0].find("body")->as_string(), c.body);
    EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=s1");
  }
  // The fake keeps what was linked: the escaped name is one entry, not escaped twice.
  auto d1 = client_->get_directory("d1");
  ASSERT_TRUE(d1);
  // The entry is stored under the decoded name, and the two PUTs of the table met in it. ASSERT
  // guards the at() that follows, which throws for a missing key.
  ASSERT_EQ(d1->entries.count("a b.txt"), 1u);
  EXPECT_EQ(d1->entries.at("a b.txt").id, "f1");
  // Relies on CreateFile being the last row: it is called once more, and the id of that new file
  // is looked up.
  auto info = client_->get_file_info(*cases.back().call(*client_));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  // The request body carried no chunk size, so this value comes from the platform's record.
  EXPECT_EQ(info->chunk_size, 1024);
}

TEST_F(FilesTest, UserFileKeyIsWrappedForTheUsersKey) {
  NewFileSpec file;
  file.name = "k.bin";
  auto info = client_->create_file(file, session());
  ASSERT_TRUE(info);
  // Random bytes, so that a successful unwrap cannot come from a fixed or left-over value.
  const base::Bytes raw = *crypto::random_bytes(32);

  // Without a key of its own the user's key is fetched first, under the client's own session.
  fake_->reset_log();
  AddUserFileKeyOpts o;
  o.request_opts = session();
  o.file_id = info->id;
  o.user_id = kUser;
  o.key = raw;
  auto stored = client_->add_user_file_key(o);
  ASSERT_TRUE(stored) << stored.error().text();
  auto log = fake_->requests();
  ASSERT_EQ(request_lines(log), (std::vector<std::string>{std::string("GET /users/") + kUser + "/publickey",
                                                          "POST /files/" + info->id + "/keys"}));
  // The lookup of the user's key goes out under the client's stored session, while the caller's
  // session is used for storing the wrapped key.
  EXPECT_EQ(logged_cookie(log[0]), "VN_AUTH=stored");
  EXPECT_EQ(logged_cookie(log[1]), "VN_AUTH=s1");
  EXPECT_EQ(stored->owner_type, "User");
  EXPECT_EQ(stored->owner_id, kUser);
  EXPECT_EQ(stored->file_id, info->id);
  // 344 base64 characters are 256 bytes (85 groups of three and one byte over, 86 times 4), the
  // size of one RSA-2048 ciphertext.
  ASSERT_EQ(stored->key.size(), 344u);
  // Ties the reply to the request: the key the platform reports is the text that was sent, so the
  // unwrap below tests the sent bytes.
  EXPECT_EQ(log[1].find("body")->as_string(),
            std::string(R"({"ownerType":"User","owner":")") + kUser + R"(","key":")" + stored->key + R"("})");
  EXPECT_EQ(unwrap(stored->key), base::to_string(raw));

  // With the key given, one request; a second wrapping of the same key differs.
  fake_->reset_log();
  o.public_key = *public_key_;
  auto again = client_->add_user_file_key(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(fake_->requests().size(), 1u);
  // OAEP mixes in fresh random bytes, so equal input must give different ciphertexts, and both
  // still open to the same key.
  EXPECT_NE(again->key, stored->key);
  EXPECT_EQ(unwrap(again->key), base::to_string(raw));
}

TEST_F(FilesTest, KeyWrappingRefusals) {
  RSAPublicKey good = *public_key_;
  RSAPublicKey short_modulus = good;
  // Keeps the first 128 bytes, which are 1024 bits. Setting the top bit afterwards makes the
  // modulus count as the full 1024 that the expected text names.
  short_modulus.n.resize(128);
  short_modulus.n[0] |= 0x80;
  RSAPublicKey exponent_one = good;
  exponent_one.e = 1;
  RSAPublicKey even_exponent = good;
  // One below the common exponent 65537 and even. It is large enough, so this row is refused for
  // its parity and the row with 1 for its size.
  even_exponent.e = 65536;
  struct Case {
    std::string name;
    WrapWithUserKeyOpts opts;
    std::string error;
  };
  const base::Bytes raw(32, 7);
  // The "too long" row is one byte over the limit: OAEP with SHA-256 under a 256-byte modulus
  // takes 256 - 2 * 32 - 2 = 190 bytes. The last row has no public key, so it fails in the lookup
  // instead of the wrapping.
  for (const Case& c : std::vector<Case>{
           {"empty", {{}, kUser, good}, "No data given to wrap"},
           {"1024 bits", {raw, kUser, short_modulus},
            "Failed to encrypt file key: RSA public key modulus of 1024 bits is too small to wrap a key (2048 at "
            "least)"},
           {"e = 1", {raw, kUser, exponent_one},
            "Failed to encrypt file key: RSA public exponent 1 cannot wrap a key (an odd number of 3 or more)"},
           {"even e", {raw, kUser, even_exponent},
            "Failed to encrypt file key: RSA public exponent 65536 cannot wrap a key (an odd number of 3 or more)"},
           {"too long", {base::Bytes(191, 1), kUser, good}, "Failed to encrypt file key: "},
           {"unknown user", {raw, "nobody", std::nullopt},
            "Failed to retrieve public key for user nobody: Request failed with url: "},
       }) {
    SCOPED_TRACE(c.name);
    fake_->reset_log();
    auto r = client_->wrap_with_user_key(c.opts);
    ASSERT_FALSE(r);
    // Compared as a prefix, because two rows leave the end of the text open: the reason the
    // wrapping gives and the URL of the failed lookup.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    // A key in the options makes the lookup needless, so these refusals must leave the log empty.
    // The row without a key is left out because it has to ask the platform.
    if (c.opts.public_key) {
      EXPECT_TRUE(fake_->requests().empty());
    }
  }
  // An empty key is refused before any request of AddUserFileKey.
  fake_->reset_log();
  AddUserFileKeyOpts o;
  o.file_id = "f1";
  o.user_id = kUser;
  auto r = client_->add_user_file_key(o);
  // Neither key nor public_key is set. If the lookup ran before the check for data, a GET of the
  // user's key would be in the log.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No data given to wrap");
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace apiclient
