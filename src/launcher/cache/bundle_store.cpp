#include "launcher/cache/bundle_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/fs.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/thread.h"
#include "crypto/random.h"

namespace launcher {

namespace {

// Marks this process's temporary files, so that the start-up clean-up of the instance that holds
// the lock never takes a file an install of its own is still writing.
const std::string& process_mark() {
  static const std::string mark = [] {
    std::string hex;
    auto bytes = crypto::random_bytes(8);
    if (bytes) {
      hex = base::to_hex(*bytes);
    } else {
      hex = std::to_string(::getpid());
    }
    return "upload-" + hex + ".szip";
  }();
  return mark;
}

base::Error write_failed(const base::Error& why) {
  return base::Error::coded(std::string(kBundleWriteFailed), why.text()).with_cause(why);
}

base::Error file_error(std::string_view op, const std::string& path, int err) {
  base::Error e = base::errno_error(op, path, err);
  if (err == ENOSPC || err == EDQUOT) e.with_code(std::string(base::kDiskFull));
  return e;
}

// A temporary file of the cache folder, removed on destruction unless it has been moved away.
class TempBundle {
 public:
  static base::Result<TempBundle> create(const metaCache& cache) {
    TempBundle t;
    t.path_ = cache.directory() + "/" + process_mark() + ".tmp-XXXXXX";
    t.fd_ = ::mkostemp(t.path_.data(), O_CLOEXEC);
    if (t.fd_ < 0) {
      int err = errno;
      t.path_.clear();
      return base::fail(write_failed(file_error("create", cache.directory(), err)));
    }
    if (::fchmod(t.fd_, 0700) != 0) return base::fail(write_failed(file_error("chmod", t.path_, errno)));
    return t;
  }
  TempBundle(TempBundle&& o) noexcept
      : path_(std::exchange(o.path_, std::string())), fd_(std::exchange(o.fd_, -1)) {}
  TempBundle& operator=(TempBundle&&) = delete;
  ~TempBundle() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Result<void> write(std::string_view piece) {
    if (auto ok = base::write_all(fd_, piece); !ok) {
      return base::fail(write_failed(base::Error("write " + path_ + ": " + ok.error().text()).with_code(ok.error().code())));
    }
    written_ += piece.size();
    if (written_ - started_ >= kWritebackStep) {
      // Starts the disk writing the bytes so far while more arrive, so that the flush before
      // the rename waits for the last step only. A failure here shows again in that flush.
      (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return {};
  }
  // Flushes the bytes (and the size that finds them) to disk and closes the file.
  base::Result<void> flush() {
    if (::fdatasync(fd_) != 0) return base::fail(write_failed(file_error("sync", path_, errno)));
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::fail(write_failed(file_error("close", path_, errno)));
    return {};
  }
  // Renames the flushed file to `to`; afterwards it is no longer this object's.
  base::Result<void> move_to(const std::string& to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) return base::fail(write_failed(file_error("rename", to, errno)));
    path_.clear();
    return {};
  }

 private:
  TempBundle() = default;
  static constexpr std::uint64_t kWritebackStep = 8 << 20;
  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // bytes whose writing to disk has been started
};

// Closes `fd` on a thread of its own. The last descriptor of a replaced bundle frees its
// blocks, which takes as long as writing many megabytes; the install need not wait for it.
void close_in_background(int fd) {
  if (!base::start_detached("the close of a replaced bundle", [fd] { ::close(fd); })) ::close(fd);
}

// Checks a bundle's pieces on a thread of its own, so that hashing the archive overlaps with
// receiving and writing the next pieces instead of following them. Each piece is copied into
// one of a few chunks that the checking thread takes in order; update() waits only when every
// chunk is still being hashed. Where no thread can be had it checks on the caller's thread.
class ParallelChecker {
 public:
  ParallelChecker() : memory_(new char[kChunkBytes * kChunks]) {
    for (std::size_t i = 0; i < kChunks; ++i) (void)empty_.send(Chunk{memory_.get() + i * kChunkBytes, 0});
    auto worker = base::start_thread("a bundle's check", [this] {
      while (auto chunk = full_.recv()) {
        checker_.update(std::string_view(chunk->data, chunk->size));
        (void)empty_.send(Chunk{chunk->data, 0});
      }
    });
    if (worker) {
      worker_ = std::move(*worker);
    } else {
      inline_ = true;
    }
  }
  ParallelChecker(const ParallelChecker&) = delete;
  ParallelChecker& operator=(const ParallelChecker&) = delete;
  ~ParallelChecker() {
    full_.close();
    empty_.close();
    if (worker_.joinable()) worker_.join();
  }

  void update(std::string_view piece) {
    if (inline_) {
      checker_.update(piece);
      return;
    }
    while (!piece.empty()) {
      if (!current_) current_ = empty_.recv();
      std::size_t take = std::min(piece.size(), kChunkBytes - current_->size);
      std::memcpy(current_->data + current_->size, piece.data(), take);
      current_->size += take;
      piece.remove_prefix(take);
      if (current_->size == kChunkBytes) (void)full_.send(*std::exchange(current_, std::nullopt));
    }
  }

  base::Result<appMeta> finish() {
    if (!inline_) {
      if (current_ && current_->size > 0) (void)full_.send(*current_);
      current_.reset();
      full_.close();
      worker_.join();
    }
    return checker_.finish();
  }

  std::uint64_t size() const { return checker_.size(); }

 private:
  struct Chunk {
    char* data;
    std::size_t size;
  };
  static constexpr std::size_t kChunkBytes = 512 << 10;
  static constexpr std::size_t kChunks = 4;

  std::unique_ptr<char[]> memory_;
  BundleChecker checker_;  // the checking thread's while it runs, the caller's once joined
  base::Channel<Chunk> full_{kChunks};
  base::Channel<Chunk> empty_{kChunks};
  std::optional<Chunk> current_;  // the chunk update() fills; the caller's only
  bool inline_ = false;
  std::thread worker_;  // joined by the destructor once the channels are closed
};

base::Result<std::string> install_flushed(const metaCache& cache, const appMeta& meta, TempBundle& temp) {
  auto lock = cache.lock_bundle_files();
  int replaced = -1;  // the bundle the rename replaces, held open so that it is freed later
  auto installed = cache.install_application(meta.name, meta.version, [&](std::int64_t number) {
    std::string to = cache.application_file_path(number);
    replaced = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    return temp.move_to(to);
  });
  if (replaced >= 0) close_in_background(replaced);
  if (!installed) return base::fail(installed.error());
  return cache.application_file_path(installed->number);
}

// The number n of a name "<n>.szip", or none.
std::optional<std::int64_t> bundle_number(std::string_view name) {
  constexpr std::string_view kSuffix = ".szip";
  if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<std::string> install_bundle(const metaCache& cache, const appMeta& meta, std::string_view bytes) {
  auto temp = TempBundle::create(cache);
  if (!temp) return base::fail(temp.error());
  if (auto ok = temp->write(bytes); !ok) return base::fail(ok.error());
  if (auto ok = temp->flush(); !ok) return base::fail(ok.error());
  return install_flushed(cache, meta, *temp);
}

base::Result<ReceivedBundle> receive_bundle(const metaCache& cache, const BundleSource& source) {
  auto temp = TempBundle::create(cache);
  if (!temp) return base::fail(temp.error());
  ParallelChecker checker;
  auto received = source([&](std::string_view piece) -> base::Result<void> {
    checker.update(piece);
    return temp->write(piece);
  });
  if (!received) return base::fail(received.error());
  // The flush to disk runs beside the end of the hashing and the signature check: a bundle that
  // fails them is removed all the same, and a genuine one waits for the longer of the two only.
  std::optional<base::Result<void>> flushed;
  std::thread flusher;
  if (auto started = base::start_thread("a bundle's flush", [&] { flushed = temp->flush(); })) {
    flusher = std::move(*started);
  }
  ReceivedBundle out;
  auto meta = checker.finish();
  out.size = checker.size();
  if (flusher.joinable()) {
    flusher.join();
  } else {
    flushed = temp->flush();
  }
  if (!meta) return base::fail(base::Error::coded(std::string(kBundleInvalid), meta.error().text()).with_cause(meta.error()));
  out.meta = std::move(*meta);
  if (!*flushed) return base::fail(flushed->error());
  auto path = install_flushed(cache, out.meta, *temp);
  if (!path) return base::fail(path.error());
  out.path = std::move(*path);
  return out;
}

base::Result<int> clean_bundle_folder(const metaCache& cache) {
  auto lock = cache.lock_bundle_files();
  auto numbers = cache.application_file_numbers();
  if (!numbers) return base::fail(numbers.error());
  std::set<std::int64_t> named(numbers->begin(), numbers->end());
  const std::string& dir = cache.directory();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fail(base::errno_error("open", dir, errno));
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.find(".tmp-") != std::string_view::npos) {
      if (!name.starts_with(process_mark() + ".")) leftovers.emplace_back(name);
    } else if (auto n = bundle_number(name); n && !named.contains(*n)) {
      leftovers.emplace_back(name);
    }
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : leftovers) {
    std::string path = dir + "/" + name;
    struct stat st {};
    // Only files: a folder in the way is not ours to remove.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      base::log_line("Removed leftover file of an interrupted install: " + path);
    } else {
      base::log_line("error removing leftover file " + path + ": " + std::strerror(errno));
    }
  }
  return removed;
}

}  // namespace launcher
