// The remote operators over a scripted account client, the in-memory VM-control connection and
// the recording platform client.
#include "pattern.h"
#include "vmserver/fileops/remote_file_operator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "crypto/keys.h"
#include "apiclient/types/rsa.h"
#include "crypto/rsa.h"
#include "vmcontrol/log_recorder.h"
#include "vmcontrol/memory_connection.h"
#include "vmcontrol/recording_platform_client.h"
#include "scripted_client.h"
#include "storage/acl/acl.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "storage/files/registry.h"
#include "storage/files/transfer_peer.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/records.h"
#include "vmserver/accounts/box_client.h"
#include "vmserver/accounts/dropbox_client.h"
#include "vmserver/accounts/google_client.h"
#include "vmserver/accounts/onedrive_client.h"
#include "vmserver/accounts/sftp_client.h"
#include "vmserver/accounts/user.h"
#include "vmserver/oauth/token.h"

namespace {

using vmserver::fileops::RemoteFileOperator;
using fileops_test::ScriptedClient;
using storage::files::CurrentFileTransferStats;
using storage::files::TransferStats;
using vmcontrol::testing::MemoryConnection;
using vmcontrol::testing::RecordingPlatformClient;

// The static is built by the first call and shared by all later ones, so the slow RSA key
// generation runs once per test process. Each Peer's user therefore carries the same public key,
// and a test that has to tell two keys apart must generate another one itself.
const base::Bytes& user_key_der() {
  static const base::Bytes der = [] {
    auto key = crypto::gen_key_rsa();
    return *crypto::pub_key_to_der(key->public_key());
  }();
  return der;
}

// One connection, as an upload or download runs on it.
struct Peer {
  // The default initializer runs before the constructor body, so the recording client already
  // exists when `wrap` is called with it. Tests script and read this object directly, whether or
  // not another client stands in front of it on the connection.
  std::shared_ptr<RecordingPlatformClient> platform = std::make_shared<RecordingPlatformClient>();
  // Holds the platform client that was handed over at creation: the recording one itself, or
  // whatever `wrap` returned around it.
  std::shared_ptr<MemoryConnection> conn;

  // `wrap` puts a platform client of the test's own in front of the recording one.
  using Wrap = std::function<std::shared_ptr<vmcontrol::PlatformClient>(std::shared_ptr<RecordingPlatformClient>)>;
  // An empty std::function converts to false, so a Peer made without arguments connects the
  // recording client directly. A given `wrap` is called once, during construction; a test may use
  // that moment to keep its own pointer to the client it builds.
  explicit Peer(const Wrap& wrap = {}) {
    auto user = MemoryConnection::user_with(vmcontrol::PermAll);
    user->id = "owner-1";  // the recording platform's owner of every new file
    // With the id above, the session's user is the owner of the new files, so the key to wrap a
    // file's key with is at hand on the user. A test that needs the owner's key fetched from the
    // platform changes the id afterwards.
    user->public_key_der = user_key_der();
    conn = MemoryConnection::create(user, wrap ? wrap(platform) : platform);
  }
  // What the operators reach beyond the drive, as the file service hands it to them for a
  // request with the id 5.
  storage::files::TransferPeer transfer() const { return test_support::transfer_peer(conn, 5); }
  // Uploads of `n` files of one chunk of `bytes` each.
  void script_uploads(int n, std::int64_t bytes) {
    // Each call queues the script for one upload, and uploads take the scripts in the order they
    // were queued. script_uploads(2, 1) thus serves two files, each reporting a single chunk of 1
    // byte; a third file would find no script of its own.
    for (int i = 0; i < n; ++i) platform->script_upload({{bytes}, {}, {}});
  }

  // The messages of each stream, in opening order: the data chunks decoded, and whether the
  // stream was closed after them.
  template <typename T>
  struct Stream {
    // Stays empty for a stream that was opened and closed with nothing between, as happens for a
    // file without content.
    std::vector<T> messages;
    bool closed = false;
  };
  // Rebuilds the streams from the flat list of chunks the connection recorded. A chunk is filed
  // under the stream opened last, not matched by an id, so the result holds only where one stream
  // ends before the next opens. The statuses 8, 1, 4, 8, 4 give two closed streams, the first with
  // one message and the second with none.
  template <typename T>
  std::vector<Stream<T>> streams() const {
    std::vector<Stream<T>> out;
    for (const auto& c : conn->chunks()) {
      // A new opening starts a new entry, and the other two branches act on the last one. Their
      // check for an empty list keeps out.back() from being called before any stream has been
      // opened.
      if (c.status == 8) {
        out.emplace_back();
      } else if (c.status == 1 && !out.empty()) {
        T m;
        // A chunk that does not decode as T fails the test here but does not stop the loop. The
        // message is still added, so the counts taken from the result keep matching the number of
        // data chunks.
        EXPECT_TRUE(vmcontrol::msgpack_handle().decode(*c.content, m));
        out.back().messages.push_back(m);
      } else if (c.status == 4 && !out.empty()) {
        out.back().closed = true;
      }
    }
    return out;
  }
};

// Runs one upload, taking its running totals as the file service's relay would.
struct UploadRun {
  base::Result<TransferStats> result;
  // Filled by the relay thread while the upload runs, and complete only after that thread has been
  // joined.
  std::vector<TransferStats> totals;
};
// Calls the operator's upload on the caller's thread while a second thread drains the progress
// channel. The name argument is passed as an empty string and the session is the fixed
// "platform-session", which tests look for in the calls the platform client recorded.
UploadRun run_upload(RemoteFileOperator& op, Peer& peer, const std::string& path, const std::string& project = "",
                     const std::string& parent = "target") {
  UploadRun run;
  base::Channel<TransferStats> progress;
  // The thread captures `run` and `progress` by reference, so it has to be joined before this
  // function returns them or lets them go. It has to be running before the upload starts, since
  // the totals are sent during the upload and not at its end.
  std::thread relay([&] {
    while (auto t = progress.recv()) run.totals.push_back(*t);
  });
  run.result = op.upload(peer.transfer(), path, "", project, parent, "platform-session", progress, {});
  // Closing ends the relay's loop, because recv() then yields nothing once the totals are taken.
  // Without it the join below would wait forever. The join in turn makes the relay's writes to the
  // totals visible to the caller.
  progress.close();
  relay.join();
  return run;
}

// Drops the value and keeps the error, so that results of different types can stand in one vector
// of base::Result<>.
template <typename T>
base::Result<> outcome(const base::Result<T>& r) {
  if (!r) return base::fail(r.error());
  return {};
}

// The first argument is the path the client is asked for and the second the display name. Tests
// rely on the order of these calls, because listings and the walk follow it: c.txt, then "my file
// %.txt", then empty.txt. The contents add up to 3 + 5 + 0 = 8 bytes, a total that several tests
// expect.
std::shared_ptr<ScriptedClient> sample_tree() {
  auto c = std::make_shared<ScriptedClient>();
  c->add_dir("a", "a");
  c->add_dir("a/b", "b");
  c->add_file("a/b/c.txt", "c.txt", "ccc");
  c->add_file("my file %.txt", "my file %.txt", "hello");
  c->add_file("empty.txt", "empty.txt", "");
  return c;
}

TEST(RemoteFileOperator, CleanRemoteDrivePathKeepsWhatFollowsTheMountPath) {
  // Everything up to and including the first slash goes, and nothing more. "Home-u//docs"
  // therefore keeps its second slash and gives "/docs", while a path without a slash names the
  // drive itself and gives the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"Home-u", ""}, {"Home-u/", ""}, {"Home-u//docs", "/docs"}, {"Home-u/a/b", "a/b"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(vmserver::fileops::clean_remote_drive_path(in), out) << in;
}

TEST(RemoteFileOperator, AListingTakesRoomForWhatTheAccountGave) {
  auto client = sample_tree();
  vmserver::fileops::remoteROFileOperator op(client, true);
  // The account's list takes its room once it is had; a refusal is the listing's answer.
  std::size_t asked = 0;
  // The callback may be called once or in several steps; the sum is what counts. It has to cover
  // at least one File record for each entry returned, and may be larger because strings and other
  // contents take room too.
  auto roomy = op.list_directory("Home-u", false, [&](std::size_t bytes) -> base::Result<void> {
    asked += bytes;
    return {};
  });
  // ASSERT leaves the test at once, which matters here because the next line dereferences the
  // result.
  ASSERT_TRUE(roomy);
  EXPECT_GE(asked, roomy->size() * sizeof(storage::files::File));
  // A callback that refuses at its first call must fail the whole listing, and its error text has
  // to arrive unchanged.
  auto refused =
      op.list_directory("Home-u", false, [](std::size_t) -> base::Result<void> { return base::fail("no room now"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no room now");
}

TEST(RemoteFileOperator, ListingAndMetadataAskTheClientForThePathInsideTheDrive) {
  auto client = sample_tree();
  // An id that begins with a slash can be found only if the operator keeps the second slash of
  // "Home-u//docs". It is also the fourth entry of the root, beside the three that the sample tree
  // puts there.
  client->add_dir("/docs", "docs");
  vmserver::fileops::remoteROFileOperator op(client, true);
  // The hidden flag makes no difference to a remote listing: both values return the same four
  // entries in the same order.
  for (bool hidden : {false, true}) {
    auto root = op.list_directory("Home-u", hidden, {});
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 4u);
    EXPECT_EQ((*root)[0].id, "a");
  }
  EXPECT_TRUE(op.list_directory("Home-u/", false, {}));
  EXPECT_TRUE(op.get_file("Home-u//docs"));
  auto missing = op.get_file("Home-u/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "path-dne") << "the client's error comes back unchanged";
  // Pins the exact requests. Three listings of the root, from "Home-u" twice and "Home-u/" once,
  // all reach the client as an empty path; the two lookups follow, each without the mount name. An
  // additional lookup by the operator would show up here.
  EXPECT_EQ(client->asked(), (std::vector<std::string>{"list ", "list ", "list ", "metadata /docs", "metadata nope"}));
}

TEST(RemoteFileOperator, EveryChangeIsRefusedOnBothOperators) {
  auto client = sample_tree();
  Peer peer;
  vmserver::fileops::remoteROFileOperator ro(client, true);
  vmserver::fileops::remoteRWFileOperator rw(client);
  // The casts give both pointers one type, which the braced list needs before the loop can run
  // over it. The calls in the body then go through the base interface, as they would for an
  // operator that came from the registry.
  for (RemoteFileOperator* op : {static_cast<RemoteFileOperator*>(&ro), static_cast<RemoteFileOperator*>(&rw)}) {
    const storage::ACL acl{};
    // Collecting the results first lets a single loop check them all, with the name telling which
    // call was not refused.
    std::vector<std::pair<const char*, base::Result<>>> refused;
    refused.emplace_back("ApplyPermission", op->apply_permission("Home-u/a", false, acl, true));
    refused.emplace_back("ApplySystemPermissions", op->apply_system_permissions("Home-u"));
    refused.emplace_back("Create", op->create("Home-u/a", "n", "overwrite"));
    refused.emplace_back("CreateDirectory", outcome(op->create_directory("Home-u/a", "n")));
    refused.emplace_back("CreateSymlink", op->create_symlink("Home-u/a", "Home-u/l"));
    refused.emplace_back("Delete", op->remove("Home-u/a", true));
    refused.emplace_back("HideFile", outcome(op->hide_file("Home-u/a")));
    refused.emplace_back("Move", op->move("Home-u/a", "Home-u/b"));
    refused.emplace_back("Read", outcome(op->read("Home-u/empty.txt", 0, 1, {})));
    refused.emplace_back("Rename", op->rename("Home-u/a", "z"));
    refused.emplace_back("UnhideFile", outcome(op->unhide_file("Home-u/.a")));
    refused.emplace_back("Write", op->write("Home-u/empty.txt", "overwrite", base::Bytes{1}));
    refused.emplace_back("ChangePermissions", op->change_permissions("Home-u/a", false, 1, 1, 0644, 0));
    for (const auto& [name, r] : refused) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().code(), "dest-read-only") << name;
    }
    // This method returns a string and has no error to give, so it stands outside the table. The
    // empty result means that no extension is added, even for a name like "run".
    EXPECT_EQ(op->add_executable_extension("Home-u/a/run"), "");
  }
  // Called on the read-write operator by its own type and not through the base pointer, so it is
  // checked separately from the loop above.
  auto perms = rw.set_owner_and_perms("Home-u/a", false, 1, 1, 0644, 0, true);
  ASSERT_FALSE(perms);
  EXPECT_EQ(perms.error().code(), "dest-read-only");
  // Comes after the loop, so it covers the calls on both operators, including the reads and writes
  // of a file that does exist in the tree.
  EXPECT_TRUE(client->asked().empty()) << "refusals ask the account nothing";
}

// Every drive type but "sftpreadwrite" refuses downloads before anything reaches the platform.
TEST(RemoteFileOperator, ReadOnlyDrivesRefuseDownloads) {
  const vmserver::oauth::Token token{"t", "bearer", "", {}};
  // Built without anything behind it. That is enough here, since the operator has to refuse the
  // download without using the client.
  auto sftp_ro = std::make_shared<vmserver::accounts::SFTPROClient>(nullptr, nullptr);
  const std::pair<const char*, std::shared_ptr<vmserver::accounts::OAuthClient>> drives[] = {
      {"onedrive", vmserver::accounts::new_one_drive_client(token)}, {"dropbox", vmserver::accounts::new_drop_box_client(token)},
      {"box", vmserver::accounts::new_box_client(token)},            {"googledrive", vmserver::accounts::new_google_client(token)},
      {"sftpreadonly", sftp_ro}};
  storage::files::FileOperatorRegistry registry(vmcontrol::get_logger());
  // The operators are then made by drive type name through the registry, so the test covers the
  // mapping from name to operator as well as the refusal.
  vmserver::fileops::register_remote_file_operators(registry);
  for (const auto& [type, client] : drives) {
    auto user = std::make_shared<vmserver::accounts::User>();
    user->client = client;
    auto op = registry.create_file_operator(type, vmserver::fileops::account_metadata(user));
    ASSERT_TRUE(op) << type << ": " << op.error().text();
    // Shows that the type name led to the read-only operator. The error code alone would not prove
    // it, because it says nothing about which class answered.
    EXPECT_NE(dynamic_cast<vmserver::fileops::remoteROFileOperator*>(op->get()), nullptr) << type;
    Peer peer;
    auto got = (*op)->download_file(peer.transfer(), "Home-u", "x.bin", "file-1", "s", base::Bytes(32, 1), true);
    ASSERT_FALSE(got.ok()) << type;
    EXPECT_EQ(got.error->code(), "dest-read-only") << type;
    EXPECT_FALSE(got.record) << type;
    // No platform call and no chunk on the connection: the refusal comes before a file is looked
    // up or a stream is opened for progress.
    EXPECT_TRUE(peer.platform->calls().empty()) << type;
    EXPECT_TRUE(peer.conn->chunks().empty()) << type;
  }
}

TEST(RemoteFileOperator, ConstructorsTakeOnlyAUserWithTheirKindOfClient) {
  const vmserver::oauth::Token token{"t", "bearer", "", {}};
  // Makes a user that differs from the others only in its client, so a refusal in the table below
  // comes from the client's kind. A null client is a case of its own.
  auto user_with = [](std::shared_ptr<vmserver::accounts::OAuthClient> c) {
    auto u = std::make_shared<vmserver::accounts::User>();
    u->id = "u";
    u->provider = "x";
    u->client = std::move(c);
    return u;
  };
  auto box = user_with(vmserver::accounts::new_box_client(token));
  auto sftp_rw = user_with(std::make_shared<vmserver::accounts::SFTPRWClient>(nullptr, nullptr));
  auto sftp_ro = user_with(std::make_shared<vmserver::accounts::SFTPROClient>(nullptr, nullptr));
  auto no_client = user_with(nullptr);
  struct Case {
    vmserver::fileops::Constructor* make;
    vmcontrol::wire::Any metadata;
    // The expected log line without its "Error: " prefix. The empty string doubles as the mark for
    // success, which the loop tests by looking at the first character.
    const char* log;  // "" when an operator is made
  };
  // as_map() gives the plain keys and values, and the Any made from them has no account attached.
  // Metadata that was stored and read back looks like this: the fields are all there, but the
  // client cannot be reached, so the constructor must refuse it.
  const vmcontrol::wire::Any stored = vmserver::fileops::account_metadata(box).as_map();  // as read back
  // Two cases succeed for SFTP, each with its own kind of client. The crossed pairs fail, so a
  // read-only client cannot yield a read-write operator, nor the other way round.
  const Case cases[] = {
      {vmserver::fileops::new_box_operator, vmserver::fileops::account_metadata(box), ""},
      {vmserver::fileops::new_box_operator, stored, "invalid metadata for box fileops"},
      {vmserver::fileops::new_box_operator, vmcontrol::wire::Any("text"), "invalid metadata for box fileops"},
      {vmserver::fileops::new_box_operator, vmserver::fileops::account_metadata(no_client), "invalid metadata for box fileops"},
      {vmserver::fileops::new_drop_box_operator, vmserver::fileops::account_metadata(box), "invalid metadata for dropbox fileops"},
      {vmserver::fileops::new_one_drive_operator, vmserver::fileops::account_metadata(box), "invalid metadata for onedrive fileops"},
      {vmserver::fileops::new_google_drive_operator, vmserver::fileops::account_metadata(box),
       "invalid metadata for googledrive fileops"},
      {vmserver::fileops::new_sftp_rw_file_operator, vmserver::fileops::account_metadata(sftp_rw), ""},
      {vmserver::fileops::new_sftp_ro_file_operator, vmserver::fileops::account_metadata(sftp_ro), ""},
      {vmserver::fileops::new_sftp_rw_file_operator, vmserver::fileops::account_metadata(sftp_ro), "invalid metadata for sftp fileops"},
      {vmserver::fileops::new_sftp_ro_file_operator, vmserver::fileops::account_metadata(sftp_rw), "invalid metadata for sftp fileops"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, made before the constructor runs, so the lines taken
    // afterwards belong to that case alone.
    vmcontrol::testing::LogRecorder log;
    auto op = c.make(c.metadata);
    auto lines = log.take();
    if (*c.log == 0) {
      ASSERT_TRUE(op) << op.error().text();
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(op) << c.log;
    // The caller gets the same code in each failing case; which drive's metadata was wrong is told
    // only by the log line checked below.
    EXPECT_EQ(op.error().code(), "no-file-operator");
    ASSERT_EQ(lines.size(), 1u) << c.log;
    EXPECT_EQ(lines[0], std::string("Error: ") + c.log);
  }
  // The table checks only that an operator was made. This adds that the read-write SFTP
  // constructor makes the read-write class.
  EXPECT_NE(dynamic_cast<vmserver::fileops::remoteRWFileOperator*>(vmserver::fileops::new_sftp_rw_file_operator(
                                                             vmserver::fileops::account_metadata(sftp_rw))
                                                             ->get()),
            nullptr);
}

TEST(RemoteFileOperator, AccountMetadataIsTheUsersSixKeysWithTheAccountBeside) {
  auto user = std::make_shared<vmserver::accounts::User>();
  user->id = "ada-box";
  user->account_id = "ada";
  user->provider = "box";
  user->client = std::make_shared<ScriptedClient>();
  auto m = vmserver::fileops::account_metadata(user);
  ASSERT_EQ(m.kind(), vmcontrol::wire::Any::Kind::map);
  // A set compares the keys without regard to the order of the map. The name, email and country
  // were never set on the user, yet their keys must be present.
  std::set<std::string> keys;
  for (const auto& [k, v] : m.as_map()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "account_id", "name", "email", "country", "provider"}));
  // The same pointer comes back, so the operator works with the user's own client and not with
  // another one.
  EXPECT_EQ(vmserver::fileops::get_client(m), user->client);
  // The round trip through msgpack shows both sides of the rule: the encoded value is complete and
  // compares equal afterwards, but the client travels beside the value in memory and is lost, so
  // get_client returns null for the decoded copy.
  auto bytes = vmcontrol::msgpack_handle().encode(m);
  ASSERT_TRUE(bytes);
  vmcontrol::wire::Any back;
  ASSERT_TRUE(vmcontrol::msgpack_handle().decode(*bytes, back));
  EXPECT_EQ(back, m) << "the account takes no part in the value";
  EXPECT_EQ(vmserver::fileops::get_client(back), nullptr);
}

TEST(RemoteUpload, TreeGoesUpInCausalOrderWithTaggedEscapedEntries) {
  auto client = sample_tree();
  vmserver::fileops::remoteROFileOperator op(client, true);
  Peer peer;
  // The three scripts follow the walk: 3 bytes for c.txt, 5 for "my file %.txt", and no chunk for
  // empty.txt. In another order the bytes in the running totals would not match.
  peer.platform->script_upload({{3}, {}, {}});
  peer.platform->script_upload({{5}, {}, {}});
  peer.platform->script_upload({{}, {}, {}});
  auto run = run_upload(op, peer, "Home-u");
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.result->transferred_files, 3);
  EXPECT_EQ(run.result->transferred_bytes, 8);
  // One running total arrives per finished file, the empty one included. The first shows 3 bytes
  // after c.txt, and the last shows three files.
  ASSERT_EQ(run.totals.size(), 3u);
  EXPECT_EQ(run.totals[0].transferred_bytes, 3);
  EXPECT_EQ(run.totals[2].transferred_files, 3);

  const std::vector<std::string> file_calls = {"create_file", "upload_file", "add_user_file_key",
                                               "add_directory_entry"};
  // A folder has to exist before anything can be put into it, and its id is needed as the parent.
  // Here the walk goes down through the root, a and b before it meets a file, hence three folder
  // calls and then four calls for each of the three files, 15 in all.
  std::vector<std::string> expected = {"create_directory", "create_directory", "create_directory"};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), file_calls.begin(), file_calls.end());
  EXPECT_EQ(peer.platform->calls(), expected);

  auto dirs = peer.platform->create_directory_calls();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].parent_id, "target");
  // The account's root has an empty path and no name to take over, so the platform folder made for
  // it is called "root".
  EXPECT_EQ(dirs[0].name, "root");
  // The recording platform numbers what it creates. The root becomes dir-1, a becomes dir-2 and b
  // becomes dir-3, so each parent id here is the one returned by the call before.
  EXPECT_EQ(dirs[1].parent_id, "dir-1");
  EXPECT_EQ(dirs[1].name, "a");
  EXPECT_EQ(dirs[2].parent_id, "dir-2");
  EXPECT_EQ(dirs[2].name, "b");
  for (const auto& d : dirs) EXPECT_EQ(d.opts.session, "platform-session");

  auto files = peer.platform->create_file_calls();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].file.name, "c.txt");
  EXPECT_EQ(files[0].file.size, 3);
  EXPECT_FALSE(files[0].file.mime_type.empty());
  EXPECT_EQ(files[0].file.mime_type, storage::files::mime_type_by_extension(".txt"));
  EXPECT_EQ(files[0].file.modified.base_time(), base::Time::from_unix(1700000000)) << "whole seconds";
  EXPECT_TRUE(files[0].file.project_id.empty());
  EXPECT_TRUE(files[0].file.description.empty());

  auto keys = peer.platform->add_user_file_key_calls();
  auto uploads = peer.platform->upload_calls();
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_EQ(uploads.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[i].key.size(), 32u);
    // The key filed for the owner must be the very key the content was encrypted with; with any
    // other, the owner could not read the file.
    EXPECT_EQ(keys[i].key, uploads[i].key);
    EXPECT_EQ(keys[i].user_id, "owner-1");
    EXPECT_TRUE(keys[i].public_key);
    EXPECT_TRUE(uploads[i].source);
    EXPECT_TRUE(uploads[i].close_progress);
    EXPECT_FALSE(uploads[i].close_source);
  }
  EXPECT_NE(keys[0].key, keys[1].key) << "a fresh key per file";

  auto entries = peer.platform->add_directory_entry_calls();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].directory_id, "dir-3");
  // The entry name is the escaped file name, an escaped percent sign as separator, and a tag of
  // eight characters. For "my file %.txt" the spaces become %20 and its own percent sign %25,
  // giving "my%20file%20%25.txt", then "%25" and the tag.
  EXPECT_TRUE(test_support::full_match(entries[0].entry_name, "^c\\.txt%25[A-Za-z0-9_-]{8}$"))
      << entries[0].entry_name;
  EXPECT_EQ(entries[1].directory_id, "dir-1");
  EXPECT_TRUE(test_support::full_match(entries[1].entry_name, "^my%20file%20%25\\.txt%25[A-Za-z0-9_-]{8}$"))
      << entries[1].entry_name;
  EXPECT_EQ(entries[1].target_type, "File");
  // Folders and files share one sequence of ids: the three folders took 1 to 3, c.txt took 4, and
  // so the second file is 5.
  EXPECT_EQ(entries[1].target_id, "file-5");

  // One stream per file: a record per chunk, then the close.
  auto streams = peer.streams<CurrentFileTransferStats>();
  ASSERT_EQ(streams.size(), 3u);
  ASSERT_EQ(streams[0].messages.size(), 1u);
  EXPECT_EQ(streams[0].messages[0].type, "file");
  EXPECT_EQ(streams[0].messages[0].name, "c.txt");
  EXPECT_EQ(streams[0].messages[0].total_bytes, 3);
  EXPECT_EQ(streams[0].messages[0].transferred_bytes, 3);
  EXPECT_FALSE(streams[0].messages[0].error);
  EXPECT_TRUE(streams[2].messages.empty()) << "an empty file has no chunk";
  for (const auto& s : streams) EXPECT_TRUE(s.closed);
}

TEST(RemoteUpload, ProjectAndTagsAndTheSingleFileAndTheNameArgument) {
  auto client = sample_tree();
  vmserver::fileops::remoteROFileOperator op(client, true);
  Peer peer;
  for (int i = 0; i < 2; ++i) peer.platform->script_upload({{5}, {}, {}});
  base::Channel<TransferStats> progress;
  // The totals do not matter in this test, but they still have to be taken off the channel while
  // the uploads run. One relay serves both uploads, so the channel is closed only after the
  // second.
  std::thread relay([&] {
    while (progress.recv()) {
    }
  });
  auto first =
      op.upload(peer.transfer(), "Home-u/my file %.txt", "ignored name", "proj", "target", "platform-session", progress,
                {});
  auto second = op.upload(peer.transfer(), "Home-u/my file %.txt", "", "", "target", "platform-session", progress, {});
  progress.close();
  relay.join();
  ASSERT_TRUE(first && second);
  // No create_directory appears: uploading a single file makes no folder around it.
  EXPECT_EQ(peer.platform->calls(), (std::vector<std::string>{"create_file", "upload_file", "add_user_file_key",
                                                              "add_directory_entry", "create_file", "upload_file",
                                                              "add_user_file_key", "add_directory_entry"}));
  auto files = peer.platform->create_file_calls();
  EXPECT_EQ(files[0].file.project_id, "proj");
  EXPECT_EQ(files[0].file.name, "my file %.txt");
  EXPECT_TRUE(files[1].file.project_id.empty());
  auto entries = peer.platform->add_directory_entry_calls();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].directory_id, "target") << "a single file goes into the target directory";
  EXPECT_NE(entries[0].entry_name, entries[1].entry_name) << "two uploads differ by their tags";
  // The first 22 characters are the part without the tag: 19 for "my%20file%20%25.txt" and 3 for
  // the separator "%25". They must agree, so the names differ in the tag alone.
  EXPECT_EQ(entries[0].entry_name.substr(0, 22), entries[1].entry_name.substr(0, 22));
}

// A platform file filed under someone else gets its key wrapped for that owner, whose key is
// fetched with the request's platform session.
TEST(RemoteUpload, TheKeyIsWrappedForThePlatformFilesOwner) {
  auto client = sample_tree();
  vmserver::fileops::remoteROFileOperator op(client, true);
  Peer peer;
  // New files still belong to "owner-1" on the recording platform, so the session's user is no
  // longer their owner and the user's own public key cannot be used.
  peer.conn->get_session()->user->id = "someone-else";
  auto owner = crypto::gen_key_rsa();
  auto owner_key = apiclient::wrap_rsa_public_key(owner->public_key());
  ASSERT_TRUE(owner_key);
  peer.platform->script_get_user_public_key(*owner_key);
  // Answers are taken in order: the first upload gets the key, the second gets this failure.
  peer.platform->script_get_user_public_key(base::fail("no such user"));
  peer.script_uploads(2, 1);
  auto first = run_upload(op, peer, "Home-u/a/b/c.txt");
  auto second = run_upload(op, peer, "Home-u/my file %.txt");
  ASSERT_TRUE(first.result) << first.result.error().text();
  // The second file's key could not be filed: its upload answers that.
  ASSERT_FALSE(second.result);
  EXPECT_TRUE(second.result.error().text().starts_with("1 of 1 files were not uploaded, the first: "))
      << second.result.error().text();
  auto asked = peer.platform->get_user_public_key_calls();
  ASSERT_EQ(asked.size(), 2u);
  // The field is called file_id, but the value recorded in it here is the id of the user whose key
  // was asked for.
  EXPECT_EQ(asked[0].file_id, "owner-1");
  EXPECT_EQ(asked[0].opts.session, "platform-session");
  auto keys = peer.platform->add_user_file_key_calls();
  ASSERT_EQ(keys.size(), 1u) << "no key is filed when the owner's key cannot be had";
  EXPECT_EQ(keys[0].user_id, "owner-1");
  ASSERT_TRUE(keys[0].public_key);
  // Comparing the modulus shows that the fetched key was used and not the one of the session's
  // user, which belongs to a different key pair.
  EXPECT_EQ(keys[0].public_key->n, owner_key->n);
  auto streams = peer.streams<CurrentFileTransferStats>();
  ASSERT_EQ(streams.size(), 2u);
  // The content of the second file was sent before its key failed, so its stream may hold ordinary
  // records first; the error is in the last one. Its message is built from the outside in: the
  // step that failed, whose key was wanted, and the platform's own reason.
  ASSERT_TRUE(streams[1].messages.back().error);
  EXPECT_EQ(streams[1].messages.back().error->message,
            "failed to upload key: Failed to retrieve public key for user owner-1: no such user");
}

TEST(RemoteUpload, AFileWithoutAKnownExtensionHasNoMimeType) {
  auto client = std::make_shared<ScriptedClient>();
  client->add_file("README", "README", "r");
  client->add_file("x.unknownext", "x.unknownext", "x");
  vmserver::fileops::remoteROFileOperator op(client, true);
  Peer peer;
  peer.script_uploads(2, 1);
  auto run = run_upload(op, peer, "Home-u/README");
  auto run2 = run_upload(op, peer, "Home-u/x.unknownext");
  ASSERT_TRUE(run.result && run2.result);
  auto files = peer.platform->create_file_calls();
  ASSERT_EQ(files.size(), 2u);
  // The type stays empty, with no general fallback put in its place, both for a name without a dot
  // and for an extension that is not known.
  EXPECT_EQ(files[0].file.mime_type, "");
  EXPECT_EQ(files[1].file.mime_type, "");
}

// Whatever step of a file fails, its stream ends with a record carrying the step's error and
// closes, the file still counts, and the walk goes on with the next file. A step of a folder
// that fails ends the walk with its error.
TEST(RemoteUpload, AFailedFileIsToldAndTheWalkGoesOnAFailedFolderEndsIt) {
  struct Case {
    const char* step;
    std::function<void(ScriptedClient&, RecordingPlatformClient&)> arrange;
    const char* message;  // a folder's: the walk's error; a file's: the start of its error record's message
    bool folder = false;
    // Tells the loop whether the first file needs an upload script of its own. It is set for the
    // steps that come after the content: filing the key and adding the directory entry.
    bool sends = false;  // the first file's content is sent before the failing step
  };
  const Case cases[] = {
      {"metadata", [](ScriptedClient& c, RecordingPlatformClient&) { c.fail_metadata_after("d/f1", 1); },
       "scripted metadata failure"},
      {"CreateFile",
       [](ScriptedClient&, RecordingPlatformClient& p) { p.script_create_file(base::fail("no room")); }, "no room"},
      {"ReadFile", [](ScriptedClient& c, RecordingPlatformClient&) { c.fail_read("d/f1"); }, "scripted read failure"},
      {"chunk 2",
       [](ScriptedClient&, RecordingPlatformClient& p) {
         // Three chunks are planned, the first passes and the second is refused. The 4 bytes
         // already sent must not show up in the running totals.
         p.script_upload({{4, 4, 2}, 1, base::Error("chunk refused")});
       },
       "chunk refused"},
      {"key", [](ScriptedClient&, RecordingPlatformClient& p) { p.script_add_user_file_key(base::fail("no key")); },
       "failed to upload key: no key", false, true},
      {"entry",
       [](ScriptedClient&, RecordingPlatformClient& p) { p.script_add_directory_entry(base::fail("no entry")); },
       "failed to add directory entry: no entry", false, true},
      {"folder listing", [](ScriptedClient& c, RecordingPlatformClient&) { c.fail_list("d"); },
       "scripted listing failure of d", true},
      {"folder CreateDirectory",
       [](ScriptedClient&, RecordingPlatformClient& p) { p.script_create_directory(base::fail("no dir")); },
       "no dir", true},
      {"folder metadata in uploadDirectory",
       [](ScriptedClient& c, RecordingPlatformClient&) { c.fail_metadata_after("d", 1); },
       "scripted metadata failure of d", true},
  };
  // Each case builds its own tree, operator and peer, so a scripted failure cannot leak into the
  // next. An ASSERT that fails ends the whole test, not just its case, and the trace names the
  // step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto client = std::make_shared<ScriptedClient>();
    client->add_dir("d", "d");
    client->add_file("d/f1", "f1", "0123456789");
    client->add_file("d/f2", "f2", "ab");
    vmserver::fileops::remoteROFileOperator op(client, true);
    Peer peer;
    // Runs before the scripts below are queued. In the chunk case it queues the failing upload,
    // which has to be first in line so that f1 takes it and f2 gets the one of 2 bytes.
    c.arrange(*client, *peer.platform);
    // A folder's error is the answer of the upload as it stands, without the "1 of 2 files"
    // wording, because the walk stops there.
    if (c.folder) {
      auto run = run_upload(op, peer, "Home-u/d");
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().text(), c.message);
      continue;
    }
    // The number of scripts must match the number of uploads that really start. When the key
    // fails, f1 takes the 10 bytes and f2 the 2. When the metadata, the creation or the read
    // fails, f1 never starts an upload, and a script of 10 bytes would wrongly go to f2.
    if (c.sends) peer.platform->script_upload({{10}, {}, {}});
    peer.platform->script_upload({{2}, {}, {}});
    auto run = run_upload(op, peer, "Home-u/d");
    // The walk goes on past the failed file, and the upload answers it: both files count.
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().text().starts_with(std::string("1 of 2 files were not uploaded, the first: ") +
                                                      c.message))
        << run.result.error().text();
    EXPECT_EQ(run.result.error().code(), storage::files::kErrNotAllUploaded);
    ASSERT_EQ(run.totals.size(), 2u);
    EXPECT_EQ(run.totals[0].transferred_files, 1);
    EXPECT_EQ(run.totals.back().transferred_files, 2);
    // Just the 2 bytes of f2, even in the key and entry cases, where all 10 bytes of f1 had been
    // sent before the failing step.
    EXPECT_EQ(run.totals.back().transferred_bytes, 2) << "a failed file adds no bytes";

    auto streams = peer.streams<CurrentFileTransferStats>();
    ASSERT_EQ(streams.size(), 2u);
    ASSERT_FALSE(streams[0].messages.empty());
    const auto& last = streams[0].messages.back();
    ASSERT_TRUE(last.error);
    // rfind with position 0 can match only at the start, so this is a prefix test. It allows for
    // further detail after the expected text.
    EXPECT_EQ(last.error->message.rfind(c.message, 0), 0u) << last.error->message;
    EXPECT_TRUE(streams[0].closed);
    EXPECT_TRUE(streams[1].closed);
    EXPECT_FALSE(streams[1].messages.back().error);
    auto entries = peer.platform->add_directory_entry_calls();
    ASSERT_FALSE(entries.empty());
    // The last entry belongs to f2, which shows that the walk carried on to the end after f1 had
    // failed. The eight-character tag changes from run to run, so only the part before it is
    // compared.
    EXPECT_EQ(entries.back().entry_name.rfind("f2%25", 0), 0u);
  }
}

TEST(RemoteUpload, ScanReportsTheLastNonEmptyRootsError) {
  auto client = sample_tree();
  vmserver::fileops::remoteROFileOperator op(client, true);
  // The empty target is skipped and adds nothing to the counts. The three folders include the root
  // itself, listed as an empty path, and the paths are given relative to the drive.
  auto all = op.scan_upload_targets({"Home-u", ""}, false, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->stats.type, "stats");
  EXPECT_EQ(all->stats.total_files, 3);
  EXPECT_EQ(all->stats.total_dirs, 3);
  EXPECT_EQ(all->stats.total_bytes, 8);
  EXPECT_EQ(all->directories, (std::vector<std::string>{"", "a", "a/b"}));
  EXPECT_EQ(all->files, (std::vector<std::string>{"a/b/c.txt", "my file %.txt", "empty.txt"}));

  const std::vector<std::string> first_fails = {"Home-u/missing", "Home-u/a", ""};
  // The missing first target is passed over because "Home-u/a", the last one that is not empty,
  // can be scanned. The trailing empty string does not count as the last. With the two swapped, as
  // below, the same missing path fails the scan.
  EXPECT_TRUE(op.scan_upload_targets(first_fails, false, {})) << "only the last non-empty root counts";
  auto last_fails = op.scan_upload_targets({"Home-u/a", "Home-u/missing", ""}, true, {});
  ASSERT_FALSE(last_fails);
  EXPECT_EQ(last_fails.error().code(), "path-dne");
}

TEST(RemoteUpload, DropboxParentsComeFromThePaths) {
  auto client = std::make_shared<ScriptedClient>();
  client->add_dir("a", "a");
  client->add_dir("a/b", "b");
  client->add_file("a/b/c", "c", "1");
  // With false as the second argument, the parent of an entry is worked out from its path: "a/b/c"
  // belongs in the folder made for "a/b", which is dir-2 in this upload.
  vmserver::fileops::remoteROFileOperator op(client, false);
  Peer peer;
  peer.script_uploads(1, 1);
  auto run = run_upload(op, peer, "Home-u/a");
  ASSERT_TRUE(run.result) << run.result.error().text();
  auto dirs = peer.platform->create_directory_calls();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].parent_id, "target");
  EXPECT_EQ(dirs[1].parent_id, "dir-1");
  EXPECT_EQ(peer.platform->add_directory_entry_calls().at(0).directory_id, "dir-2");

  // From the account's root, whose entries are top-level paths: they go into the root's folder.
  Peer from_root;
  from_root.script_uploads(1, 1);
  auto whole = run_upload(op, from_root, "Home-u");
  ASSERT_TRUE(whole.result) << whole.result.error().text();
  auto root_dirs = from_root.platform->create_directory_calls();
  ASSERT_EQ(root_dirs.size(), 3u);
  EXPECT_EQ(root_dirs[0].parent_id, "target");
  // The path "a" has no slash and so no parent part. It must fall to the folder made for the
  // account's root, dir-1, and not straight to the upload's target.
  EXPECT_EQ(root_dirs[1].parent_id, "dir-1");
  EXPECT_EQ(root_dirs[2].parent_id, "dir-2");
}

// Uploads of overlapping trees on one drive at once keep their parents apart.
TEST(RemoteUpload, ConcurrentOverlappingUploadsKeepTheirParents) {
  auto client = std::make_shared<ScriptedClient>();
  client->add_dir("a", "a");
  client->add_dir("a/b", "b");
  for (int i = 0; i < 20; ++i) client->add_file("a/b/f" + std::to_string(i), "f" + std::to_string(i), "x");
  vmserver::fileops::remoteROFileOperator op(client, true);
  // Both uploads share the operator and the account client, but each has its own platform and so
  // its own sequence of ids. Folder a/b is dir-2 in the outer upload and dir-1 in the inner one;
  // parents kept in common on the operator would mix the two up.
  Peer outer, inner;
  outer.script_uploads(20, 1);
  inner.script_uploads(20, 1);
  // Each thread writes only its own run, and both are read after the joins, so they need no lock.
  UploadRun outer_run, inner_run;
  std::thread t1([&] { outer_run = run_upload(op, outer, "Home-u/a", "", "T-outer"); });
  std::thread t2([&] { inner_run = run_upload(op, inner, "Home-u/a/b", "", "T-inner"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(outer_run.result && inner_run.result);
  auto outer_dirs = outer.platform->create_directory_calls();
  ASSERT_EQ(outer_dirs.size(), 2u);
  EXPECT_EQ(outer_dirs[0].parent_id, "T-outer");
  EXPECT_EQ(outer_dirs[1].parent_id, "dir-1");
  for (const auto& e : outer.platform->add_directory_entry_calls()) EXPECT_EQ(e.directory_id, "dir-2");
  auto inner_dirs = inner.platform->create_directory_calls();
  ASSERT_EQ(inner_dirs.size(), 1u);
  EXPECT_EQ(inner_dirs[0].parent_id, "T-inner");
  for (const auto& e : inner.platform->add_directory_entry_calls()) EXPECT_EQ(e.directory_id, "dir-1");
  // The loops above would pass on an empty list, so the counts are needed to show that all 20
  // files were filed in each upload.
  EXPECT_EQ(outer.platform->add_directory_entry_calls().size(), 20u);
  EXPECT_EQ(inner.platform->add_directory_entry_calls().size(), 20u);
}

// The platform client with a wait in the first upload: until `ready` holds (or the wait limit
// passes, which the test then tells).
class FirstUploadWaits final : public vmcontrol::PlatformClient {
 public:
  // `ready` is called on whichever thread runs the upload, again and again, so it must be quick
  // and must cope with other threads changing what it looks at.
  FirstUploadWaits(std::shared_ptr<vmcontrol::PlatformClient> inner, std::function<bool()> ready)
      : inner_(std::move(inner)), ready_(std::move(ready)) {}
  // Meaningful once the upload is over; until then false may just mean that the wait is still
  // going on.
  bool waited_in_vain() const { return in_vain_; }

  // This and the other plain overrides pass the call straight on, so the recording client behind
  // sees the same calls with the same arguments as it would without the wait.
  base::Result<apiclient::Directory> create_directory(const std::string& parent_id, const std::string& name,
                                                      const apiclient::RequestOpts& opts) override {
    return inner_->create_directory(parent_id, name, opts);
  }
  base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& spec,
                                                const apiclient::RequestOpts& opts) override {
    return inner_->create_file(spec, opts);
  }
  apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& opts) override {
    // exchange returns the old value, so exactly one call finds false and waits, even if several
    // uploads were to begin at once. Later uploads go straight through.
    if (!first_done_.exchange(true)) {
      const auto limit = std::chrono::steady_clock::now() + vmcontrol::testing::kWaitLimit;
      while (!ready_()) {
        if (std::chrono::steady_clock::now() > limit) {
          // Giving up lets the upload go on and the test end with a clear failure, where an
          // endless wait would hang the whole test run.
          in_vain_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Reached after the wait in either outcome, so the first file is sent and recorded even when
    // the condition never came true.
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
  std::function<bool()> ready_;
  // Atomic because the upload and the test that reads the flags need not be on the same thread.
  std::atomic<bool> first_done_{false};
  std::atomic<bool> in_vain_{false};
};

// The account's reading of the next file goes on while a file is still being sent, and the
// platform sees the same calls in the same order as when nothing is read ahead.
TEST(RemoteUpload, TheNextFileIsReadWhileTheOneBeforeIsSent) {
  auto client = std::make_shared<ScriptedClient>();
  client->add_dir("d", "d");
  client->add_file("d/f1", "f1", "0123456789");
  client->add_file("d/f2", "f2", "ab");
  client->add_file("d/f3", "f3", "xyz");
  vmserver::fileops::remoteROFileOperator op(client, true);
  // Keeps the concrete type, since the connection knows its platform client only by the base
  // class. It is set inside the wrapper below, while the Peer is being constructed.
  std::shared_ptr<FirstUploadWaits> waits;
  // The client is captured by value, so the shared pointer keeps it alive for as long as the
  // condition may be called.
  auto asked_to_read_f2 = [client] {
    auto asked = client->asked();
    return std::find(asked.begin(), asked.end(), "read d/f2") != asked.end();
  };
  Peer peer([&](std::shared_ptr<RecordingPlatformClient> inner) {
    waits = std::make_shared<FirstUploadWaits>(inner, asked_to_read_f2);
    return waits;
  });
  peer.platform->script_upload({{10}, {}, {}});
  peer.platform->script_upload({{2}, {}, {}});
  peer.platform->script_upload({{3}, {}, {}});
  auto run = run_upload(op, peer, "Home-u/d");
  ASSERT_TRUE(run.result) << run.result.error().text();
  // If the files were handled strictly one after another, "read d/f2" could not be asked before
  // the upload of f1 returned, and that upload waits for it. The wait would then run to its limit
  // and set the flag.
  EXPECT_FALSE(waits->waited_in_vain()) << "the second file was not read while the first one was sent";
  EXPECT_EQ(run.result->transferred_files, 3);
  EXPECT_EQ(run.result->transferred_bytes, 15);
  std::vector<std::string> expected = {"create_directory"};
  // Reading ahead must not show on the platform: one folder call and then the four calls of each
  // file in turn, 13 in all, with no create_file of f2 slipping in before the entry of f1.
  for (int i = 0; i < 3; ++i) {
    for (const char* call : {"create_file", "upload_file", "add_user_file_key", "add_directory_entry"}) {
      expected.push_back(call);
    }
  }
  EXPECT_EQ(peer.platform->calls(), expected);
  auto entries = peer.platform->add_directory_entry_calls();
  ASSERT_EQ(entries.size(), 3u);
  // The first and last entries confirm that the files kept the order of the listing; the tag after
  // the separator is left out of the comparison.
  EXPECT_EQ(entries[0].entry_name.rfind("f1%25", 0), 0u);
  EXPECT_EQ(entries[2].entry_name.rfind("f3%25", 0), 0u);
}

}  // namespace
