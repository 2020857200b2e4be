// Two figures of the file service on a native drive, each beside a reference tool in the same
// run, best of three with a warm page cache:
//
//  - upload: a tree of 4 folders x 64 files x 4 MiB (1 GiB) uploaded by the VM owner through
//    the file service's upload (paths checked and resolved, the scan, the overall progress
//    stream), with the real platform client, which encrypts every 4 MiB chunk and sends it over
//    loopback TCP to the loopback platform of bench/transfer (started anew for each run, not
//    timed); against the same files, in the same order, piped through
//    `openssl enc -aes-256-cbc` to nothing. Target: at least 0.8 x openssl's throughput.
//  - listing: one folder of 100,000 files through the file service's list_directory as the
//    owner; against `find DIR -maxdepth 1 -printf '%s %T@ %m\n' | wc -l`, which looks at every
//    entry too. Target: within 2 x find's time.
//
//   files_bench [folders = 4] [files per folder = 64] [MiB per file = 4] [listed files = 100000]
//
// Prints one line per figure and a verdict per target; the exit status is 0 when both hold.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/channel.h"
#include "crypto/random.h"
#include "discarding_connection.h"
#include "loopback_platform.h"
#include "storage/accessdirs/manager.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/host_paths.h"
#include "storage/drives/mount_manager.h"
#include "storage/files/file_system.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/transfer_stats.h"
#include "storage/store/store.h"
#include "vmcontrol/runner/run_command.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "files_bench: %s\n", why.c_str());
  std::exit(2);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

double best_of_3(const std::function<void()>& before, const std::function<void()>& timed) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    if (before) before();
    auto t0 = Clock::now();
    timed();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

std::string hex(const base::Bytes& b) {
  std::string out;
  char two[3];
  for (auto c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last "overall" record of the upload stream: what the upload says it sent.
struct LastOverall {
  std::atomic<std::int64_t> files{0}, bytes{0};

  void see(const vmcontrol::StreamChunk& chunk) {
    if (!chunk.content || chunk.content->empty()) return;
    storage::files::TransferStats rec;
    if (!vmcontrol::msgpack_handle().decode(*chunk.content, rec) || rec.type != "overall") return;
    files = rec.transferred_files;
    bytes = rec.transferred_bytes;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 4;
  const int per_folder = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::int64_t file_size = (argc > 3 ? std::atoll(argv[3]) : 4) << 20;
  const int listed = argc > 4 ? std::atoi(argv[4]) : 100000;
  const std::int64_t chunk_size = 4 << 20;

  std::string tmpl = (fs::temp_directory_path() / "varnic-files-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;  // also the drive's mount path

  // ---- upload ----
  const fs::path tree = dir / "tree";
  std::vector<std::string> files;  // in the upload's walk order
  {
    base::Bytes block(static_cast<std::size_t>(file_size));
    for (int f = 0; f < folders; ++f) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "d%02d", f);
      fs::create_directories(tree / folder);
      for (int i = 0; i < per_folder; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.bin", i);
        const std::string path = (tree / folder / name).string();
        if (!crypto::random_bytes(block)) die("random");
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        if (!out) die("cannot write " + path);
        files.push_back(path);
      }
    }
  }
  const double total = static_cast<double>(file_size) * folders * per_folder;
  const std::string list_file = (dir / "files.txt").string();
  {
    std::ofstream out(list_file);
    for (const auto& f : files) out << f << '\n';
  }
  run("xargs -d '\\n' cat < " + quote(list_file) + " > /dev/null");  // warm cache

  const base::Bytes key = *crypto::random_bytes(32), iv = *crypto::random_bytes(16);
  const double openssl = best_of_3({}, [&] {
    run("xargs -d '\\n' cat < " + quote(list_file) + " | openssl enc -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) +
        " > /dev/null");
  });

  // The VM owner, whose session key wraps the file keys: the platform files are the owner's.
  const std::string pem = (dir / "user.pem").string(), der = (dir / "user.der").string();
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quote(pem) + " 2>/dev/null");
  run("openssl pkey -in " + quote(pem) + " -pubout -outform DER -out " + quote(der));
  auto owner = std::make_shared<vmcontrol::UserInfo>();
  owner->id = "bench-user";
  owner->account_name = "bench";
  owner->permissions = vmcontrol::PermFiles | vmcontrol::PermDownloadFiles | vmcontrol::PermUploadFiles;
  const std::string der_bytes = read_all(der);
  owner->public_key_der.assign(der_bytes.begin(), der_bytes.end());
  auto session = std::make_shared<vmcontrol::Session>();
  session->id = "bench-session";
  session->user = owner;

  // The file service over one native drive, with the real stores in memory.
  const auto db = static_cast<std::uint32_t>(::getpid());
  auto store = storage::Store::make_store_for_connect(storage::persist_memory_dsn(db), storage::temp_memory_dsn(db),
                                                      nullptr);
  if (!store) die("store: " + store.error().text());
  const storage::HostPaths host{(dir / "host-drives").string(), (dir / "host-dev").string(),
                                (dir / "host-links").string()};
  std::shared_ptr<storage::DriveManager> drives =
      storage::new_drive_manager(*store, storage::new_mount_manager({}, nullptr), *store, *owner, host);
  std::shared_ptr<storage::accessdirs::AccessDirectoriesManager> access_dirs =
      storage::accessdirs::new_access_directories_manager(*store, storage::access_directory_drives(drives), *store,
                                                          host);
  auto service = storage::filesystem::new_file_system(
      drives, storage::filesystem::governing_directories_of(access_dirs), nullptr, *store, *owner);
  {
    auto drive = std::make_shared<storage::Drive>();
    drive->id = "bench";
    drive->mount_path = dir.string();
    drive->device_name = "dev-bench";
    drive->name = "Bench";
    drive->drive_type = "native";
    drive->set_file_operator(storage::files::new_native_file_operator(vmcontrol::new_command_runner(),
                                                                      storage::new_acls_permissions_driver()));
    if (auto added = drives->add_drive(drive); !added) die("drive: " + added.error().text());
  }

  storage::filesystem::UploadParams params;
  params.drive_id = "bench";
  params.paths = {"tree"};
  params.names = {""};
  params.session = "bench-session";
  params.parent_id = "top";
  const std::size_t arena = static_cast<std::size_t>(total) + files.size() * 8192 + (64u << 20);
  std::optional<bench::LoopbackPlatform> platform;
  LastOverall last;
  vmcontrol::Request request;
  request.id = 9;
  request.type = {"fs", "upload"};
  const double upload = best_of_3(
      [&] {
        platform.reset();
        auto started = bench::LoopbackPlatform::start(VARNIC_TRANSFER_BENCH, arena, chunk_size);
        if (!started) die(started.error().text());
        platform.emplace(std::move(*started));
        // The bench platform speaks plain http, which the program's own platform clients never do.
        apiclient::Options plain;
        plain.base_url = "http://" + platform->host_port();
        auto client = apiclient::new_client(plain);
        if (!client) die(client.error().text());
        auto conn = std::make_shared<bench::DiscardingConnection>(
            session, vmcontrol::platform_client_over(std::shared_ptr<apiclient::Client>(std::move(*client))));
        conn->on_stream_chunk = [&last](const vmcontrol::StreamChunk& c) { last.see(c); };
        request.conn.conn = conn;
        last.files = 0;
        last.bytes = 0;
      },
      [&] {
        if (auto done = service->upload(request, params, *owner); !done) die("upload: " + done.error().text());
      });
  platform.reset();
  if (last.files != folders * per_folder || static_cast<double>(last.bytes) != total) {
    die("upload sent " + std::to_string(last.files) + " files, " + std::to_string(last.bytes) + " bytes");
  }
  fs::remove_all(tree);

  // ---- listing ----
  const fs::path big = dir / "big";
  fs::create_directories(big);
  for (int i = 0; i < listed; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%06d.txt", i);
    const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) die("cannot create files to list");
    ::close(fd);
  }
  const std::string find_cmd = "find " + quote(big.string()) + " -maxdepth 1 -printf '%s %T@ %m\\n' | wc -l > /dev/null";
  run(find_cmd);  // warm
  const double find = best_of_3({}, [&] { run(find_cmd); });
  std::size_t count = 0;
  storage::filesystem::ListDirectoryParams listing;
  listing.drive_id = "bench";
  listing.path = "big";
  listing.show_hidden = true;
  const double list = best_of_3({}, [&] {
    auto entries = service->list_directory(listing, *owner);
    if (!entries) die("list: " + entries.error().text());
    count = entries->size();
  });
  if (count != static_cast<std::size_t>(listed)) die("listed " + std::to_string(count) + " entries");
  service.reset();
  fs::remove_all(dir);

  const double upload_ratio = openssl / upload;
  const double list_ratio = list / find;
  std::printf("tree: %d folders x %d files x %lld MiB, chunk %lld MiB; listing: %d files\n", folders, per_folder,
              static_cast<long long>(file_size >> 20), static_cast<long long>(chunk_size >> 20), listed);
  std::printf("openssl enc (piped)   %7.3f s %8.1f MB/s\n", openssl, total / openssl / 1e6);
  std::printf("upload                %7.3f s %8.1f MB/s  %.2f x openssl (target 0.80): %s\n", upload,
              total / upload / 1e6, upload_ratio, upload_ratio >= 0.8 ? "met" : "MISSED");
  std::printf("find -printf          %7.3f s\n", find);
  std::printf("list_directory        %7.3f s  %.2f x find's time (target 2.00): %s\n", list, list_ratio,
              list_ratio <= 2.0 ? "met" : "MISSED");
  return upload_ratio >= 0.8 && list_ratio <= 2.0 ? 0 : 1;
}
