// The native operator's transfers: scans over temporary trees; uploads and downloads through the
// real platform client against the loopback fake platform, with the openssl command checking
// every chunk and every filed key; scripted failures through the recording platform client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "apiclient/types/files.h"
#include "base/base64.h"
#include "base/bytes.h"
#include "base/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/memory_connection.h"
#include "pattern.h"
#include "vmcontrol/recording_platform_client.h"
#include "storage/files/errors.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/transfer_peer.h"
#include "storage/files/transfers.h"
#include "support.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/wire/records.h"

namespace storage::files {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_file;
using test_support::run_command;
using test_support::shell_quote;
using vmcontrol::testing::LogRecorder;
using vmcontrol::testing::MemoryConnection;
using vmcontrol::testing::RecordingPlatformClient;

std::shared_ptr<NativeFileOperator> native() {
  return std::make_shared<NativeFileOperator>(vmcontrol::new_command_runner(), new_acls_permissions_driver());
}

std::string sh(const std::string& command) {
  auto r = run_command(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

std::string hex(std::string_view bytes) { return base::to_hex(base::to_bytes(bytes)); }

std::string pattern_bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) % 251);
  return s;
}

// The logger keeps its lines in lower case.
bool any_line_has(const std::vector<std::string>& lines, std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- scans ----

struct ScanCase {
  const char* name;
  bool walk_hidden;
  // The entries under the root that the filter refuses.
  std::vector<std::string> refused;
  // Relative to the temporary folder; "?" stands for the folder itself.
  std::vector<std::string> files, dirs;
  std::int64_t bytes;
  std::vector<std::string> warnings;
};

// One root holding a.txt (3 bytes), .b (5), d/e (7), a link to a.txt and a link to d.
TEST(Scan, WalksSortedSkipsWhatItMustAndFollowsFileLinks) {
  const ScanCase cases[] = {
      {"hidden included", true, {}, {"a.txt", ".b", "d/e", "a.txt"}, {"", "d"}, 18,
       {"skipping '?/to-d' (symlink to directory)"}},
      {"hidden left out", false, {}, {"a.txt", "d/e", "a.txt"}, {"", "d"}, 13,
       {"skipping '?/.b' (hidden; use -all to upload even hidden paths)"}},
      {"a refused folder goes with its contents", true, {"d"}, {"a.txt", ".b", "a.txt"}, {""}, 11,
       {"skipping path ?/d: refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("root/a.txt", "abc");
    dir.write("root/.b", "12345");
    dir.write("root/d/e", "1234567");
    fs::create_symlink(dir.file("root/a.txt"), dir.file("root/link"));
    fs::create_symlink(dir.file("root/d"), dir.file("root/to-d"));
    const std::string root = dir.file("root");
    // realpath of the temporary folder, as the scan records a link's target.
    const std::string real_root = fs::canonical(root).string();
    EntryFilter filter = [&](const std::string& p) -> base::Result<> {
      for (const auto& r : c.refused) {
        if (p == root + "/" + r) return base::fail("refused");
      }
      return {};
    };
    LogRecorder log;
    auto scan = native()->scan_upload_targets({root + "/"}, c.walk_hidden, filter);
    ASSERT_TRUE(scan);
    std::vector<std::string> want_files;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // The last file is the link, recorded as its target's real path.
      want_files.push_back((i + 1 == c.files.size() ? real_root : root) + "/" + c.files[i]);
    }
    std::vector<std::string> want_dirs;
    for (const auto& d : c.dirs) want_dirs.push_back(d.empty() ? root : root + "/" + d);
    // Sorted walk: ".b" < "a.txt" < "d" < "link" < "to-d".
    std::sort(want_files.begin(), want_files.end() - 1);
    EXPECT_EQ(scan->files, want_files);
    EXPECT_EQ(scan->directories, want_dirs);
    EXPECT_EQ(scan->stats.type, "stats");
    EXPECT_EQ(scan->stats.total_files, static_cast<std::int64_t>(c.files.size()));
    EXPECT_EQ(scan->stats.total_dirs, static_cast<std::int64_t>(c.dirs.size()));
    EXPECT_EQ(scan->stats.total_bytes, c.bytes);
    const auto lines = log.take();
    for (auto w : c.warnings) {
      w.replace(w.find('?'), 1, root);
      EXPECT_TRUE(any_line_has(lines, w)) << w;
    }
  }
}

TEST(Scan, AMissingRootGivesZeroTotalsAndOneWarning) {
  TempDir dir;
  LogRecorder log;
  auto scan = native()->scan_upload_targets({dir.file("none")}, true, {});
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->files.empty());
  EXPECT_TRUE(scan->directories.empty());
  EXPECT_EQ(scan->stats.total_bytes + scan->stats.total_files + scan->stats.total_dirs, 0);
  const auto lines = log.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("failed to obtain info") != std::string::npos; }),
            1);
}

// A filter that, the first time it is asked about the folder `folder` (by whatever path names
// it), swaps that folder for a link to `elsewhere`, as a user who may write beside it could do
// between the walk's look at the folder and its listing. It lets everything through.
struct SwapOnFirstSight {
  std::string folder, alt;
  ino_t ino = 0;
  bool swapped = false;

  SwapOnFirstSight(std::string f, std::string a, const std::string& elsewhere) : folder(std::move(f)), alt(std::move(a)) {
    fs::create_directory_symlink(elsewhere, alt);
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    ino = st.st_ino;
  }
  EntryFilter filter() {
    return [this](const std::string& p) -> base::Result<> {
      struct stat st {};
      if (!swapped && ::stat(p.c_str(), &st) == 0 && st.st_ino == ino) {
        swapped = ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0;
        EXPECT_TRUE(swapped) << std::strerror(errno);
      }
      return {};
    };
  }
};

// The walk lists the folder it opened, not whatever its path names by then: the folder's own
// file is found and nothing of where the link swapped in leads.
TEST(Scan, AFolderSwappedForALinkAfterItsCheckIsStillTheOneListed) {
  TempDir dir;
  dir.write("root/sub/s1", "in sub");
  dir.write("outside/leak", "outside bytes");
  SwapOnFirstSight swap(dir.file("root/sub"), dir.file("root/alt"), dir.file("outside"));
  auto scan = native()->scan_upload_targets({dir.file("root")}, true, swap.filter());
  ASSERT_TRUE(scan);
  EXPECT_TRUE(swap.swapped);
  EXPECT_EQ(scan->files, std::vector<std::string>{dir.file("root/sub/s1")});
  EXPECT_EQ(scan->stats.total_bytes, 6);
}

TEST(FileTag, IsAPercentAndEightUrlSafeCharacters) {
  const std::string shape = "^%[A-Za-z0-9_-]{8}$";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto tag = generate_file_tag();
    ASSERT_TRUE(tag);
    EXPECT_TRUE(test_support::full_match(*tag, shape)) << *tag;
    seen.insert(*tag);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---- against the fake platform ----

// Two RSA key pairs made once for the suite: the session user's and another platform user's.
struct Keys {
  TempDir dir{"varnic-transfer-keys"};
  std::string user_pem, other_pem;  // public keys
  base::Bytes user_der;
  Keys() {
    for (const char* who : {"user", "other"}) {
      const std::string key = dir.file(std::string(who) + ".key");
      sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + shell_quote(key) + " 2>&1");
      sh("openssl pkey -in " + shell_quote(key) + " -pubout -out " + shell_quote(key + ".pub"));
    }
    user_pem = read_file(dir.file("user.key.pub"));
    other_pem = read_file(dir.file("other.key.pub"));
    sh("openssl pkey -in " + shell_quote(dir.file("user.key")) + " -pubout -outform DER -out " +
       shell_quote(dir.file("user.der")));
    const std::string der = read_file(dir.file("user.der"));
    user_der.assign(der.begin(), der.end());
  }
  std::string private_key(const std::string& who) const { return dir.file(who + ".key"); }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

struct RegisterBody {
  std::string kind = "user";
  std::string id;
  std::string public_key_pem;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("kind", &RegisterBody::kind), field("id", &RegisterBody::id),
                        field("publicKeyPem", &RegisterBody::public_key_pem)};
  }
};

struct LoggedRequest {
  std::string method, path, cookie, body;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("method", &LoggedRequest::method), field("path", &LoggedRequest::path),
                        field("cookie", &LoggedRequest::cookie), field("body", &LoggedRequest::body)};
  }
};

struct FiledKey {
  std::string key_type, owner, file, key;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("keyType", &FiledKey::key_type), field("owner", &FiledKey::owner),
                        field("file", &FiledKey::file), field("key", &FiledKey::key)};
  }
};

struct Chunk {
  std::uint8_t status = 0;
  std::optional<base::Bytes> content;
};

class Platform : public ::testing::Test {
 protected:
  static constexpr int kChunkSize = 1024;
  static constexpr std::uint32_t kStreamId = 41;  // the id a request's own streams take

  void SetUp() override {
    ASSERT_TRUE(platform.ok());
    user->id = "user-1";
    user->account_name = "alice";
    user->public_key_der = keys().user_der;
    post("/_test/register", *base::json::encode(RegisterBody{"user", "user-1", keys().user_pem}));
    post("/_test/register", *base::json::encode(RegisterBody{"user", "user-2", keys().other_pem}));
    post("/_test/config", R"({"chunkSize": 1024})");
    client = vmcontrol::testing::loopback_platform_client(platform.port());
    ASSERT_TRUE(client);
    use(client);
  }

  void use(std::shared_ptr<vmcontrol::PlatformClient> c) {
    conn = MemoryConnection::create(user, std::move(c));
  }

  std::string post(const std::string& path, const std::string& body) {
    const std::string file = scratch.file("body.json");
    test_support::write_file(file, body);
    return sh("curl -s -X POST -H 'Content-Type: application/json' --data-binary @" + shell_quote(file) + " " +
              shell_quote(platform.url(path)));
  }
  std::string get(const std::string& path) { return sh("curl -s " + shell_quote(platform.url(path))); }

  template <typename T>
  T get_json(const std::string& path) {
    T out{};
    auto ok = base::json::decode(get(path), out);
    EXPECT_TRUE(ok) << path << ": " << (ok ? "" : ok.error().text());
    return out;
  }

  std::vector<LoggedRequest> requests() { return get_json<std::vector<LoggedRequest>>("/_test/requests"); }

  // The raw bytes of chunk n of a platform file.
  std::string chunk(const std::string& file_id, int n) {
    const std::string out = scratch.file("chunk.bin");
    sh("curl -s -o " + shell_quote(out) + " " + shell_quote(platform.url("/files/" + file_id + "/" + std::to_string(n))));
    return read_file(out);
  }

  // The file key filed for `file_id`, unwrapped by openssl with the private key of `who`.
  std::string unwrapped_key(const FiledKey& k, const std::string& who) {
    auto wrapped = base::base64_decode(k.key);
    EXPECT_TRUE(wrapped);
    if (!wrapped) return "";
    test_support::write_file(scratch.file("wrapped.bin"),
                             std::string_view(reinterpret_cast<const char*>(wrapped->data()), wrapped->size()));
    sh("openssl pkeyutl -decrypt -inkey " + shell_quote(keys().private_key(who)) +
       " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in " +
       shell_quote(scratch.file("wrapped.bin")) + " -out " + shell_quote(scratch.file("key.bin")));
    return read_file(scratch.file("key.bin"));
  }

  // Every chunk of the platform file, decrypted by openssl with `key` and its own leading IV.
  std::string decrypted(const std::string& file_id, std::size_t size, const std::string& key) {
    std::string plain;
    const int chunks = static_cast<int>((size + kChunkSize - 1) / kChunkSize);
    for (int n = 0; n < chunks; ++n) {
      const std::string c = chunk(file_id, n);
      const std::size_t want = std::min<std::size_t>(kChunkSize, size - static_cast<std::size_t>(n) * kChunkSize);
      // 16 bytes of IV and the padded ciphertext: a full chunk is the chunk size + 32.
      EXPECT_EQ(c.size(), 16 + (want / 16 + 1) * 16) << "chunk " << n;
      if (c.size() < 16) return "";
      test_support::write_file(scratch.file("ct.bin"), c.substr(16));
      sh("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(c.substr(0, 16)) + " -in " +
         shell_quote(scratch.file("ct.bin")) + " -out " + shell_quote(scratch.file("pt.bin")));
      plain += read_file(scratch.file("pt.bin"));
    }
    return plain;
  }

  std::vector<Chunk> chunks() {
    std::vector<Chunk> out;
    for (const auto& c : conn->chunks()) out.push_back({c.status, c.content});
    return out;
  }

  template <typename T>
  std::vector<T> data_records() {
    std::vector<T> out;
    for (const auto& c : chunks()) {
      if (c.status != vmcontrol::StreamOKTag || !c.content) continue;
      T rec;
      EXPECT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, rec));
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Runs an upload with a relay that keeps every progress record.
  base::Result<TransferStats> upload(const std::string& path, const std::string& name, const EntryFilter& filter = {},
                                     std::vector<TransferStats>* seen = nullptr) {
    base::Channel<TransferStats> progress;
    std::vector<TransferStats> got;
    std::thread relay([&] {
      while (auto r = progress.recv()) got.push_back(*r);
    });
    auto out =
        op->upload(test_support::transfer_peer(conn, kStreamId), path, name, "p1", "top", "sess-9", progress, filter);
    progress.close();
    relay.join();
    if (seen) *seen = got;
    return out;
  }

  test_support::FakeServer platform{"fake_platform.py"};
  TempDir scratch{"varnic-transfer-scratch"};
  TempDir tree{"varnic-transfer-tree"};
  std::shared_ptr<vmcontrol::UserInfo> user = std::make_shared<vmcontrol::UserInfo>();
  std::shared_ptr<vmcontrol::PlatformClient> client;
  std::shared_ptr<MemoryConnection> conn;
  std::shared_ptr<NativeFileOperator> op = native();
};

// A tree of three files: every chunk decrypts with the filed key, the key opens with the
// owner's private key, each entry name carries a tag, and progress comes per file.
TEST_F(Platform, UploadedTreeDecryptsWithTheFiledKey) {
  const std::map<std::string, std::string> content = {
      {"a.txt", "hello"}, {"my file.txt", pattern_bytes(2 * kChunkSize + 500, 1)}, {"sub/c.bin", pattern_bytes(kChunkSize, 2)}};
  for (const auto& [name, bytes] : content) tree.write("up/" + name, bytes);
  LogRecorder log;
  std::vector<TransferStats> seen;
  auto done = upload(tree.file("up"), "", {}, &seen);
  ASSERT_TRUE(done) << done.error().text();
  std::int64_t total = 0;
  for (const auto& [_, bytes] : content) total += static_cast<std::int64_t>(bytes.size());
  EXPECT_EQ(done->type, "overall");
  EXPECT_EQ(done->transferred_files, 3);
  EXPECT_EQ(done->transferred_bytes, total);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].transferred_bytes, 5);  // a.txt first: sorted walk
  EXPECT_EQ(seen[2].transferred_files, 3);

  // Every platform call carried the operation's session.
  const auto reqs = requests();
  for (const auto& r : reqs) EXPECT_EQ(r.cookie, "VN_AUTH=sess-9") << r.method << " " << r.path;
  // The folders, then the files below them.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /directories/top");
  EXPECT_EQ(reqs[0].body, R"({"name":"up"})");
  const std::string entry = R"(^/directories/[^/]+/my%20file\.txt%25[A-Za-z0-9_-]{8}$)";
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const LoggedRequest& r) {
    return r.method == "PUT" && test_support::full_match(r.path, entry);
  }));
  const std::string spec = R"re(^\{"name":"my file\.txt","mimeType":"text/plain; charset=utf-8","size":2548,"modified":[0-9]+000,"project":"p1"\}$)re";
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const LoggedRequest& r) {
    return r.path == "/files" && test_support::full_match(r.body, spec);
  })) << "no POST /files with the expected spec: " << [&] {
    std::string bodies;
    for (const auto& r : reqs) if (r.path == "/files") bodies += r.body + "\n";
    return bodies;
  }();

  const auto filed = get_json<std::vector<FiledKey>>("/_test/keys");
  ASSERT_EQ(filed.size(), 3u);
  std::set<std::string> plains;
  for (const auto& k : filed) {
    EXPECT_EQ(k.key_type, "User");
    EXPECT_EQ(k.owner, "user-1");
    const std::string key = unwrapped_key(k, "user");
    ASSERT_EQ(key.size(), 32u);
    const auto info = get_json<apiclient::FileInfo>("/files/" + k.file);
    plains.insert(decrypted(k.file, static_cast<std::size_t>(info.size), key));
  }
  std::set<std::string> want;
  for (const auto& [_, bytes] : content) want.insert(bytes);
  EXPECT_EQ(plains, want);

  // Each file's own stream: its records name it and end with all its bytes read.
  const auto records = data_records<CurrentFileTransferStats>();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().type, "file");
  EXPECT_EQ(records.back().name, "c.bin");
  EXPECT_EQ(records.back().transferred_bytes, kChunkSize);
  EXPECT_EQ(records.back().total_bytes, kChunkSize);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const CurrentFileTransferStats& r) { return r.name == "my file.txt"; }),
            3);
  EXPECT_TRUE(any_line_has(log.take(), "uploaded file params directoryid:"));
}

// A file filed under another platform user: the key is wrapped for that user's key, fetched
// with the request's own session.
TEST_F(Platform, KeyOfAFileOwnedByAnotherUserIsWrappedForThem) {
  post("/_test/config", R"({"fileOwner": "user-2"})");
  tree.write("one.bin", pattern_bytes(100, 3));
  auto done = upload(tree.file("one.bin"), "renamed.bin");
  ASSERT_TRUE(done) << done.error().text();
  const auto filed = get_json<std::vector<FiledKey>>("/_test/keys");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].owner, "user-2");
  const std::string key = unwrapped_key(filed[0], "other");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(decrypted(filed[0].file, 100, key), pattern_bytes(100, 3));
  const auto reqs = requests();
  auto fetch = std::find_if(reqs.begin(), reqs.end(),
                            [](const LoggedRequest& r) { return r.path == "/users/user-2/publickey"; });
  ASSERT_NE(fetch, reqs.end());
  EXPECT_EQ(fetch->cookie, "VN_AUTH=sess-9");
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const LoggedRequest& r) {
    return r.method == "PUT" && r.path.find("/renamed.bin%25") != std::string::npos;
  }));
}

// Without a stream of its own the file still goes once, keyed and entered.
TEST_F(Platform, RefusedFileStreamStillSendsTheFileOnce) {
  conn->refuse_streams(base::Error("no streams today"));
  tree.write("big.bin", pattern_bytes(3 * kChunkSize, 4));
  auto done = upload(tree.file("big.bin"), "");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->transferred_files, 1);
  EXPECT_EQ(done->transferred_bytes, 3 * kChunkSize);
  int chunk_puts = 0, keys_posted = 0, entries = 0;
  for (const auto& r : requests()) {
    if (r.method == "PUT" && r.path.starts_with("/files/")) ++chunk_puts;
    if (r.method == "POST" && r.path.ends_with("/keys")) ++keys_posted;
    if (r.method == "PUT" && r.path.starts_with("/directories/")) ++entries;
  }
  EXPECT_EQ(chunk_puts, 3);
  EXPECT_EQ(keys_posted, 1);
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(conn->chunks().empty());
}

// The filter keeps a stricter folder and a link out of the drive from being sent; a link to a
// folder reaches the file step, fails there and the walk goes on, and the upload answers that
// failure rather than success, counting every file it handled.
TEST_F(Platform, FilteredEntriesAreNotSentAndALinkToAFolderFailsAlone) {
  tree.write("up/a.txt", "aaa");
  tree.write("up/secret/s.txt", "sss");
  tree.write("up/z.txt", "zzz");
  tree.write("outside.txt", "out");
  fs::create_symlink(tree.file("outside.txt"), tree.file("up/out-link"));
  fs::create_symlink(tree.file("up/secret"), tree.file("up/dir-link"));
  const std::set<std::string> refused = {tree.file("up/secret"), tree.file("up/out-link")};
  LogRecorder log;
  std::vector<TransferStats> seen;
  auto done = upload(
      tree.file("up"), "",
      [&](const std::string& p) -> base::Result<> {
        if (refused.contains(p)) return base::fail("User cannot read in this path");
        return {};
      },
      &seen);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("1 of 3 files were not uploaded, the first: ")) << done.error().text();
  // a.txt and z.txt went; dir-link failed and counts all the same.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().transferred_files, 3);
  EXPECT_EQ(seen.back().transferred_bytes, 6);
  const auto filed = get_json<std::vector<FiledKey>>("/_test/keys");
  EXPECT_EQ(filed.size(), 2u);
  int dirs = 0;
  for (const auto& r : requests()) {
    if (r.method == "POST" && r.path.starts_with("/directories/")) ++dirs;
    EXPECT_EQ(r.body.find("s.txt"), std::string::npos);
    EXPECT_EQ(r.body.find("out-link"), std::string::npos);
  }
  EXPECT_EQ(dirs, 1);
  const auto lines = log.take();
  EXPECT_TRUE(any_line_has(lines, "skipping path " + tree.file("up/secret") + ": user cannot read in this path"));
  const auto records = data_records<CurrentFileTransferStats>();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const CurrentFileTransferStats& r) {
    return r.name == "dir-link" && r.error != nullptr;
  }));
}

TEST_F(Platform, AMissingRootEndsTheUpload) {
  auto done = upload(tree.file("none"), "");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(requests().empty());
}

// ---- scripted failures ----

struct FailureCase {
  const char* name;
  std::function<void(RecordingPlatformClient&)> script;
  std::vector<std::string> first_file_calls;
};

// The first of two files fails at one step; the second goes through, both count, and the
// upload answers the failure with a code of its own.
TEST_F(Platform, AFailingFileStepIsAnsweredAndTheWalkGoesOn) {
  const base::Error boom("scripted failure");
  const FailureCase cases[] = {
      {"file record", [&](RecordingPlatformClient& c) { c.script_create_file(base::fail(boom)); }, {"create_file"}},
      {"transfer at chunk 2",
       [&](RecordingPlatformClient& c) { c.script_upload({{1024, 1024}, 1, boom}); },
       {"create_file", "upload_file"}},
      {"key registration", [&](RecordingPlatformClient& c) { c.script_add_user_file_key(base::fail(boom)); },
       {"create_file", "upload_file", "add_user_file_key"}},
      {"directory entry", [&](RecordingPlatformClient& c) { c.script_add_directory_entry(base::fail(boom)); },
       {"create_file", "upload_file", "add_user_file_key", "add_directory_entry"}},
  };
  tree.write("up/a.bin", pattern_bytes(2048, 5));
  tree.write("up/b.bin", pattern_bytes(10, 6));
  user->id = "owner-1";  // the recording platform's owner of new files
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = std::make_shared<RecordingPlatformClient>();
    c.script(*recording);
    use(recording);
    std::vector<TransferStats> seen;
    auto done = upload(tree.file("up"), "", {}, &seen);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with("1 of 2 files were not uploaded, the first: ")) << done.error().text();
    EXPECT_TRUE(done.error().text().ends_with("scripted failure")) << done.error().text();
    EXPECT_EQ(done.error().code(), storage::files::kErrNotAllUploaded);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].transferred_files, 1);
    EXPECT_EQ(seen[1].transferred_files, 2);
    EXPECT_EQ(seen.back().transferred_bytes, 10);  // the failed file's record holds only its error
    std::vector<std::string> want = {"create_directory"};
    want.insert(want.end(), c.first_file_calls.begin(), c.first_file_calls.end());
    for (const char* step : {"create_file", "upload_file", "add_user_file_key", "add_directory_entry"}) {
      want.push_back(step);
    }
    EXPECT_EQ(recording->calls(), want);
    ASSERT_EQ(recording->add_directory_entry_calls().empty(), false);
    EXPECT_EQ(recording->add_directory_entry_calls().back().target_type, "File");
  }
}

// As the scan, the upload sends the files of the folder it opened: a link swapped in for the
// folder after its check brings nothing of where it leads.
TEST_F(Platform, AFolderSwappedForALinkAfterItsCheckSendsOnlyItsOwnFiles) {
  auto recording = std::make_shared<RecordingPlatformClient>();
  use(recording);
  tree.write("up/sub/s1", "in sub");
  tree.write("outside/leak", "outside bytes");
  SwapOnFirstSight swap(tree.file("up/sub"), tree.file("up/alt"), tree.file("outside"));
  user->id = "owner-1";  // the recording platform's owner of new files
  auto done = upload(tree.file("up"), "", swap.filter());
  ASSERT_FALSE(done);
  // The file is read from the descriptor the upload holds, and named as the walk reached it.
  EXPECT_EQ(done.error().text(),
            "1 of 2 files were not uploaded, the first: read failed: read " + tree.file("up/alt") + ": Is a directory");
  EXPECT_TRUE(swap.swapped);
  std::vector<std::string> contents;
  for (const auto& [id, bytes] : recording->uploaded()) contents.push_back(base::to_string(bytes));
  EXPECT_EQ(contents, std::vector<std::string>{"in sub"});
  // The link put in place before the swap is sent as a file of its name and fails at its read,
  // as a link to a folder always does.
  std::vector<std::string> names;
  for (const auto& call : recording->create_file_calls()) names.push_back(call.file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alt", "s1"}));
}

TEST_F(Platform, AFailingFolderEndsTheUpload) {
  auto recording = std::make_shared<RecordingPlatformClient>();
  recording->script_create_directory(base::fail(base::Error("no folder")));
  use(recording);
  tree.write("up/a.bin", "x");
  auto done = upload(tree.file("up"), "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "no folder");
  EXPECT_EQ(recording->calls(), std::vector<std::string>{"create_directory"});
}

// ---- downloads ----

class Download : public Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    // A platform file of three chunks, put there by the same client with a known key.
    content = pattern_bytes(2 * kChunkSize + 300, 7);
    scratch.write("src.bin", content);
    apiclient::NewFileSpec spec;
    spec.name = "src.bin";
    spec.size = static_cast<std::int64_t>(content.size());
    auto file = client->create_file(spec, {});
    ASSERT_TRUE(file);
    file_id = file->id;
    apiclient::UploadFileOpts up;
    up.file_info = *file;
    up.file_path = scratch.file("src.bin");
    up.key = key;
    ASSERT_TRUE(client->upload_file(up).ok());
    post("/_test/reset", "{}");
    fs::create_directory(tree.file("in"));
  }

  DownloadOutcome download(const std::string& name, bool overwrite, vmcontrol::wire::Any k = {}) {
    if (k.is_nil()) k = vmcontrol::wire::Any(key);
    return op->download_file(test_support::transfer_peer(conn, kStreamId), tree.file("in"), name, file_id, "sess-9", k,
                             overwrite);
  }

  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string content;
  std::string file_id;
  base::Bytes key = base::Bytes(32, 0x5a);
};

TEST_F(Download, WritesTheFileAndReportsEveryChunk) {
  auto got = download("out.bin", false);
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(read_file(tree.file("in/out.bin")), content);
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{"out.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(tree.file("in/out.bin").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);

  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->chunks_transferred, 3);
  EXPECT_EQ(got.record->bytes_transferred, static_cast<std::int64_t>(content.size()));
  const auto records = data_records<FileTransferStats>();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.type, "");
    EXPECT_EQ(r.chunks_total, 3);
    EXPECT_EQ(r.error, nullptr);
  }
  EXPECT_EQ(records.back().chunks_transferred, records.back().chunks_total);
  EXPECT_DOUBLE_EQ(records.back().progress, 1.0);
  const auto all = chunks();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().status, 8);  // open
  EXPECT_EQ(all.back().status, vmcontrol::StreamClosedTag);
  for (const auto& r : requests()) EXPECT_EQ(r.cookie, "VN_AUTH=sess-9") << r.path;
}

TEST_F(Download, RefusesBeforeAnyTransfer) {
  tree.write("in/taken.bin", "old");
  fs::create_directory(tree.file("in/folder"));
  tree.write("plain", "x");
  struct Case {
    const char* name;
    std::string dir;
    bool overwrite;
    vmcontrol::wire::Any key;
    std::string code;  // or, when empty, the start of the text
    std::string text;
  };
  const Case cases[] = {
      {"taken.bin", "in", false, {}, "file-exists", ""},
      {"folder", "in", true, {}, "is-directory", ""},
      {"../x", "in", false, {}, "invalid-file-name", ""},
      {"", "in", false, {}, "empty-file-name", ""},
      {"new.bin", "none", false, {}, "path-dne", ""},
      {"new.bin", "plain", false, {}, "not-a-directory", ""},
      {"new.bin", "in", false, vmcontrol::wire::Any(5), "", "bad key: could not extract bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.dir);
    auto got = op->download_file(test_support::transfer_peer(conn, kStreamId), tree.file(c.dir), c.name, file_id,
                                 "sess-9", c.key.is_nil() ? vmcontrol::wire::Any(key) : c.key, c.overwrite);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.record);
    if (!c.code.empty()) EXPECT_EQ(got.error->code(), c.code) << got.error->text();
    else EXPECT_TRUE(got.error->text().starts_with(c.text)) << got.error->text();
  }
  EXPECT_EQ(read_file(tree.file("in/taken.bin")), "old");
  EXPECT_EQ(names_in(tree.file("in")), (std::vector<std::string>{"folder", "taken.bin"}));
  EXPECT_TRUE(conn->chunks().empty());
}

// With overwrite a file is replaced, and so is a link, itself: what it points to stays.
TEST_F(Download, OverwriteReplacesAFileOrTheLinkItself) {
  tree.write("in/old.bin", "old content");
  tree.write("elsewhere.txt", "keep me");
  fs::create_symlink(tree.file("elsewhere.txt"), tree.file("in/link.bin"));
  for (const char* name : {"old.bin", "link.bin"}) {
    SCOPED_TRACE(name);
    auto got = download(name, true);
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_FALSE(fs::is_symlink(tree.file(std::string("in/") + name)));
    EXPECT_EQ(read_file(tree.file(std::string("in/") + name)), content);
  }
  EXPECT_EQ(read_file(tree.file("elsewhere.txt")), "keep me");
}

// A transfer failing at its second chunk leaves the old file as it was and no temporary file;
// the outcome has the final record and the failure.
TEST_F(Download, AFailedTransferKeepsTheOldFile) {
  tree.write("in/old.bin", "old content");
  post("/_test/reply", R"({"method": "GET", "path": "/files/)" + file_id + R"(/1", "status": 500, "body": {"error": "boom", "message": "chunk lost"}})");
  auto got = download("old.bin", true);
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.record);
  EXPECT_LT(got.record->chunks_transferred, 3);
  EXPECT_NE(got.record->error, nullptr);
  EXPECT_EQ(read_file(tree.file("in/old.bin")), "old content");
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{"old.bin"});
  EXPECT_EQ(chunks().back().status, vmcontrol::StreamClosedTag);
}

// A platform client that lets a test act while the transfer runs.
class HookedClient final : public vmcontrol::PlatformClient {
 public:
  HookedClient(std::shared_ptr<vmcontrol::PlatformClient> inner, std::function<void()> during)
      : inner_(std::move(inner)), during_(std::move(during)) {}
  base::Result<apiclient::Directory> create_directory(const std::string& p, const std::string& n,
                                                      const apiclient::RequestOpts& o) override {
    return inner_->create_directory(p, n, o);
  }
  base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& f,
                                                const apiclient::RequestOpts& o) override {
    return inner_->create_file(f, o);
  }
  apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& o) override { return inner_->upload_file(o); }
  base::Result<apiclient::FileKey> add_user_file_key(const apiclient::AddUserFileKeyOpts& o) override {
    return inner_->add_user_file_key(o);
  }
  base::Result<apiclient::RSAPublicKey> get_user_public_key(const std::string& u,
                                                            const apiclient::RequestOpts& o) override {
    return inner_->get_user_public_key(u, o);
  }
  base::Result<apiclient::Directory> add_directory_entry(const apiclient::AddDirectoryEntryOpts& o) override {
    return inner_->add_directory_entry(o);
  }
  base::Result<apiclient::FileInfo> get_file_info(const std::string& id, const apiclient::RequestOpts& o) override {
    return inner_->get_file_info(id, o);
  }
  apiclient::TransferResult download_file(const apiclient::DownloadFileOpts& o) override {
    during_();
    return inner_->download_file(o);
  }

 private:
  std::shared_ptr<vmcontrol::PlatformClient> inner_;
  std::function<void()> during_;
};

TEST_F(Download, AFileThatAppearsMeanwhileIsNotReplaced) {
  use(std::make_shared<HookedClient>(client, [&] { tree.write("in/racer.bin", "racer"); }));
  auto got = download("racer.bin", false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->code(), "file-exists");
  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->chunks_transferred, 3);
  EXPECT_EQ(read_file(tree.file("in/racer.bin")), "racer");
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{"racer.bin"});
}

// A download killed part-way leaves its temporary file; the next download of the same target
// takes that file's place and leaves none behind. The leftover is made by keeping a second name
// of a running download's temporary file and giving it back its name once that download ended.
TEST_F(Download, TheNextDownloadReplacesALeftoverTemporaryFile) {
  std::string temp_name;
  use(std::make_shared<HookedClient>(client, [&] {
    for (const auto& name : names_in(tree.file("in"))) {
      if (name.starts_with(".download-")) temp_name = name;
    }
    ASSERT_FALSE(temp_name.empty());
    fs::create_hard_link(tree.file("in/" + temp_name), tree.file("kept"));
  }));
  ASSERT_TRUE(download("out.bin", false).ok());
  ASSERT_FALSE(temp_name.empty());
  fs::rename(tree.file("kept"), tree.file("in/" + temp_name));
  ASSERT_TRUE(fs::remove(tree.file("in/out.bin")));

  use(client);
  auto got = download("out.bin", false);
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(read_file(tree.file("in/out.bin")), content);
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{"out.bin"});
}

// Two downloads of one target at once: the second is refused and the first is not disturbed.
TEST_F(Download, ADownloadUnderWayIsNotTakenForALeftover) {
  std::optional<DownloadOutcome> second;
  use(std::make_shared<HookedClient>(client, [&] { second = download("out.bin", false); }));
  auto first = download("out.bin", false);
  ASSERT_TRUE(first.ok()) << first.error->text();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->ok());
  EXPECT_NE(second->error->text().find("another download of this file is under way"), std::string::npos)
      << second->error->text();
  EXPECT_EQ(read_file(tree.file("in/out.bin")), content);
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{"out.bin"});
}

// The child of the next test: a download into the folder it is given from the platform at the
// given port, which the platform holds at its second chunk until the test kills this process.
// It runs only when that test starts it.
TEST(DownloadChild, DISABLED_DownloadsUntilKilled) {
  const char* port = std::getenv("VARNIC_CHILD_PLATFORM_PORT");
  const char* folder = std::getenv("VARNIC_CHILD_FOLDER");
  const char* file_id = std::getenv("VARNIC_CHILD_FILE_ID");
  ASSERT_TRUE(port && folder && file_id);
  auto user = std::make_shared<vmcontrol::UserInfo>();
  user->id = "user-1";
  auto conn = MemoryConnection::create(user, vmcontrol::testing::loopback_platform_client(std::atoi(port)));
  auto got = native()->download_file(test_support::transfer_peer(conn, 41), folder, "out.bin", file_id, "sess-9",
                                     vmcontrol::wire::Any(base::Bytes(32, 0x5a)), false);
  ADD_FAILURE() << "the download ended before it was killed: " << (got.ok() ? "ok" : got.error->text());
}

// A download killed for real in the middle of its transfer (another process, SIGKILL, after part
// of the file is on disk) leaves its temporary file; the next download of that target replaces it
// and leaves nothing but the file.
TEST_F(Download, AfterADownloadIsKilledMidWayTheNextLeavesNoTemporaryFile) {
  post("/_test/reply", R"({"method": "GET", "path": "/files/)" + file_id +
                           R"(/1", "status": 200, "body": "", "delay": 600})");
  char self[PATH_MAX + 1] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, PATH_MAX), 0);
  const std::string out = scratch.file("child.out");
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=DownloadChild.DISABLED_DownloadsUntilKilled"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VARNIC_CHILD_PLATFORM_PORT=" + std::to_string(platform.port()));
  env.push_back("VARNIC_CHILD_FOLDER=" + tree.file("in"));
  env.push_back("VARNIC_CHILD_FILE_ID=" + file_id);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self, &actions, nullptr, argv.data(), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);

  // Killed once the first chunk is written and the second is on its way.
  auto temporary = [&]() -> std::optional<std::string> {
    for (const auto& name : names_in(tree.file("in"))) {
      if (name.starts_with(".download-") && fs::file_size(tree.file("in/" + name)) > 0) return name;
    }
    return std::nullopt;
  };
  std::optional<std::string> left;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 12000 && !(left = temporary()); ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  if (!ended) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_FALSE(ended) << read_file(out);
  ASSERT_TRUE(left) << "no partly written temporary file: " << read_file(out);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{*left});

  post("/_test/reset", "{}");
  auto got = download("out.bin", false);
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(read_file(tree.file("in/out.bin")), content);
  EXPECT_EQ(names_in(tree.file("in")), std::vector<std::string>{"out.bin"});
}

}  // namespace
}  // namespace storage::files
