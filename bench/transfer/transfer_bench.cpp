// Encrypted upload and download of one large file through the platform API client against a
// loopback platform that keeps the chunks in memory (this program again, started with
// --serve: a bare HTTP/1.1 loop that reads each body straight into one buffer), in alternated
// rounds beside two references over the same bytes:
//  - "minimal": one thread doing only the work no client can skip, with none of our code: per
//    chunk a pread, OpenSSL's EVP AES-256-CBC behind a fresh IV, and the same multipart PUT on
//    one kept-alive blocking socket (download: the GET read into one buffer, decrypted, pwrite);
//  - "openssl enc": `openssl enc -aes-256-cbc` (and `-d`) file to file, no network (the earlier
//    reference).
// Each round starts with an empty platform, then runs the three uploads and then the three
// downloads, each group's order turned around every other round; each figure is the median
// and range of its rounds, with the same-round ratios and the load at each round.
//
//   transfer_bench [size MiB = 1024] [chunk MiB = 8] [rounds = 5]
//   transfer_bench --serve <arena bytes> [chunk bytes]
//
// Served alone, the platform also answers the few JSON requests of a tree upload (new file
// records of the given chunk size owned by "bench-user", keys, folders and folder entries),
// so bench/files drives it too; "POST /bench/reset" forgets every chunk and reuses the arena.
//
// Also prints the stages of the last upload and download, and the client's peak resident
// memory above what it held before the first transfer, in chunks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
#include "rounds.h"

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
    if (method == "POST" && path == "/bench/reset" && length == 0) {
      {
        std::lock_guard lock(store->mu);
        store->used = 0;
        store->chunks.clear();
      }
      buf = body;
      reply(fd, 200, "application/json", "{}");
      continue;
    }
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

// The work folder, removed when the benchmark gives up too: its files must not stay behind.
std::filesystem::path work_folder;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "transfer_bench: %s\n", why.c_str());
  if (!work_folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work_folder, ec);
  }
  std::exit(1);
}

// One kept-alive blocking HTTP/1.1 connection to the loopback platform, as plain as a client can be.
class PlainConnection {
 public:
  explicit PlainConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PlainConnection() { ::close(fd_); }

  // Sends the pieces as one request and reads the reply's body into `body` (grown as needed);
  // the reply's status.
  int exchange(std::initializer_list<std::string_view> pieces, std::string& body) {
    std::vector<iovec> iov;
    for (auto p : pieces) iov.push_back({const_cast<char*>(p.data()), p.size()});
    std::size_t at = 0;
    while (at < iov.size()) {
      ssize_t n = ::writev(fd_, iov.data() + at, static_cast<int>(iov.size() - at));
      if (n <= 0) die("send");
      for (auto left = static_cast<std::size_t>(n); left > 0 && at < iov.size();) {
        std::size_t take = std::min(left, iov[at].iov_len);
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
        iov[at].iov_len -= take;
        left -= take;
        if (iov[at].iov_len == 0) ++at;
      }
    }
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    const int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::strtoull(head.c_str() + p + 16, nullptr, 10);
    body.resize(length);
    std::size_t have = std::min(length, pending_.size());
    std::memcpy(body.data(), pending_.data(), have);
    pending_.erase(0, have);
    while (have < length) {
      ssize_t n = ::recv(fd_, body.data() + have, length - have, 0);
      if (n <= 0) die("recv");
      have += static_cast<std::size_t>(n);
    }
    return status;
  }

 private:
  void fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) die("recv");
    pending_.append(tmp, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string pending_;
};

// The minimal client's upload and download of the file, chunk by chunk on the calling thread.
struct MinimalClient {
  PlainConnection conn;
  const base::Bytes& key;
  std::int64_t size, chunk;
  std::string sealed;  // IV, then the chunk's ciphertext
  std::string plain;
  std::string body;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();

  MinimalClient(int port, const base::Bytes& k, std::int64_t sz, std::int64_t ch)
      : conn(port), key(k), size(sz), chunk(ch) {
    sealed.resize(static_cast<std::size_t>(chunk) + 32);
    plain.resize(static_cast<std::size_t>(chunk) + 32);
    body.reserve(static_cast<std::size_t>(chunk) + 32);
  }
  ~MinimalClient() { EVP_CIPHER_CTX_free(ctx); }

  void upload(const std::string& source) {
    const int fd = ::open(source.c_str(), O_RDONLY);
    if (fd < 0) die("open " + source);
    constexpr std::string_view part_head =
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ref\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    constexpr std::string_view part_tail = "\r\n--b0undary--\r\n";
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    for (std::int64_t n = 0; n * chunk < size; ++n) {
      const auto want = static_cast<std::size_t>(std::min(chunk, size - n * chunk));
      // Read behind the IV's room and encrypt where it lies, as a careful client would.
      ssize_t got = ::pread(fd, out + 16, want, n * chunk);
      if (got != static_cast<ssize_t>(want)) die("pread");
      if (RAND_bytes(out, 16) != 1) die("RAND_bytes");
      int len1 = 0, len2 = 0;
      if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), out) != 1 ||
          EVP_EncryptUpdate(ctx, out + 16, &len1, out + 16, static_cast<int>(want)) != 1 ||
          EVP_EncryptFinal_ex(ctx, out + 16 + len1, &len2) != 1) {
        die("encrypt");
      }
      const std::string_view data(sealed.data(), 16 + static_cast<std::size_t>(len1 + len2));
      const std::string head = "PUT /ref/chunks/" + std::to_string(n) +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b0undary"
                               "\r\nContent-Length: " +
                               std::to_string(part_head.size() + data.size() + part_tail.size()) + "\r\n\r\n";
      if (conn.exchange({head, part_head, data, part_tail}, body) != 200) die("minimal upload refused: " + body);
    }
    ::close(fd);
  }

  void download(const std::string& dest) {
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("open " + dest);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    for (std::int64_t n = 0; n * chunk < size; ++n) {
      const std::string head = "GET /ref/chunks/" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (conn.exchange({head}, body) != 200 || body.size() < 32) die("minimal download refused");
      const auto* in = reinterpret_cast<const unsigned char*>(body.data());
      int len1 = 0, len2 = 0;
      if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), in) != 1 ||
          EVP_DecryptUpdate(ctx, out, &len1, in + 16, static_cast<int>(body.size() - 16)) != 1 ||
          EVP_DecryptFinal_ex(ctx, out + len1, &len2) != 1) {
        die("decrypt");
      }
      const auto len = static_cast<std::size_t>(len1 + len2);
      if (::pwrite(fd, out, len, n * chunk) != static_cast<ssize_t>(len)) die("pwrite");
    }
    if (::close(fd) != 0) die("close " + dest);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") {
    return serve(std::strtoull(argv[2], nullptr, 10), argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 0);
  }
  const std::int64_t size_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::int64_t chunk_mib = argc > 2 ? std::atoll(argv[2]) : 8;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::int64_t size = size_mib << 20;
  const std::int64_t chunk = chunk_mib << 20;
  if (size <= 0 || chunk <= 0) die("size and chunk must be positive");

  // The platform, as a child process so that its memory is not counted as the client's; room
  // for the request bodies of one round's two uploads, with their multipart framing and some to
  // spare (every round starts with an emptied platform).
  const std::size_t one_upload = static_cast<std::size_t>(size + (size / chunk + 1) * ChunkOverheadRoom);
  auto platform = bench::LoopbackPlatform::start(fs::read_symlink("/proc/self/exe").string(), 2 * one_upload);
  if (!platform) die(platform.error().text());

  std::string tmpl = (fs::temp_directory_path() / "varnic-transfer-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  work_folder = dir;
  const std::string source = (dir / "source.bin").string();
  {
    auto sink = base::FileSink::create(source, true);
    if (!sink) die("create " + source);
    base::Bytes block(8 << 20);
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      block.resize(static_cast<std::size_t>(std::min<std::int64_t>(left, 8 << 20)));
      if (!crypto::random_bytes(block) || !(*sink)->write(block)) die("write " + source);
    }
    if (!(*sink)->close()) die("close " + source);
  }
  const base::Bytes key = *crypto::random_bytes(32);
  const base::Bytes iv = *crypto::random_bytes(16);

  apiclient::Options o;
  o.base_url = platform->base_url();
  auto client = apiclient::new_client(o);
  if (!client) die("client");
  apiclient::FileInfo info;
  info.id = "bench-file";
  info.size = size;
  info.chunk_size = chunk;
  info.chunks = (size + chunk - 1) / chunk;

  // The minimal client's buffers are taken before the memory's starting point, so that the
  // peak above it is ours.
  MinimalClient minimal(platform->port(), key, size, chunk);
  std::string reset_reply;
  PlainConnection control(platform->port());

  // Page cache warm for everyone: the source is read once before any timing.
  timed_shell("cat '" + source + "' > /dev/null");
  const long rss_before = current_rss_kib();

  const std::string enc = (dir / "openssl.enc").string();
  const std::string dec = (dir / "openssl.dec").string();
  const std::string copy = (dir / "download.bin").string();
  const std::string minimal_copy = (dir / "minimal.bin").string();
  const std::string openssl_key = " -K " + hex(key) + " -iv " + hex(iv);
  apiclient::FileUploadStats up_stats;
  apiclient::FileDownloadStats down_stats;
  bool same = true;
  auto check_same = [&](const std::string& got) {
    if (!same_files(source, got)) same = false;
    fs::remove(got);
  };

  auto ours_upload = [&] {
    apiclient::UploadFileOpts up;
    up.file_info = info;
    up.file_path = source;
    up.key = key;
    up.progress = std::make_shared<base::Channel<apiclient::FileUploadEvent>>();
    up.close_progress = true;
    std::thread events([&] {
      while (auto e = up.progress->recv()) up_stats = e->file_stats;
    });
    auto t0 = Clock::now();
    apiclient::TransferResult r = (*client)->upload_file(up);
    double s = seconds_since(t0);
    events.join();
    if (!r.ok()) die("upload: " + r.error->text());
    return s;
  };
  auto ours_download = [&] {
    apiclient::DownloadFileOpts down;
    down.file_info = info;
    down.file_id = info.id;
    down.file_path = copy;
    down.key = key;
    down.progress = std::make_shared<base::Channel<apiclient::FileDownloadEvent>>();
    down.close_progress = true;
    std::thread events([&] {
      while (auto e = down.progress->recv()) down_stats = e->file_stats;
    });
    auto t0 = Clock::now();
    apiclient::TransferResult r = (*client)->download_file(down);
    double s = seconds_since(t0);
    events.join();
    if (!r.ok()) die("download: " + r.error->text());
    check_same(copy);
    return s;
  };
  auto minimal_upload = [&] {
    auto t0 = Clock::now();
    minimal.upload(source);
    return seconds_since(t0);
  };
  auto minimal_download = [&] {
    auto t0 = Clock::now();
    minimal.download(minimal_copy);
    double s = seconds_since(t0);
    check_same(minimal_copy);
    return s;
  };
  auto openssl_enc = [&] {
    return timed_shell("openssl enc -aes-256-cbc" + openssl_key + " -in '" + source + "' -out '" + enc + "'");
  };
  auto openssl_dec = [&] {
    double s = timed_shell("openssl enc -d -aes-256-cbc" + openssl_key + " -in '" + enc + "' -out '" + dec + "'");
    fs::remove(enc);
    check_same(dec);
    return s;
  };

  std::printf("size %lld MiB, chunk %lld MiB, %lld chunks, %d alternated rounds; %s\n",
              static_cast<long long>(size_mib), static_cast<long long>(chunk_mib),
              static_cast<long long>(info.chunks), rounds, bench::load_text().c_str());
  std::fflush(stdout);
  bench::Rounds uploads({{"ours", ours_upload}, {"minimal", minimal_upload}, {"openssl enc", openssl_enc}});
  bench::Rounds downloads({{"ours", ours_download}, {"minimal", minimal_download}, {"openssl enc", openssl_dec}});
  for (int r = 0; r < rounds; ++r) {
    if (control.exchange({"POST /bench/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"},
                         reset_reply) != 200) {
      die("reset refused");
    }
    uploads.run(1);
    downloads.run(1);
  }
  const long rss_peak = peak_rss_kib();
  fs::remove_all(dir);

  auto mbps = [size](const std::vector<double>& secs) {
    std::vector<double> out;
    for (double s : secs) out.push_back(static_cast<double>(size) / s / 1e6);
    return out;
  };
  auto report = [&](const char* what, const bench::Rounds& r, const char* reference_cmd) {
    std::printf("%s (MB/s)\n", what);
    for (const char* name : {"ours", "minimal", "openssl enc"}) {
      std::printf("  %-12s %s\n", std::strcmp(name, "openssl enc") == 0 ? reference_cmd : name,
                  bench::spread(mbps(r.figures.at(name)), "%.0f").c_str());
    }
    std::printf("  ours / minimal      %sx its throughput\n", bench::spread(r.ratios("minimal", "ours"), "%.2f").c_str());
    std::printf("  ours / %-12s %sx its throughput\n", reference_cmd,
                bench::spread(r.ratios("openssl enc", "ours"), "%.2f").c_str());
    std::printf("  %s\n", r.load_line().c_str());
  };
  report("upload", uploads, "openssl enc");
  report("download", downloads, "openssl -d");
  auto sec = [](std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); };
  std::printf("last upload's stages    read %.3f s, encrypt %.3f s, send %.3f s\n", sec(up_stats.read.time),
              sec(up_stats.encrypted.time), sec(up_stats.sent.time));
  std::printf("last download's stages  fetch %.3f s, decrypt %.3f s, write %.3f s\n", sec(down_stats.fetched.time),
              sec(down_stats.decrypted.time), sec(down_stats.written.time));
  std::printf("peak memory above start: %.1f MiB = %.1f chunks\n", (rss_peak - rss_before) / 1024.0,
              static_cast<double>(rss_peak - rss_before) * 1024.0 / static_cast<double>(chunk));
  std::printf("every download identical to the source: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
