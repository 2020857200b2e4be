// Encrypted upload and download of one large file through the platform API client against a
// loopback platform that keeps the chunks in memory (this program again, started with
// --serve: a bare HTTP/1.1 loop that reads each body straight into one buffer), compared in the same run with `openssl enc -aes-256-cbc` encrypting and decrypting
// the same bytes file to file.
//
//   transfer_bench [size MiB = 1024] [chunk MiB = 8]
//   transfer_bench --serve <arena bytes> [chunk bytes]
//
// Served alone, the platform also answers the few JSON requests of a tree upload (new file
// records of the given chunk size owned by "bench-user", keys, folders and folder entries),
// so bench/files drives it too.
//
// Prints the wall time and throughput of each of the four runs, the ratios to openssl, and the
// client's peak resident memory above what it held before the first transfer, in chunks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apiclient/client.h"
#include "base/file_bytes.h"
#include "crypto/random.h"
#include "loopback_platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t ChunkOverheadRoom = 4096;

// ---- the loopback platform ----

// Every chunk body goes into one arena mapped and faulted in before the run, so that the
// platform's own memory costs stay out of the figures.
struct Store {
  char* arena = nullptr;
  std::size_t size = 0;
  std::int64_t chunk_size = 8 << 20;
  std::mutex mu;
  std::size_t used = 0;                                               // guarded by mu
  std::map<std::string, std::pair<std::size_t, std::size_t>> chunks;  // path -> offset, length (mu)
};

// The content of the one part of a multipart body.
std::optional<std::string_view> part_content(std::string_view body) {
  std::size_t head_end = body.find("\r\n\r\n");
  std::size_t line_end = body.find("\r\n");
  if (head_end == std::string_view::npos || line_end == std::string_view::npos) return std::nullopt;
  std::string_view delimiter = body.substr(0, line_end);  // "--boundary"
  std::string closing = "\r\n" + std::string(delimiter) + "--";
  std::size_t end = body.rfind(closing);
  if (end == std::string_view::npos || end < head_end + 4) return std::nullopt;
  return body.substr(head_end + 4, end - head_end - 4);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reply(int fd, int status, std::string_view type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  send_all(fd, head);
  send_all(fd, body);
}

// The answer to a request of a tree upload other than a chunk, or nothing.
std::optional<std::string> json_answer(Store* store, const std::string& method, const std::string& path,
                                       std::string_view body) {
  static std::atomic<long> next_id{0};
  const std::string id = std::to_string(++next_id);
  if (method == "POST" && path == "/files") {
    std::int64_t size = 0;
    if (auto p = body.find("\"size\":"); p != std::string_view::npos) {
      size = std::strtoll(std::string(body.substr(p + 7, 24)).c_str(), nullptr, 10);
    }
    const std::int64_t chunks = (size + store->chunk_size - 1) / store->chunk_size;
    return "{\"id\":\"f" + id + "\",\"owner\":\"bench-user\",\"size\":" + std::to_string(size) +
           ",\"chunkSize\":" + std::to_string(store->chunk_size) + ",\"chunks\":" + std::to_string(chunks) + "}";
  }
  if (method == "POST" && path.starts_with("/files/") && path.ends_with("/keys")) return std::string("{}");
  if (path.starts_with("/directories/") && (method == "POST" || method == "PUT")) {
    return "{\"id\":\"d" + id + "\"}";
  }
  return std::nullopt;
}

// One keep-alive connection: requests with a Content-Length body (or none), read straight
// into one buffer of that size, so the platform's side costs as little as it can.
void serve_connection(int fd, Store* store) {
  std::string buf;
  char tmp[64 * 1024];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return ::close(fd), void();
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, head_end);
    std::string body = buf.substr(head_end + 4);
    std::size_t length = 0;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
    }
    std::string method = head.substr(0, head.find(' '));
    std::size_t path_start = head.find(' ') + 1;
    std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    std::size_t offset;
    {
      std::lock_guard lock(store->mu);
      offset = store->used;
      store->used += length;
    }
    if (offset + length > store->size) return ::close(fd), void();
    char* at = store->arena + offset;
    std::size_t have = std::min(body.size(), length);
    std::memcpy(at, body.data(), have);
    buf = body.substr(have);
    while (have < length) {
      ssize_t n = ::recv(fd, at + have, length - have, 0);
      if (n <= 0) return ::close(fd), void();
      have += static_cast<std::size_t>(n);
    }
    if (auto json = json_answer(store, method, path, std::string_view(at, length))) {
      reply(fd, 200, "application/json", *json);
      continue;
    }
    if (method == "PUT") {
      auto content = part_content(std::string_view(at, length));
      if (!content) {
        reply(fd, 400, "text/plain", "not one multipart part");
        continue;
      }
      {
        std::lock_guard lock(store->mu);
        store->chunks[path] = {static_cast<std::size_t>(content->data() - store->arena), content->size()};
      }
      reply(fd, 200, "application/json", "{}");
      continue;
    }
    std::optional<std::pair<std::size_t, std::size_t>> where;
    {
      std::lock_guard lock(store->mu);
      auto it = store->chunks.find(path);
      if (it != store->chunks.end()) where = it->second;
    }
    if (!where) {
      reply(fd, 404, "application/json", R"({"error":"not-found","message":"no such chunk"})");
    } else {
      reply(fd, 200, "application/octet-stream", std::string_view(store->arena + where->first, where->second));
    }
  }
}

int serve(std::size_t arena_size, std::int64_t chunk_size) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Room for a whole chunk in the receive buffer from the first byte on, so that a sender is
  // not held up waiting for this process to be scheduled on a busy machine.
  const int rcvbuf = 4 << 20;
  if (ls >= 0) ::setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  Store store;
  void* arena = ::mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (arena == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  store.arena = static_cast<char*>(arena);
  store.size = arena_size;
  if (chunk_size > 0) store.chunk_size = chunk_size;
  std::printf("PORT %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve_connection, fd, &store).detach();
  }
}

// ---- the client side ----

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long current_rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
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

double timed_shell(const std::string& command) {
  auto t0 = Clock::now();
  int rc = std::system(command.c_str());
  double s = seconds_since(t0);
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return s;
}

bool same_files(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") {
    return serve(std::strtoull(argv[2], nullptr, 10), argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 0);
  }
  const std::int64_t size_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::int64_t chunk_mib = argc > 2 ? std::atoll(argv[2]) : 8;
  const std::int64_t size = size_mib << 20;
  const std::int64_t chunk = chunk_mib << 20;

  // The platform, as a child process so that its memory is not counted as the client's; room
  // for every chunk request body, with their multipart framing and some to spare.
  auto platform = bench::LoopbackPlatform::start(fs::read_symlink("/proc/self/exe").string(),
                                                 static_cast<std::size_t>(size + (size / chunk + 1) * ChunkOverheadRoom));
  if (!platform) {
    std::fprintf(stderr, "%s\n", platform.error().text().c_str());
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "varnic-transfer-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string source = (dir / "source.bin").string();
  {
    auto sink = base::FileSink::create(source, true);
    if (!sink) return 1;
    base::Bytes block(8 << 20);
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      block.resize(static_cast<std::size_t>(std::min<std::int64_t>(left, 8 << 20)));
      if (!crypto::random_bytes(block) || !(*sink)->write(block)) return 1;
    }
    if (!(*sink)->close()) return 1;
  }
  const base::Bytes key = *crypto::random_bytes(32);
  const base::Bytes iv = *crypto::random_bytes(16);

  apiclient::Options o;
  o.base_url = platform->base_url();
  auto client = apiclient::new_client(o);
  if (!client) return 1;
  apiclient::FileInfo info;
  info.id = "bench-file";
  info.size = size;
  info.chunk_size = chunk;
  info.chunks = (size + chunk - 1) / chunk;

  // Page cache warm for everyone: the source is read once before any timing.
  timed_shell("cat '" + source + "' > /dev/null");
  const long rss_before = current_rss_kib();

  const std::string enc = (dir / "openssl.enc").string();
  double openssl_enc = timed_shell("openssl enc -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in '" + source +
                                   "' -out '" + enc + "'");

  apiclient::UploadFileOpts up;
  up.file_info = info;
  up.file_path = source;
  up.key = key;
  apiclient::FileUploadStats up_stats;
  up.progress = std::make_shared<base::Channel<apiclient::FileUploadEvent>>();
  up.close_progress = true;
  std::thread up_events([&] {
    while (auto e = up.progress->recv()) up_stats = e->file_stats;
  });
  auto t0 = Clock::now();
  apiclient::TransferResult ur = (*client)->upload_file(up);
  double upload = seconds_since(t0);
  up_events.join();
  if (!ur.ok()) {
    std::fprintf(stderr, "upload: %s\n", ur.error->text().c_str());
    return 1;
  }

  const std::string dec = (dir / "openssl.dec").string();
  double openssl_dec = timed_shell("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in '" +
                                   enc + "' -out '" + dec + "'");
  fs::remove(enc);
  fs::remove(dec);

  const std::string copy = (dir / "download.bin").string();
  apiclient::DownloadFileOpts down;
  down.file_info = info;
  down.file_id = info.id;
  down.file_path = copy;
  down.key = key;
  apiclient::FileDownloadStats down_stats;
  down.progress = std::make_shared<base::Channel<apiclient::FileDownloadEvent>>();
  down.close_progress = true;
  std::thread down_events([&] {
    while (auto e = down.progress->recv()) down_stats = e->file_stats;
  });
  t0 = Clock::now();
  apiclient::TransferResult dr = (*client)->download_file(down);
  double download = seconds_since(t0);
  down_events.join();
  if (!dr.ok()) {
    std::fprintf(stderr, "download: %s\n", dr.error->text().c_str());
    return 1;
  }
  const long rss_peak = peak_rss_kib();
  const bool same = same_files(source, copy);

  fs::remove_all(dir);

  auto mbps = [size](double s) { return static_cast<double>(size) / s / 1e6; };
  std::printf("size %lld MiB, chunk %lld MiB, %lld chunks\n", static_cast<long long>(size_mib),
              static_cast<long long>(chunk_mib), static_cast<long long>(info.chunks));
  std::printf("openssl enc      %7.3f s %8.1f MB/s\n", openssl_enc, mbps(openssl_enc));
  std::printf("upload           %7.3f s %8.1f MB/s  %.2f x openssl enc\n", upload, mbps(upload),
              openssl_enc / upload);
  std::printf("openssl enc -d   %7.3f s %8.1f MB/s\n", openssl_dec, mbps(openssl_dec));
  std::printf("download         %7.3f s %8.1f MB/s  %.2f x openssl enc -d\n", download, mbps(download),
              openssl_dec / download);
  auto sec = [](std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); };
  std::printf("upload stages    read %.3f s, encrypt %.3f s, send %.3f s\n", sec(up_stats.read.time),
              sec(up_stats.encrypted.time), sec(up_stats.sent.time));
  std::printf("download stages  fetch %.3f s, decrypt %.3f s, write %.3f s\n", sec(down_stats.fetched.time),
              sec(down_stats.decrypted.time), sec(down_stats.written.time));
  std::printf("peak memory above start: %.1f MiB = %.1f chunks\n", (rss_peak - rss_before) / 1024.0,
              static_cast<double>(rss_peak - rss_before) * 1024.0 / static_cast<double>(chunk));
  std::printf("download identical to source: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
