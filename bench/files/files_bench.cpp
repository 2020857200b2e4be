// Two figures of the file service on a native drive, each beside a reference tool in alternated
// rounds (5 by default, the order turned around every other round) with a warm page cache;
// medians, ranges, same-round ratios and the machine's load:
//
//  - upload: a tree of 4 folders x 64 files x 4 MiB (1 GiB) uploaded by the VM owner through
//    the file service's upload (paths checked and resolved, the scan, the overall progress
//    stream), with the real platform client, which encrypts every 4 MiB chunk and sends it over
//    loopback TCP to the loopback platform of bench/transfer (started anew for each run, not
//    timed); against the same files, in the same order, piped through
//    `openssl enc -aes-256-cbc` to nothing. Target: at least 0.8 x openssl's throughput.
//  - listing: one folder of 100,000 files through the file service's list_directory as the
//    owner, and its reply encoded as the request's answer is (MessagePack); against
//    `find DIR -maxdepth 1 -printf '%s %T@ %m\n' | wc -l`, which looks at every entry too.
//    Target: within 2 x find's time.
//
//   files_bench [folders = 4] [files per folder = 64] [MiB per file = 4] [listed files = 100000]
//               [rounds = 5]
//
// Prints one line per figure and a verdict per target (on the median of the same-round ratios);
// the exit status is 0 when both hold.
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
#include "storage/accessmanager/manager.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/host_paths.h"
#include "storage/drives/mount_manager.h"
#include "storage/drives/shared_drive.h"
#include "storage/service/file_system.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/transfer_stats.h"
#include "storage/store/store.h"
#include "vmcontrol/runner/run_command.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The work folder, removed when the benchmark gives up too: its gigabyte must not stay behind.
fs::path work_folder;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "files_bench: %s\n", why.c_str());
  if (!work_folder.empty()) {
    std::error_code ec;
    fs::remove_all(work_folder, ec);
  }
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

// Seconds of `timed`, after the untimed `before`.
double timed_run(const std::function<void()>& before, const std::function<void()>& timed) {
  if (before) before();
  auto t0 = Clock::now();
  timed();
  return seconds_since(t0);
}

// Both ways once per round, the order turned around every other round; the 1-minute load is
// kept at each round.
struct Alternated {
  std::vector<double> ours, theirs, loads;

  Alternated(int rounds, const std::function<double()>& run_ours, const std::function<double()>& run_theirs) {
    for (int r = 0; r < rounds; ++r) {
      double load[1] = {0};
      (void)::getloadavg(load, 1);
      loads.push_back(load[0]);
      if (r % 2 == 0) {
        ours.push_back(run_ours());
        theirs.push_back(run_theirs());
      } else {
        theirs.push_back(run_theirs());
        ours.push_back(run_ours());
      }
    }
  }

  // Same-round ratios of the reference's figure over ours.
  std::vector<double> ratios(bool theirs_over_ours) const {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size(); ++i) out.push_back(theirs_over_ours ? theirs[i] / ours[i] : ours[i] / theirs[i]);
    return out;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median M (min A–max B)", each value scaled by `f`.
std::string spread(const std::vector<double>& v, const char* fmt, const std::function<double(double)>& f = {}) {
  std::vector<double> s;
  for (double x : v) s.push_back(f ? f(x) : x);
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, median(s));
  std::snprintf(b, sizeof b, fmt, *std::min_element(s.begin(), s.end()));
  std::snprintf(c, sizeof c, fmt, *std::max_element(s.begin(), s.end()));
  return std::string(a) + " (" + b + "\u2013" + c + ")";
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
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;
  const std::int64_t chunk_size = 4 << 20;

  std::string tmpl = (fs::temp_directory_path() / "varnic-files-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;  // also the drive's mount path
  work_folder = dir;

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
  auto openssl = [&] {
    return timed_run({}, [&] {
      run("xargs -d '\\n' cat < " + quote(list_file) + " | openssl enc -aes-256-cbc -K " + hex(key) + " -iv " +
          hex(iv) + " > /dev/null");
    });
  };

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
                                (dir / "host-links").string(), ""};
  std::shared_ptr<storage::DriveManager> drives =
      storage::new_drive_manager(*store, storage::new_mount_manager({}, nullptr), *store, *owner, host);
  std::shared_ptr<storage::accessmanager::AccessDirectoriesManager> access_dirs =
      storage::accessmanager::new_access_directories_manager(*store, storage::access_directory_drives(drives), *store,
                                                          host);
  auto service = storage::service::new_file_system(
      drives, storage::service::governing_directories_of(access_dirs), nullptr, *store, *owner);
  {
    storage::Drive record;
    record.id = "bench";
    record.mount_path = dir.string();
    record.device_name = "dev-bench";
    record.name = "Bench";
    record.drive_type = "native";
    auto drive = std::make_shared<storage::SharedDrive>(
        std::move(record), storage::files::new_native_file_operator(vmcontrol::new_command_runner(),
                                                                    storage::new_acls_permissions_driver()));
    if (auto added = drives->add_drive(drive); !added) die("drive: " + added.error().text());
  }

  storage::service::UploadParams params;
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
  auto upload = [&] {
    return timed_run(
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
        if (last.files != folders * per_folder || static_cast<double>(last.bytes) != total) {
          die("upload sent " + std::to_string(last.files) + " files, " + std::to_string(last.bytes) + " bytes");
        }
      });
  };
  const Alternated up(rounds, upload, openssl);
  platform.reset();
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
  std::size_t count = 0, encoded = 0;
  storage::service::ListDirectoryParams listing;
  listing.drive_id = "bench";
  listing.path = "big";
  listing.show_hidden = true;
  // The listing as a request answers it: the entries, then the reply's encoding.
  auto list = [&] {
    return timed_run({}, [&] {
      auto entries = service->list_directory(listing, *owner, {});
      if (!entries) die("list: " + entries.error().text());
      count = entries->size();
      auto reply = vmcontrol::msgpack_handle().encode(*entries);
      if (!reply) die("encode: " + reply.error().text());
      encoded = reply->size();
    });
  };
  const Alternated ls(rounds, list, [&] { return timed_run({}, [&] { run(find_cmd); }); });
  if (count != static_cast<std::size_t>(listed)) die("listed " + std::to_string(count) + " entries");
  service.reset();
  fs::remove_all(dir);

  const double upload_ratio = median(up.ratios(true));
  const double list_ratio = median(ls.ratios(false));
  auto mbps = [total](double secs) { return total / secs / 1e6; };
  std::printf("tree: %d folders x %d files x %lld MiB, chunk %lld MiB; listing: %d files (reply %.1f MB); "
              "%d alternated rounds\n", folders, per_folder, static_cast<long long>(file_size >> 20),
              static_cast<long long>(chunk_size >> 20), listed, static_cast<double>(encoded) / 1e6, rounds);
  std::printf("openssl enc (piped)   MB/s %s\n", spread(up.theirs, "%.1f", mbps).c_str());
  std::printf("upload                MB/s %s\n", spread(up.ours, "%.1f", mbps).c_str());
  std::printf("  upload / openssl    %sx (target 0.80 at the median): %s\n", spread(up.ratios(true), "%.2f").c_str(),
              upload_ratio >= 0.8 ? "met" : "MISSED");
  std::printf("  load at each round  %s\n", spread(up.loads, "%.1f").c_str());
  std::printf("find -printf          s %s\n", spread(ls.theirs, "%.3f").c_str());
  std::printf("list_directory+reply  s %s\n", spread(ls.ours, "%.3f").c_str());
  std::printf("  listing / find      %sx find's time (target 2.00 at the median): %s\n",
              spread(ls.ratios(false), "%.2f").c_str(), list_ratio <= 2.0 ? "met" : "MISSED");
  std::printf("  load at each round  %s\n", spread(ls.loads, "%.1f").c_str());
  return upload_ratio >= 0.8 && list_ratio <= 2.0 ? 0 : 1;
}
