#include "net/ssh/sftp.h"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <mutex>

#include "net/ssh/libssh_session.h"
#include "net/ssh/ssh_library.h"

namespace ssh {

using detail::libssh;

struct Sftp::Handle {
  std::shared_ptr<LibsshSession> conn;
  sftp_session sftp = nullptr;

  ~Handle() {
    std::lock_guard lock(conn->mutex());
    if (sftp != nullptr) libssh().sftp_free(sftp);
  }

  // "sftp: <what> <path>: <reason>", with the server's status when there is one.
  base::Error error(const std::string& what, const std::string& path) const {
    std::string reason;
    switch (libssh().sftp_get_error(sftp)) {
      case SSH_FX_OK:
        reason = conn->error_text();
        break;
      case SSH_FX_EOF:
        reason = "end of file";
        break;
      case SSH_FX_NO_SUCH_FILE:
      case SSH_FX_NO_SUCH_PATH:
        reason = "no such file";
        break;
      case SSH_FX_PERMISSION_DENIED:
        reason = "permission denied";
        break;
      case SSH_FX_FILE_ALREADY_EXISTS:
        reason = "file exists";
        break;
      default:
        reason = conn->error_text();
        if (reason.empty()) reason = "failure " + std::to_string(libssh().sftp_get_error(sftp));
    }
    return base::Error("sftp: " + what + " " + path + ": " + reason);
  }
};

namespace {

Entry entry_of(sftp_attributes a, const std::string& name) {
  Entry e;
  e.name = name;
  switch (a->type) {
    case SSH_FILEXFER_TYPE_REGULAR:
      e.type = EntryType::file;
      break;
    case SSH_FILEXFER_TYPE_DIRECTORY:
      e.type = EntryType::directory;
      break;
    case SSH_FILEXFER_TYPE_SYMLINK:
      e.type = EntryType::symlink;
      break;
    default:
      e.type = EntryType::other;
  }
  e.size = a->size;
  e.modified = static_cast<std::int64_t>(a->mtime64 != 0 ? a->mtime64 : a->mtime);
  e.permissions = a->permissions & 07777;
  return e;
}

std::string last_element(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

constexpr std::uint32_t kReadSize = 32 * 1024;
// As many requests in flight as OpenSSH's sftp keeps: fewer leave the link idle between replies.
constexpr std::size_t kReadsInFlight = 64;

class Reader final : public base::ByteSource {
 public:
  Reader(std::shared_ptr<Sftp::Handle> h, sftp_file file, std::string path)
      : h_(std::move(h)), file_(file), path_(std::move(path)) {}
  ~Reader() override { (void)close(); }

  base::ReadResult read(std::span<std::uint8_t> buf) override {
    base::ReadResult r;
    if (file_ == nullptr) {
      r.error = base::Error("sftp: read " + path_ + ": file closed");
      return r;
    }
    while (r.count < buf.size()) {
      if (!ready_.empty()) {
        std::size_t n = std::min(ready_.size() - ready_pos_, buf.size() - r.count);
        std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(ready_pos_), n, buf.begin() + static_cast<std::ptrdiff_t>(r.count));
        r.count += n;
        ready_pos_ += n;
        if (ready_pos_ == ready_.size()) {
          ready_.clear();
          ready_pos_ = 0;
        }
        continue;
      }
      if (ended_) {
        r.end = true;
        return r;
      }
      // A whole reply's room left: the reply goes straight there.
      std::uint8_t* to = buf.size() - r.count >= kReadSize ? buf.data() + r.count : nullptr;
      auto got = fill(to);
      if (!got) {
        r.error = std::move(got.error());
        return r;
      }
      r.count += *got;
    }
    return r;
  }

  base::Result<void> close() override {
    if (file_ == nullptr) return {};
    std::lock_guard lock(h_->conn->mutex());
    // Replies to requests still in flight are taken, so none lingers in the session's queue.
    std::vector<std::uint8_t> sink(kReadSize);
    while (!in_flight_.empty()) {
      libssh().sftp_async_read(file_, sink.data(), kReadSize, in_flight_.front());
      in_flight_.pop_front();
    }
    int rc = libssh().sftp_close(file_);
    file_ = nullptr;
    if (rc != SSH_NO_ERROR) return base::fail(h_->error("close", path_));
    return {};
  }

 private:
  // Keeps the read-ahead full and takes the oldest reply: into `to` (room for kReadSize bytes),
  // and then the bytes it took, or into ready_ when `to` is null (0 is returned then).
  base::Result<std::size_t> fill(std::uint8_t* to) {
    std::lock_guard lock(h_->conn->mutex());
    while (!eof_seen_ && in_flight_.size() < kReadsInFlight) {
      int id = libssh().sftp_async_read_begin(file_, kReadSize);
      if (id < 0) return base::fail(h_->error("read", path_));
      in_flight_.push_back(static_cast<std::uint32_t>(id));
    }
    if (in_flight_.empty()) {
      ended_ = true;
      return 0;
    }
    if (to == nullptr) ready_.resize(kReadSize);
    int n = libssh().sftp_async_read(file_, to != nullptr ? to : ready_.data(), kReadSize, in_flight_.front());
    in_flight_.pop_front();
    if (n < 0) {
      ready_.clear();
      return base::fail(h_->error("read", path_));
    }
    if (to == nullptr) ready_.resize(static_cast<std::size_t>(n));
    if (n == 0) {
      eof_seen_ = true;
      // Later requests lie past the end as well.
      std::vector<std::uint8_t> sink(kReadSize);
      while (!in_flight_.empty()) {
        libssh().sftp_async_read(file_, sink.data(), kReadSize, in_flight_.front());
        in_flight_.pop_front();
      }
      ended_ = true;
    }
    return to != nullptr ? static_cast<std::size_t>(n) : 0;
  }

  std::shared_ptr<Sftp::Handle> h_;
  sftp_file file_;
  std::string path_;
  std::deque<std::uint32_t> in_flight_;
  std::vector<std::uint8_t> ready_;
  std::size_t ready_pos_ = 0;
  bool eof_seen_ = false;
  bool ended_ = false;
};

class Writer final : public base::ByteSink {
 public:
  Writer(std::shared_ptr<Sftp::Handle> h, sftp_file file, std::string path)
      : h_(std::move(h)), file_(file), path_(std::move(path)) {}
  ~Writer() override { (void)close(); }

  base::Result<void> write(std::span<const std::uint8_t> data) override {
    if (file_ == nullptr) return base::fail("sftp: write " + path_ + ": file closed");
    std::lock_guard lock(h_->conn->mutex());
    while (!data.empty()) {
      std::size_t chunk = std::min<std::size_t>(data.size(), kReadSize);
      ssize_t n = libssh().sftp_write(file_, data.data(), chunk);
      if (n <= 0) return base::fail(h_->error("write", path_));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Result<void> close() override {
    if (file_ == nullptr) return {};
    std::lock_guard lock(h_->conn->mutex());
    int rc = libssh().sftp_close(file_);
    file_ = nullptr;
    if (rc != SSH_NO_ERROR) return base::fail(h_->error("close", path_));
    return {};
  }

 private:
  std::shared_ptr<Sftp::Handle> h_;
  sftp_file file_;
  std::string path_;
};

}  // namespace

base::Result<std::shared_ptr<Sftp>> Sftp::open(const SessionOptions& options) {
  auto conn = LibsshSession::open(options, /*blocking=*/true);
  if (!conn) return std::unexpected(conn.error());
  auto h = std::make_shared<Handle>();
  h->conn = std::move(*conn);
  std::unique_lock lock(h->conn->mutex());
  h->sftp = libssh().sftp_new(h->conn->session());
  if (h->sftp == nullptr) return base::fail("sftp: cannot start: " + h->conn->error_text());
  if (libssh().sftp_init(h->sftp) != SSH_OK) return base::fail(h->error("start", "session"));
  lock.unlock();
  std::shared_ptr<Sftp> s(new Sftp());
  s->handle_ = std::move(h);
  return s;
}

Sftp::~Sftp() = default;

base::Result<Entry> Sftp::lstat(const std::string& path) {
  std::lock_guard lock(handle_->conn->mutex());
  sftp_attributes a = libssh().sftp_lstat(handle_->sftp, path.c_str());
  if (a == nullptr) return base::fail(handle_->error("lstat", path));
  Entry e = entry_of(a, last_element(path));
  libssh().sftp_attributes_free(a);
  return e;
}

base::Result<std::vector<Entry>> Sftp::read_dir(const std::string& path) {
  std::lock_guard lock(handle_->conn->mutex());
  sftp_dir dir = libssh().sftp_opendir(handle_->sftp, path.c_str());
  if (dir == nullptr) return base::fail(handle_->error("open folder", path));
  std::vector<Entry> out;
  while (sftp_attributes a = libssh().sftp_readdir(handle_->sftp, dir)) {
    std::string name = a->name != nullptr ? a->name : "";
    if (name != "." && name != "..") out.push_back(entry_of(a, name));
    libssh().sftp_attributes_free(a);
  }
  bool complete = libssh().sftp_dir_eof(dir) == 1;
  base::Error failure = complete ? base::Error() : handle_->error("read folder", path);
  libssh().sftp_closedir(dir);
  if (!complete) return base::fail(failure);
  return out;
}

base::Result<std::unique_ptr<base::ByteSource>> Sftp::open_read(const std::string& path) {
  std::lock_guard lock(handle_->conn->mutex());
  sftp_file f = libssh().sftp_open(handle_->sftp, path.c_str(), O_RDONLY, 0);
  if (f == nullptr) return base::fail(handle_->error("open", path));
  return std::unique_ptr<base::ByteSource>(new Reader(handle_, f, path));
}

base::Result<std::unique_ptr<base::ByteSink>> Sftp::create(const std::string& path) {
  std::lock_guard lock(handle_->conn->mutex());
  sftp_file f = libssh().sftp_open(handle_->sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f == nullptr) return base::fail(handle_->error("create", path));
  return std::unique_ptr<base::ByteSink>(new Writer(handle_, f, path));
}

base::Result<void> Sftp::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(handle_->conn->mutex());
  if (libssh().sftp_rename(handle_->sftp, from.c_str(), to.c_str()) != SSH_OK) {
    return base::fail(handle_->error("rename", from + " to " + to));
  }
  return {};
}

base::Result<void> Sftp::remove(const std::string& path) {
  std::lock_guard lock(handle_->conn->mutex());
  if (libssh().sftp_unlink(handle_->sftp, path.c_str()) != SSH_OK) return base::fail(handle_->error("remove", path));
  return {};
}

}  // namespace ssh
