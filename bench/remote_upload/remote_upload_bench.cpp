// One Upload of a tree from an SFTP drive into the platform, timed: the account's files are
// read through the SFTP client and sent, encrypted chunk by chunk, by the real platform client
// to bench/transfer's loopback platform (transfer_bench --serve), which keeps the chunks in
// memory. The platform's small calls (directories, file records, keys, entries) are answered
// in this process; the file keys are still wrapped under the user's RSA key. run.py starts the
// SFTP server and the reference, and prints the comparison.
//
//   remote_upload_bench TRANSFER_BENCH PORT USER PASSWORD KNOWN_HOSTS ROOT CHUNK_MIB ARENA_BYTES
//
// Prints "seconds <s> bytes <n> files <n> read_seconds <s>" on success, the last being a pass
// that only reads every file through the SFTP client, before the upload.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/crypto.h"
#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "net/ssh/session.h"
#include "storage/service/file_system.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmserver/accounts/sftp_client.h"
#include "vmserver/fileops/remote_file_operator.h"
#include "discarding_connection.h"
#include "loopback_platform.h"

namespace {

// Chunks go to the loopback platform through the real client; the rest is answered here.
class BenchPlatform final : public vmcontrol::PlatformClient {
 public:
  BenchPlatform(std::unique_ptr<apiclient::Client> client, std::int64_t chunk) : client_(std::move(client)), chunk_(chunk) {}

  base::Result<apiclient::Directory> create_directory(const std::string&, const std::string&,
                                                      const apiclient::RequestOpts&) override {
    apiclient::Directory d;
    d.id = "dir-" + std::to_string(++next_);
    return d;
  }
  base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& spec,
                                                const apiclient::RequestOpts&) override {
    apiclient::FileInfo f;
    f.id = "file-" + std::to_string(++next_);
    f.owner = "user-1";
    f.size = spec.size;
    f.chunk_size = chunk_;
    f.chunks = (spec.size + chunk_ - 1) / chunk_;
    return f;
  }
  apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& opts) override {
    return client_->upload_file(opts);
  }
  base::Result<apiclient::FileKey> add_user_file_key(const apiclient::AddUserFileKeyOpts& opts) override {
    auto wrapped = apiclient::encrypt_oaep_sha256(*opts.public_key, opts.key);
    if (!wrapped) return base::fail(wrapped.error());
    return apiclient::FileKey{};
  }
  base::Result<apiclient::RSAPublicKey> get_user_public_key(const std::string&,
                                                            const apiclient::RequestOpts&) override {
    return base::fail("every file here is the session user's");
  }
  base::Result<apiclient::Directory> add_directory_entry(const apiclient::AddDirectoryEntryOpts&) override {
    return apiclient::Directory{};
  }
  base::Result<apiclient::FileInfo> get_file_info(const std::string&, const apiclient::RequestOpts&) override {
    return base::fail("not in this benchmark");
  }
  apiclient::TransferResult download_file(const apiclient::DownloadFileOpts&) override {
    return {0, base::Error("not in this benchmark")};
  }

 private:
  std::unique_ptr<apiclient::Client> client_;
  const std::int64_t chunk_;
  std::atomic<int> next_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s TRANSFER_BENCH PORT USER PASSWORD KNOWN_HOSTS ROOT CHUNK_MIB ARENA_BYTES\n",
                 argv[0]);
    return 2;
  }
  const std::string transfer_bench = argv[1];
  const std::int64_t chunk = std::atoll(argv[7]) << 20;

  auto started = bench::LoopbackPlatform::start(transfer_bench, std::strtoull(argv[8], nullptr, 10));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  std::optional<bench::LoopbackPlatform> loopback(std::move(*started));
  auto stop_platform = [&] { loopback.reset(); };

  apiclient::Options o;
  o.base_url = loopback->base_url();
  auto api = apiclient::new_client(o);
  if (!api) return stop_platform(), 1;
  auto platform = std::make_shared<BenchPlatform>(std::move(*api), chunk);

  auto key = crypto::gen_key_rsa();
  if (!key) return stop_platform(), 1;
  auto user = std::make_shared<vmcontrol::UserInfo>();
  user->id = "user-1";
  user->public_key_der = *crypto::pub_key_to_der(key->public_key());
  auto session = std::make_shared<vmcontrol::Session>();
  session->user = user;
  auto conn = std::make_shared<bench::DiscardingConnection>(session, platform);
  vmcontrol::Request req;
  req.id = 1;
  req.conn.conn = conn;

  ssh::SessionOptions so;
  so.host = "127.0.0.1";
  so.port = std::atoi(argv[2]);
  so.user = argv[3];
  so.password = argv[4];
  so.known_hosts = argv[5];
  so.global_known_hosts = "/nonexistent";
  auto ssh_session = ssh::Session::connect(so);
  if (!ssh_session) {
    std::fprintf(stderr, "ssh: %s\n", ssh_session.error().text().c_str());
    return stop_platform(), 1;
  }
  auto client = vmserver::accounts::new_sftp_ro_client(*ssh_session, ".");
  if (!client) return stop_platform(), 1;
  vmserver::fileops::remoteROFileOperator op(*client, true);

  // The account's side alone: every file of the tree read through the SFTP client.
  auto scanned = op.scan_upload_targets({std::string("SFTP-u/") + argv[6]}, true, {});
  if (!scanned) return stop_platform(), 1;
  auto r0 = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buf(chunk);
  for (const auto& path : scanned->files) {
    auto reader = (*client)->read_file(path);
    if (!reader) return stop_platform(), 1;
    for (;;) {
      auto got = (*reader)->read(buf);
      if (!got.ok()) return stop_platform(), 1;
      if (got.end) break;
    }
  }
  const double read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();

  base::Channel<storage::files::TransferStats> progress;
  storage::files::TransferStats last;
  std::thread relay([&] {
    while (auto t = progress.recv()) last = *t;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto done = op.upload(storage::service::transfer_peer(req), std::string("SFTP-u/") + argv[6], "", "", "target",
                        "bench", progress, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  progress.close();
  relay.join();
  stop_platform();
  if (!done) {
    std::fprintf(stderr, "upload: %s\n", done.error().text().c_str());
    return 1;
  }
  std::printf("seconds %.3f bytes %lld files %lld read_seconds %.3f\n", seconds,
              static_cast<long long>(done->transferred_bytes), static_cast<long long>(done->transferred_files),
              read_seconds);
  return 0;
}
