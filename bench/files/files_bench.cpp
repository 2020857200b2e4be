// Two figures of the native file operator, each beside a reference tool in the same run, best
// of three with a warm page cache:
//
//  - upload: a tree of 4 folders x 64 files x 4 MiB (1 GiB) through the operator's upload with
//    the real platform client, which encrypts every 4 MiB chunk and sends it over loopback TCP to
//    the loopback platform of bench/transfer (started anew for each run, not timed); against
//    the same files, in the same order, piped through `openssl enc -aes-256-cbc` to nothing.
//    Target: at least 0.8 x openssl's throughput.
//  - listing: one folder of 100,000 files through the operator's list_directory; against
//    `find DIR -maxdepth 1 -printf '%s %T@ %m\n' | wc -l`, which looks at every entry too.
//    Target: within 2 x find's time.
//
//   files_bench [folders = 4] [files per folder = 64] [MiB per file = 4] [listed files = 100000]
//
// Prints one line per figure and a verdict per target; the exit status is 0 when both hold.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "base/channel.h"
#include "crypto/random.h"
#include "storage/acl/acl.h"
#include "storage/files/native_file_operator.h"
#include "vmcontrol/platform_client.h"
#include "vmcontrol/requests/connection.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/users/records.h"
#include "vmcontrol/wire/records.h"

extern char** environ;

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

// The connection of one VM-control peer that takes every reply and chunk and keeps nothing.
class DiscardingConnection final : public vmcontrol::Connection {
 public:
  DiscardingConnection(std::shared_ptr<vmcontrol::Session> session, std::shared_ptr<vmcontrol::PlatformClient> client)
      : session_(std::move(session)), client_(std::move(client)) {}
  base::Result<void> enqueue_reply_and_wait(const vmcontrol::Reply&) override { return {}; }
  base::Result<void> enqueue_stream_chunk_and_wait(const vmcontrol::StreamChunk&) override { return {}; }
  void enqueue_stream_chunk_with_ack(const vmcontrol::StreamChunk&, vmcontrol::AckQueue ack) override {
    if (ack) ack->try_send(base::Result<void>{});
  }
  const vmcontrol::MsgpackHandle& get_codec_handle() const override { return vmcontrol::msgpack_handle(); }
  std::uint64_t get_id() const override { return 1; }
  std::shared_ptr<vmcontrol::Session> get_session() const override { return session_; }
  std::shared_ptr<vmcontrol::PlatformClient> get_varnic_clients() const override { return client_; }
  std::shared_ptr<vmcontrol::UserInfo> get_user() const override { return session_->user; }
  base::Result<std::shared_ptr<vmcontrol::Stream>> make_stream(std::uint32_t id,
                                                               vmcontrol::StreamDirection direction) override {
    return vmcontrol::open_stream(shared_from_this(), id, direction);
  }

 private:
  std::shared_ptr<vmcontrol::Session> session_;
  std::shared_ptr<vmcontrol::PlatformClient> client_;
};

// The loopback platform of bench/transfer as a child process; stopped when this goes away.
class Platform {
 public:
  Platform(std::size_t arena, std::int64_t chunk_size) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = VARNIC_TRANSFER_BENCH, serve = "--serve", arena_arg = std::to_string(arena),
                chunk_arg = std::to_string(chunk_size);
    char* argv[] = {program.data(), serve.data(), arena_arg.data(), chunk_arg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) die("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char line[64] = {0};
    const ssize_t n = ::read(fds[0], line, sizeof line - 1);
    ::close(fds[0]);
    if (n <= 0 || std::strncmp(line, "PORT ", 5) != 0) die("the platform did not start");
    port_ = std::atoi(line + 5);
  }
  ~Platform() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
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
  const fs::path dir = tmpl;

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

  // The owner's session, with a key of its own for the file keys.
  const std::string pem = (dir / "user.pem").string(), der = (dir / "user.der").string();
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quote(pem) + " 2>/dev/null");
  run("openssl pkey -in " + quote(pem) + " -pubout -outform DER -out " + quote(der));
  auto user = std::make_shared<vmcontrol::UserInfo>();
  user->id = "bench-user";
  user->account_name = "bench";
  const std::string der_bytes = read_all(der);
  user->public_key_der.assign(der_bytes.begin(), der_bytes.end());
  auto session = std::make_shared<vmcontrol::Session>();
  session->id = "bench-session";
  session->user = user;

  storage::files::NativeFileOperator op(vmcontrol::new_command_runner(), storage::new_acls_permissions_driver());
  const std::size_t arena = static_cast<std::size_t>(total) + files.size() * 8192 + (64u << 20);
  std::unique_ptr<Platform> platform;
  std::shared_ptr<vmcontrol::Connection> conn;
  vmcontrol::Request request;
  request.id = 9;
  std::int64_t sent_files = 0, sent_bytes = 0;
  const double upload = best_of_3(
      [&] {
        platform.reset();
        platform = std::make_unique<Platform>(arena, chunk_size);
        // The bench platform speaks plain http, which the program's own platform clients never do.
        apiclient::Options plain;
        plain.base_url = "http://127.0.0.1:" + std::to_string(platform->port());
        auto client = apiclient::new_client(plain);
        if (!client) die(client.error().text());
        conn = std::make_shared<DiscardingConnection>(
            session, vmcontrol::platform_client_over(std::shared_ptr<apiclient::Client>(std::move(*client))));
        request.conn.conn = conn;
      },
      [&] {
        base::Channel<storage::files::TransferStats> progress;
        std::thread relay([&] {
          while (progress.recv()) {
          }
        });
        auto done = op.upload(request, tree.string(), "", "", "top", "bench-session", progress, {});
        progress.close();
        relay.join();
        if (!done) die("upload: " + done.error().text());
        sent_files = done->transferred_files;
        sent_bytes = done->transferred_bytes;
      });
  platform.reset();
  if (sent_files != folders * per_folder || static_cast<double>(sent_bytes) != total) {
    die("upload sent " + std::to_string(sent_files) + " files, " + std::to_string(sent_bytes) + " bytes");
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
  const double list = best_of_3({}, [&] {
    auto entries = op.list_directory(big.string(), true);
    if (!entries) die("list: " + entries.error().text());
    count = entries->size();
  });
  if (count != static_cast<std::size_t>(listed)) die("listed " + std::to_string(count) + " entries");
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
