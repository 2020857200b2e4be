// Uploads from an SFTP drive into the platform and downloads into a read-write SFTP drive, end
// to end: the real SFTP client against the test sshd, the real platform client against the
// fake platform, and the openssl command as the oracle of what the platform keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "apiclient/test_support.h"
#include "base/base64.h"
#include "base/bytes.h"
#include "base/hex.h"
#include "crypto/keys.h"
#include "vmcontrol/memory_connection.h"
#include "net/ssh/session.h"
#include "pattern.h"
#include "sshd.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "storage/files/transfer_peer.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/wire/records.h"
#include "vmserver/accounts/sftp_client.h"
#include "vmserver/fileops/remote_file_operator.h"

namespace {

namespace fs = std::filesystem;
using apiclient_test::FakePlatform;
using apiclient_test::run;
using storage::files::CurrentFileTransferStats;
using storage::files::FileTransferStats;
using storage::files::TransferStats;
using test_support::read_file;
using test_support::write_file;
using vmcontrol::testing::MemoryConnection;

// SetUp() gives the fake platform this same size, so the tests can state file sizes in chunks:
// kChunk * 2 + 100 bytes take three.
constexpr std::int64_t kChunk = 16384;

std::string hex(const std::string& bytes) { return base::to_hex(base::to_bytes(bytes)); }

// The test sshd's user must own what it is to write into.
void give_to_user(const std::string& path) {
  // A failed ASSERT leaves only this helper. The calling test is marked failed but runs on.
  ASSERT_EQ(test_support::run_command("chown -R 64999:64999 " + test_support::shell_quote(path)).status, 0);
}

// The platform client with a change made to the account's files as each file record is made:
// after the upload has taken the file's size and before it reads the file.
class ChangeBeforeRead final : public vmcontrol::PlatformClient {
 public:
  // The change is called with the name in the file's spec, and it runs on the thread that creates
  // the record.
  ChangeBeforeRead(std::shared_ptr<vmcontrol::PlatformClient> inner, std::function<void(const std::string&)> change)
      : inner_(std::move(inner)), change_(std::move(change)) {}

  base::Result<apiclient::Directory> create_directory(const std::string& parent_id, const std::string& name,
                                                      const apiclient::RequestOpts& opts) override {
    return inner_->create_directory(parent_id, name, opts);
  }
  base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& spec,
                                                const apiclient::RequestOpts& opts) override {
    // The change must finish before the record is created; this is the one call that does more
    // than forward.
    change_(spec.name);
    return inner_->create_file(spec, opts);
  }
  apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& opts) override {
    return inner_->upload_file(opts);
  }
  base::Result<apiclient::FileKey> add_user_file_key(const apiclient::AddUserFileKeyOpts& opts) override {
    return inner_->add_user_file_key(opts);
  }
  base::Result<apiclient::RSAPublicKey> get_user_public_key(const std::string& user_id,
                                                            const apiclient::RequestOpts& opts) override {
    return inner_->get_user_public_key(user_id, opts);
  }
  base::Result<apiclient::Directory> add_directory_entry(const apiclient::AddDirectoryEntryOpts& opts) override {
    return inner_->add_directory_entry(opts);
  }
  base::Result<apiclient::FileInfo> get_file_info(const std::string& file_id,
                                                  const apiclient::RequestOpts& opts) override {
    return inner_->get_file_info(file_id, opts);
  }
  apiclient::TransferResult download_file(const apiclient::DownloadFileOpts& opts) override {
    return inner_->download_file(opts);
  }

 private:
  std::shared_ptr<vmcontrol::PlatformClient> inner_;
  std::function<void(const std::string&)> change_;
};

// The account's client with each named file's reading held back until the test has changed
// the file: the upload reads ahead of its platform calls, so without this the reading could
// come before the change made at the file's record.
class ReadAfterChange final : public vmserver::accounts::OAuthClient {
 public:
  explicit ReadAfterChange(std::shared_ptr<vmserver::accounts::OAuthClient> inner) : inner_(std::move(inner)) {}
  // Files by name whose reading waits until changed() names them.
  void hold(const std::string& name) {
    // Call this before the upload starts, since a read that has already passed the wait is not
    // called back.
    std::lock_guard lock(mu_);
    held_.insert(name);
  }
  void changed(const std::string& name) {
    std::lock_guard lock(mu_);
    held_.erase(name);
    // Several reads may be waiting for different names, so all are woken and each checks its own.
    cv_.notify_all();
  }

  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string& path) override {
    return inner_->create_file(path);
  }
  base::Result<vmserver::accounts::UserDetails> get_account_details() override { return inner_->get_account_details(); }
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override {
    return inner_->get_file_metadata(path);
  }
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override {
    return inner_->list_directory(path);
  }
  base::Result<std::vector<vmserver::accounts::DriveResponse>> list_drives(const std::string& user_id) override {
    return inner_->list_drives(user_id);
  }
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override {
    // Only the last path component counts: "changing/grows.bin" is held as "grows.bin". Without a
    // slash, npos + 1 wraps to 0 and the whole path is the name. Files of one name in different
    // directories would share a hold.
    const std::string name = path.substr(path.rfind('/') + 1);
    std::unique_lock lock(mu_);
    // Waiting releases the mutex, which lets changed() in. A name that is not held passes at once,
    // and a test that forgets to call changed() gets an error here instead of a hang.
    if (!cv_.wait_for(lock, vmcontrol::testing::kWaitLimit, [&] { return held_.count(name) == 0; })) {
      return base::fail("the test never changed " + name);
    }
    // The inner read can take a while, and holding the mutex through it would block changed() and
    // the reads of other files.
    lock.unlock();
    return inner_->read_file(path);
  }

 private:
  std::shared_ptr<vmserver::accounts::OAuthClient> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

// The sshd, the fake platform and the RSA key pair are made once for the suite; the user, the
// platform client and the connection are new for each test. Files in the sshd's home therefore
// outlast a test, which is why the tests use names of their own and delete them at the end.
class SftpTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = new test_support::TestSshd();
    platform_ = new FakePlatform();
    // Must exist before the next line, which makes the key pair in it.
    keys_ = new test_support::TempDir("varnic-fileops-keys");
    key_ = apiclient_test::make_rsa_key(*keys_, "user");
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete sshd_;
    delete keys_;
  }
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp() keeps the test body from running, so the bodies can use
    // the sshd and the connection without checking them again.
    if (!sshd_->ok()) GTEST_SKIP() << "no test sshd here (needs root and a private mount namespace)";
    ASSERT_TRUE(platform_->ok());
    // Set before any file is made, as the chunk counts the tests expect follow from it.
    platform_->configure(R"({"chunkSize":)" + std::to_string(kChunk) + "}");
    auto client = vmcontrol::testing::loopback_platform_client(platform_->port());
    ASSERT_TRUE(client);
    auto user = MemoryConnection::user_with(vmcontrol::PermAll);
    user->id = "user-1";  // the fake platform's owner of every new file
    auto pub = crypto::public_key_from_pem(key_.public_pem);
    ASSERT_TRUE(pub);
    // The public half of the pair whose private half platform_content() uses. With any other key
    // here, uploaded files could not be opened there.
    user->public_key_der = *crypto::pub_key_to_der(*pub);
    platform_client_ = client;
    user_ = user;
    // The connection is bound to the client given here. A test that wraps the platform client has
    // to replace conn_ with a new connection for user_, as the changing-file test does.
    conn_ = MemoryConnection::create(user, platform_client_);
  }

  // Opens a new SSH session on each call. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a failure a null goes on and the test is already marked
  // failed. The error text after << is evaluated only when its check fails.
  static std::shared_ptr<ReadAfterChange> make_client() {
    auto session = ssh::Session::connect(sshd_->options());
    EXPECT_TRUE(session) << session.error().text();
    auto client = vmserver::accounts::new_sftp_rw_client(session ? *session : nullptr, ".");
    EXPECT_TRUE(client) << client.error().text();
    return std::make_shared<ReadAfterChange>(client ? *client : nullptr);
  }
  // The same connection as make_client() but without the layer that holds reads back, for tests
  // that change no file during an upload.
  static vmserver::fileops::remoteRWFileOperator make_operator() {
    auto session = ssh::Session::connect(sshd_->options());
    EXPECT_TRUE(session) << session.error().text();
    auto client = vmserver::accounts::new_sftp_rw_client(session ? *session : nullptr, ".");
    EXPECT_TRUE(client) << client.error().text();
    return vmserver::fileops::remoteRWFileOperator(client ? *client : nullptr);
  }

  // The streams the connection opened, in order: their decoded data messages and whether they
  // were closed.
  template <typename T>
  std::vector<std::pair<std::vector<T>, bool>> streams() const {
    // A data or close entry is credited to the stream opened last, as no stream id is compared, so
    // this suits streams that follow one another. Open, data, data, close, open, close gives {two
    // messages, true} and {none, true}.
    std::vector<std::pair<std::vector<T>, bool>> out;
    for (const auto& c : conn_->chunks()) {
      if (c.status == 8) {
        out.emplace_back();
      } else if (c.status == 1 && !out.empty()) {
        // T has to match what the operation sends: CurrentFileTransferStats for uploads,
        // FileTransferStats for downloads.
        T m;
        EXPECT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, m));
        out.back().first.push_back(m);
      } else if (c.status == 4 && !out.empty()) {
        out.back().second = true;
      }
    }
    return out;
  }

  // The platform directory's entries: name -> {type, id}.
  static std::map<std::string, std::pair<std::string, std::string>> entries(const std::string& dir) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto d = platform_->control("GET", "/directories/" + dir);
    const auto* e = d.find("entries");
    // A reply without an entries object gives an empty map, so a missing directory shows up in the
    // caller's size or count check.
    if (e == nullptr || !e->is_object()) return out;
    for (const auto& [name, v] : e->as_object()) {
      out[name] = {v.find("type")->as_string(), v.find("id")->as_string()};
    }
    return out;
  }

  // The platform file's content: its key unwrapped with the user's private key, each chunk
  // opened by openssl.
  // `chunks`: how many to read, when not the record's count.
  static std::string platform_content(const std::string& file_id, std::optional<std::int64_t> chunks_sent = {}) {
    // Decrypts with the openssl command rather than the project's own crypto code, so an error
    // made alike in sealing and opening cannot cancel itself out.
    test_support::TempDir dir;
    std::string wrapped;
    auto keys = platform_->control("GET", "/_test/keys");
    for (const auto& k : keys.as_array()) {
      // If several keys are filed for the file, the last one listed is used.
      if (k.find("file")->as_string() == file_id) wrapped = k.find("key")->as_string();
    }
    EXPECT_FALSE(wrapped.empty()) << "no key filed for " << file_id;
    auto raw = base::base64_decode(wrapped);
    EXPECT_TRUE(raw);
    if (!raw) return "";
    write_file(dir.file("wrapped.bin"), std::string(raw->begin(), raw->end()));
    write_file(dir.file("user.pem"), key_.private_pem);
    // The OAEP and MGF1 digests are both named because openssl's default is SHA-1; a digest that
    // differs from the one used for wrapping makes the unwrapping fail.
    run(dir.path(),
        "openssl pkeyutl -decrypt -inkey user.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
        "-pkeyopt rsa_mgf1_md:sha256 -in wrapped.bin -out key.bin");
    const std::string key = read_file(dir.file("key.bin"));
    // AES-256 takes a 32-byte key.
    EXPECT_EQ(key.size(), 32u);
    auto info = platform_->control("GET", "/files/" + file_id);
    // A file that changed after its size was taken can hold more or fewer chunks than its record
    // says, so the changing-file test passes its own count.
    const std::int64_t chunks = chunks_sent ? *chunks_sent : *info.find("chunks")->as_int64();
    std::string plain;
    for (std::int64_t n = 0; n < chunks; ++n) {
      auto chunk = platform_->get("/files/" + file_id + "/" + std::to_string(n));
      EXPECT_EQ(chunk.status, 200);
      // A stored chunk is its 16-byte IV followed by the ciphertext, and each chunk is opened by
      // itself.
      write_file(dir.file("ct.bin"), chunk.body.substr(16));
      // openssl strips the block padding of each chunk, so the pieces simply join up. A full chunk
      // of 16384 bytes has 16400 bytes of ciphertext, and 16416 with its IV.
      run(dir.path(), "openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(chunk.body.substr(0, 16)) +
                          " -in ct.bin -out pt.bin");
      plain += read_file(dir.file("pt.bin"));
    }
    return plain;
  }

  // A platform file with `content` under a key of ours, as the platform client uploads it.
  std::pair<std::string, base::Bytes> platform_file(const std::string& content) {
    // The source file lives in this directory, which has to last until upload_file() has returned.
    test_support::TempDir dir;
    write_file(dir.file("src.bin"), content);
    apiclient::RequestOpts opts;
    opts.session = "sess-1";
    apiclient::NewFileSpec spec;
    spec.name = "src.bin";
    spec.size = static_cast<std::int64_t>(content.size());
    auto file = platform_client_->create_file(spec, opts);
    EXPECT_TRUE(file);
    apiclient::UploadFileOpts up;
    up.request_opts = opts;
    up.file_info = *file;
    up.file_path = dir.file("src.bin");
    // A fixed key that is handed back to the caller, because a download is given the file's key
    // along with its id.
    up.key = base::Bytes(32, 0x5a);
    auto sent = platform_client_->upload_file(up);
    EXPECT_TRUE(sent.ok());
    return {file->id, up.key};
  }

  // The download's outcome as a result: the final record, or the failure.
  base::Result<FileTransferStats> download(vmserver::fileops::remoteRWFileOperator& op, const std::string& dir,
                                           const std::string& name, const std::string& file_id,
                                           const std::string& session, const vmcontrol::wire::Any& key,
                                           bool overwrite) {
    // The peer is built on conn_, so the records of this download can be read back through
    // streams().
    auto got = op.download_file(test_support::transfer_peer(conn_, kStreamId), dir, name, file_id, session, key, overwrite);
    if (!got.ok()) {
      last_failed_record_ = got.record;
      return base::fail(*got.error);
    }
    EXPECT_TRUE(got.record);
    return *got.record;
  }

  static std::vector<std::string> home_names(const std::string& dir) {
    std::vector<std::string> out;
    // Dot files are included, so a leftover temporary file would show. The names are sorted
    // because directory iteration has no set order.
    for (const auto& e : fs::directory_iterator(sshd_->home() + "/" + dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  static test_support::TestSshd* sshd_;
  static FakePlatform* platform_;
  static test_support::TempDir* keys_;
  static apiclient_test::OpensslRsaKey key_;
  std::shared_ptr<vmcontrol::PlatformClient> platform_client_;
  std::shared_ptr<vmcontrol::UserInfo> user_;
  std::shared_ptr<MemoryConnection> conn_;
  static constexpr std::uint32_t kStreamId = 9;  // the id a request's own streams take
  std::optional<FileTransferStats> last_failed_record_;
};
test_support::TestSshd* SftpTransferTest::sshd_ = nullptr;
FakePlatform* SftpTransferTest::platform_ = nullptr;
test_support::TempDir* SftpTransferTest::keys_ = nullptr;
apiclient_test::OpensslRsaKey SftpTransferTest::key_;

TEST_F(SftpTransferTest, UploadedTreeKeepsItsShapeAndEveryChunkOpensUnderTheUsersKey) {
  const std::string home = sshd_->home();
  // 3.5 chunks, or 57344 bytes, so the last of the four chunks is a partial one.
  const std::string big = test_support::byte_pattern(kChunk * 3 + kChunk / 2, 7);
  write_file(home + "/up/d1/d2/d3/big.bin", big);
  write_file(home + "/up/empty.txt", "");
  write_file(home + "/up/with blank %.txt", "blank and percent");
  write_file(home + "/up/locked.txt", "not for you");
  // Mode 0 stops the file from being opened but not from being listed, so it is counted by the
  // scan and fails only when the upload comes to read it.
  ASSERT_EQ(::chmod((home + "/up/locked.txt").c_str(), 0), 0);

  auto op = make_operator();
  auto scan = op.scan_upload_targets({"SFTP-u/up"}, true, {});
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(scan->stats.total_files, 4);
  // The chosen directory counts as well: up, d1, d2 and d3.
  EXPECT_EQ(scan->stats.total_dirs, 4);

  base::Channel<TransferStats> progress;
  std::vector<TransferStats> totals;
  // Reads the totals while the upload runs. recv() yields nothing only once the channel is closed,
  // so close() must come before join() or the join would hang. After the join, totals can be read
  // without a lock.
  std::thread relay([&] {
    while (auto t = progress.recv()) totals.push_back(*t);
  });
  // The first path component names the drive and the rest is relative to the sshd's home, which is
  // why the expected error speaks of up/locked.txt.
  auto done =
      op.upload(test_support::transfer_peer(conn_, kStreamId), "SFTP-u/up", "", "", "upload-target", "sess-1", progress, {});
  progress.close();
  relay.join();
  // The unreadable file is answered, and every file counts as handled, in walk order.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "1 of 4 files were not uploaded, the first: sftp: open up/locked.txt: permission denied");
  EXPECT_EQ(done.error().code(), storage::files::kErrNotAllUploaded);
  ASSERT_EQ(totals.size(), 4u);
  for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i].transferred_files, std::int64_t(i) + 1) << i;

  auto top = entries("upload-target");
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(top.count("up"), 1u);
  auto up = entries(top["up"].second);
  std::map<std::string, std::string> files;  // name before the tag -> file id
  std::set<std::string> dirs;
  for (const auto& [name, e] : up) {
    if (e.first == "Directory") {
      dirs.insert(name);
      continue;
    }
    // The platform name is the file's own name, a percent sign and eight tag characters. The
    // greedy first group splits at the last possible place, so "with blank %.txt%AbCd1234" gives
    // "with blank %.txt".
    auto m = test_support::regex_groups(name, "^(.*)%[A-Za-z0-9_-]{8}$", true);
    ASSERT_TRUE(m) << name;
    files[(*m)[1]] = e.second;
  }
  EXPECT_EQ(dirs, (std::set<std::string>{"d1"}));
  EXPECT_EQ(files.size(), 2u) << "the unreadable file gets no entry";
  EXPECT_EQ(platform_content(files.at("with blank %.txt")), "blank and percent");
  EXPECT_EQ(platform_content(files.at("empty.txt")), "");
  // Goes down by directory id, one level at a time. A missing level makes at() throw, which fails
  // the test there.
  auto d2 = entries(entries(up["d1"].second).at("d2").second);
  auto d3 = entries(d2.at("d3").second);
  ASSERT_EQ(d3.size(), 1u);
  const auto& [big_name, big_entry] = *d3.begin();
  // The tag is not known beforehand, so only the start of the name is compared.
  EXPECT_EQ(big_name.rfind("big.bin%", 0), 0u);
  auto info = platform_->control("GET", "/files/" + big_entry.second);
  EXPECT_EQ(*info.find("chunks")->as_int64(), 4);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two long binary strings.
  EXPECT_TRUE(platform_content(big_entry.second) == big) << "the 3.5-chunk file decrypts to its bytes";

  // Starts false, so the check below also fails when no stream mentions the file.
  bool locked_told = false;
  for (const auto& [messages, closed] : streams<CurrentFileTransferStats>()) {
    EXPECT_TRUE(closed);
    if (messages.empty()) continue;  // the empty file: no chunk, no record
    if (messages.back().name == "locked.txt") locked_told = messages.back().error != nullptr;
  }
  EXPECT_TRUE(locked_told) << "the unreadable file's stream ends with its error";
  fs::permissions(home + "/up/locked.txt", fs::perms::owner_all);
  fs::remove_all(home + "/up");
}

// A file that grows or shrinks after the upload took its size and before it is read is sent as
// it is read: the platform keeps the bytes the file then holds, and the file's last record
// counts those bytes against the size it was listed with, so a shrunk file never shows whole.
TEST_F(SftpTransferTest, AFileThatChangesBetweenItsListingAndItsReadIsSentAsItIsRead) {
  const std::string home = sshd_->home();
  write_file(home + "/changing/grows.bin", test_support::byte_pattern(kChunk + kChunk / 2, 1));
  write_file(home + "/changing/shrinks.bin", test_support::byte_pattern(kChunk * 3 + kChunk / 2, 2));
  // grows.bin goes from 24576 to 32868 bytes, from two chunks to three; shrinks.bin goes from
  // 57344 to 16391 bytes, from four chunks to two. Each thus ends with a chunk count different
  // from the one its listing implies.
  const std::map<std::string, std::string> now = {{"grows.bin", test_support::byte_pattern(kChunk * 2 + 100, 3)},
                                                  {"shrinks.bin", test_support::byte_pattern(kChunk + 7, 4)}};
  const std::map<std::string, std::int64_t> listed = {{"grows.bin", kChunk + kChunk / 2},
                                                      {"shrinks.bin", kChunk * 3 + kChunk / 2}};
  auto account = make_client();
  // Done before the upload starts, so that no read can get ahead of its file's change.
  for (const auto& [name, _] : now) account->hold(name);
  // The steps for each file are: its record is requested, the new bytes are written, changed()
  // lets the waiting read go on. Writing has to come before changed(), or the read could still
  // find the old bytes. The lambda refers to locals of this test, so the client must not be used
  // after the body ends.
  auto changing = std::make_shared<ChangeBeforeRead>(platform_client_, [&](const std::string& name) {
    if (auto it = now.find(name); it != now.end()) {
      write_file(home + "/changing/" + name, it->second);
      account->changed(name);
    }
  });
  conn_ = MemoryConnection::create(user_, changing);

  // Has to be the same client object that the lambda releases; another one would leave the reads
  // waiting until they time out.
  vmserver::fileops::remoteRWFileOperator op(account);
  base::Channel<TransferStats> progress;
  std::thread relay([&] {
    // The totals are only drained here; this test checks the final result instead.
    while (progress.recv()) {
    }
  });
  auto done = op.upload(test_support::transfer_peer(conn_, kStreamId), "SFTP-u/changing", "", "", "changing-target",
                        "sess-1", progress, {});
  progress.close();
  relay.join();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->transferred_files, 2);
  // The sum of what was read, 32868 + 16391 = 49259 bytes, and not the 81920 bytes that were
  // listed.
  EXPECT_EQ(done->transferred_bytes, static_cast<std::int64_t>(now.at("grows.bin").size() + now.at("shrinks.bin").size()));

  auto top = entries("changing-target");
  ASSERT_EQ(top.count("changing"), 1u);
  std::map<std::string, std::string> files;  // name before the tag -> file id
  for (const auto& [name, e] : entries(top["changing"].second)) {
    auto m = test_support::regex_groups(name, "^(.*)%[A-Za-z0-9_-]{8}$", true);
    ASSERT_TRUE(m) << name;
    files[(*m)[1]] = e.second;
  }
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [name, content] : now) {
    // Rounds up to whole chunks: 32868 bytes give 3 and 16391 bytes give 2.
    const auto chunks = static_cast<std::int64_t>((content.size() + kChunk - 1) / kChunk);
    EXPECT_TRUE(platform_content(files.at(name), chunks) == content) << name << " as it was read";
    // Chunks are numbered from 0, so this number is the first one past the end: 3 for grows.bin
    // and 2 for shrinks.bin.
    auto missing = platform_->get("/files/" + files.at(name) + "/" + std::to_string(chunks));
    EXPECT_EQ(missing.status, 404) << name << ": no chunk past what was read";
  }

  std::map<std::string, CurrentFileTransferStats> last;
  for (const auto& [messages, closed] : streams<CurrentFileTransferStats>()) {
    EXPECT_TRUE(closed);
    // Later streams and records replace earlier ones, which leaves the final record for each name.
    if (!messages.empty()) last[messages.back().name] = messages.back();
  }
  ASSERT_EQ(last.size(), 2u);
  for (const auto& [name, content] : now) {
    EXPECT_EQ(last[name].error, nullptr) << name;
    EXPECT_EQ(last[name].transferred_bytes, static_cast<std::int64_t>(content.size())) << name;
    // The total stays at the listed size, so grows.bin ends with 32868 bytes sent of 24576.
    EXPECT_EQ(last[name].total_bytes, listed.at(name)) << name;
  }
  EXPECT_LT(last["shrinks.bin"].transferred_bytes, last["shrinks.bin"].total_bytes) << "a shrunk file never shows whole";
  fs::remove_all(home + "/changing");
}

TEST_F(SftpTransferTest, DownloadWritesTheDecryptedFileAndReportsEachChunk) {
  // Two full chunks and 100 bytes, hence the three chunks and three records expected below.
  const std::string content = test_support::byte_pattern(kChunk * 2 + 100, 3);
  auto [file_id, key] = platform_file(content);
  ::mkdir((sshd_->home() + "/dl").c_str(), 0755);
  // The test made the directory as its own user, and the sshd's user needs to own it to create
  // files there.
  give_to_user(sshd_->home() + "/dl");
  auto op = make_operator();
  auto got = download(op, "SFTP-u/dl", "out.bin", file_id, "sess-1", vmcontrol::wire::Any(key), false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes_transferred, got->bytes_total);
  EXPECT_EQ(got->chunks_transferred, 3);
  EXPECT_DOUBLE_EQ(got->progress, 1.0);
  test_support::TempDir dir;
  write_file(dir.file("want.bin"), content);
  // Compares the bytes on disk with the original, independently of what the transfer reported.
  EXPECT_EQ(test_support::run_command("cmp " + test_support::shell_quote(dir.file("want.bin")) + " " +
                                      test_support::shell_quote(sshd_->home() + "/dl/out.bin"))
                .status,
            0);
  auto s = streams<FileTransferStats>();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].first.size(), 3u);
  // A record with a type would mean something other than plain progress.
  for (const auto& r : s[0].first) EXPECT_EQ(r.type, "");
  EXPECT_EQ(s[0].first.back().bytes_transferred, s[0].first.back().bytes_total);
  EXPECT_TRUE(s[0].second);
  // The only name left is the target's, so no temporary file stayed behind.
  EXPECT_EQ(home_names("dl"), (std::vector<std::string>{"out.bin"}));

  // Into the drive's root, and an empty file, whose progress is whole.
  auto [empty_id, empty_key] = platform_file("");
  auto empty = download(op, "SFTP-u", "empty.bin", empty_id, "sess-1", vmcontrol::wire::Any(empty_key), false);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_DOUBLE_EQ(empty->progress, 1.0);
  EXPECT_TRUE(fs::exists(sshd_->home() + "/empty.bin"));
  EXPECT_EQ(fs::file_size(sshd_->home() + "/empty.bin"), 0u);
  fs::remove(sshd_->home() + "/empty.bin");
  fs::remove_all(sshd_->home() + "/dl");
}

TEST_F(SftpTransferTest, AnExistingFileStaysWithoutOverwriteAndIsReplacedWithIt) {
  auto [file_id, key] = platform_file("new content");
  write_file(sshd_->home() + "/old.txt", "old");
  auto op = make_operator();
  // platform_file() has itself made requests, and without this reset the check for an empty log
  // would fail.
  platform_->reset_log();
  // The refusal has to come before a stream is opened or the platform is contacted; both are
  // checked below.
  auto refused = download(op, "SFTP-u", "old.txt", file_id, "sess-1", vmcontrol::wire::Any(key), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "file-exists");
  EXPECT_EQ(read_file(sshd_->home() + "/old.txt"), "old");
  EXPECT_TRUE(conn_->chunks().empty()) << "no stream";
  EXPECT_TRUE(platform_->requests().empty()) << "nothing asked of the platform";

  // The same operator and connection go on working after a refusal.
  auto replaced = download(op, "SFTP-u", "old.txt", file_id, "sess-1", vmcontrol::wire::Any(key), true);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(read_file(sshd_->home() + "/old.txt"), "new content");
  auto names = home_names("");
  // Counts hidden names instead of comparing the whole listing, since the home directory is shared
  // and may hold other files.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
      << "neither the temporary file nor the old one is left";
  fs::remove(sshd_->home() + "/old.txt");
}

TEST_F(SftpTransferTest, AFailedDownloadLeavesTheOldFileAndNoTemporaryFile) {
  auto [file_id, key] = platform_file(test_support::byte_pattern(kChunk * 3, 5));
  write_file(sshd_->home() + "/keep/f.bin", "the old bytes");
  give_to_user(sshd_->home() + "/keep");
  // Number 1 is the second chunk, so the failure comes after the first has already arrived, when
  // there is partial output to clean up.
  platform_->set_reply("GET", "/files/" + file_id + "/1", 500, R"({"error":"boom","message":"chunk lost"})");
  auto op = make_operator();
  auto replacing = download(op, "SFTP-u/keep", "f.bin", file_id, "sess-1", vmcontrol::wire::Any(key), true);
  ASSERT_FALSE(replacing);
  // The second case has no old file to keep: after the failure g.bin must not exist at all, not
  // even in part.
  auto fresh = download(op, "SFTP-u/keep", "g.bin", file_id, "sess-1", vmcontrol::wire::Any(key), false);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(read_file(sshd_->home() + "/keep/f.bin"), "the old bytes");
  // Rules out both a partial g.bin and a leftover temporary file from either attempt.
  EXPECT_EQ(home_names("keep"), (std::vector<std::string>{"f.bin"}));
  auto s = streams<FileTransferStats>();
  ASSERT_EQ(s.size(), 2u);
  for (const auto& [records, closed] : s) {
    EXPECT_TRUE(closed) << "the stream closes after a failure too";
    ASSERT_EQ(records.size(), 2u) << "chunk 1, then the failed chunk 2";
    EXPECT_TRUE(records.back().error);
    // The failed chunk is not counted, so the error record repeats the count of the record before
    // it.
    EXPECT_EQ(records.back().chunks_transferred, 1);
  }
  platform_->reset_log();
  fs::remove_all(sshd_->home() + "/keep");
}

TEST_F(SftpTransferTest, BadNamesAndKeysAreRefusedBeforeThePlatformIsAsked) {
  auto [file_id, key] = platform_file("x");
  auto op = make_operator();
  // Clears the requests platform_file() made, so the empty log checked at the end speaks only for
  // the refusals.
  platform_->reset_log();
  // An empty name has a code of its own; the others share one. The name with a NUL is built with
  // an explicit length, since a plain literal would end at the NUL and become the acceptable name
  // "a".
  const std::pair<std::string, const char*> names[] = {
      {"", "empty-file-name"},       {"a/b", "invalid-file-name"},  {"a\\b", "invalid-file-name"},
      {"<", "invalid-file-name"},    {"a..b", "invalid-file-name"}, {"x{}y", "invalid-file-name"},
      {std::string("a\0b", 3), "invalid-file-name"},
  };
  for (const auto& [name, code] : names) {
    // Overwriting is allowed here, so a refusal cannot be due to a file that already exists.
    auto got = download(op, "SFTP-u", name, file_id, "sess-1", vmcontrol::wire::Any(key), true);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().code(), code) << name;
  }
  // The name is valid this time and the key is an integer instead of bytes, so only the key can
  // cause the refusal.
  auto bad_key = download(op, "SFTP-u", "k.bin", file_id, "sess-1", vmcontrol::wire::Any(std::int64_t{5}), true);
  ASSERT_FALSE(bad_key);
  // Only the prefix is fixed by the test; the detail after it is left open.
  EXPECT_EQ(bad_key.error().text().rfind("bad key: ", 0), 0u) << bad_key.error().text();
  EXPECT_TRUE(platform_->requests().empty());
  // Covers all the attempts above: none of them got as far as opening a stream.
  EXPECT_TRUE(conn_->chunks().empty());
  EXPECT_FALSE(fs::exists(sshd_->home() + "/k.bin"));
}

}  // namespace
