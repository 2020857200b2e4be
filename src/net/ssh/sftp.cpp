#include "net/ssh/sftp.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "base/bytes.h"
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
// The reply to request `id` when an earlier call has read it off the channel already (replies
// are read by whichever call wants the next one), taken out of the session's queue; else null.
// sftp_async_read reads one more packet before it looks in the queue, which would wait for good
// once no other reply is on its way. The queue's nodes are libssh's, freed as it frees them.
sftp_message queued_reply(sftp_session sftp, std::uint32_t id) {
  sftp_request_queue before = nullptr;
  for (sftp_request_queue q = sftp->queue; q != nullptr; before = q, q = q->next) {
    if (q->message->id != id) continue;
    (before == nullptr ? sftp->queue : before->next) = q->next;
    sftp_message m = q->message;
    std::free(q);
    return m;
  }
  return nullptr;
}

// A read's reply taken from the queue, as sftp_async_read gives it: the data's length once it
// is copied into `to` (room for `room` bytes), 0 at the end of the file, negative on failure
// (the server's status then in the session's error). The message is freed.
int read_reply(sftp_session sftp, sftp_message m, std::uint8_t* to, std::uint32_t room) {
  // The payload's reading position is past the request id.
  const auto* p = static_cast<const std::uint8_t*>(libssh().ssh_buffer_get(m->payload));
  const std::uint32_t have = libssh().ssh_buffer_get_len(m->payload);
  int out = -1;
  if (m->packet_type == SSH_FXP_DATA && have >= 4) {
    const std::uint32_t n = base::load_be32(p);
    if (n <= room && n <= have - 4) {
      std::memcpy(to, p + 4, n);
      out = static_cast<int>(n);
    }
  } else if (m->packet_type == SSH_FXP_STATUS && have >= 4) {
    const std::uint32_t status = base::load_be32(p);
    if (status == SSH_FX_EOF) {
      out = 0;
    } else {
      sftp->errnum = static_cast<int>(status);
    }
  }
  libssh().ssh_buffer_free(m->payload);
  std::free(m);
  return out;
}

// The size of a file whose size is not known, or no longer: it is read until the server says
// it has ended.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// Reads ahead with up to kReadsInFlight requests. Requests go up to the size the file had when
// it was opened and one past it, whose reply tells whether the file has grown since (then it
// is read on to its end). A reply shorter than its request (the file has shrunk) drops the
// requests after it and the reading goes on from where that reply ended, so the bytes read are
// the file's own from its start, with no gap. Every request's reply is taken, even once the
// file has ended: none is left in the session's queue.
class Reader final : public base::ByteSource {
 public:
  Reader(std::shared_ptr<Sftp::Handle> h, sftp_file file, std::string path, std::uint64_t size)
      : h_(std::move(h)), file_(file), path_(std::move(path)), size_(size) {}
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
    drop_in_flight();
    int rc = libssh().sftp_close(file_);
    file_ = nullptr;
    if (rc != SSH_NO_ERROR) return base::fail(h_->error("close", path_));
    return {};
  }

 private:
  struct Request {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t len;
  };

  // With the lock held: as many requests in flight as may be, up to the known size and one past
  // it.
  base::Result<void> request_more() {
    while (!ended_ && in_flight_.size() < kReadsInFlight) {
      std::uint32_t len = kReadSize;
      if (next_ < size_) {
        len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadSize, size_ - next_));
      } else if (probing_) {
        break;
      } else {
        probing_ = true;
      }
      // Each request says where it reads: libssh's own offset moves with every reply.
      libssh().sftp_seek64(file_, next_);
      int id = libssh().sftp_async_read_begin(file_, len);
      if (id < 0) return base::fail(h_->error("read", path_));
      in_flight_.push_back({static_cast<std::uint32_t>(id), next_, len});
      next_ += len;
    }
    return {};
  }

  // With the lock held: the reply to `req` into `to` (room for req.len bytes): the bytes it
  // brought, 0 at the end of the file, negative on failure. From the session's queue when
  // another call has read it already, else from the channel. Once a reply has said the file
  // ended, libssh answers every later read with 0 without taking its reply, which would then
  // stay in the session's queue (and lengthen every later search of it) for the session's
  // life; the seek clears that mark, so the reply is taken.
  int take(const Request& req, std::uint8_t* to) {
    if (sftp_message m = queued_reply(h_->sftp, req.id)) return read_reply(h_->sftp, m, to, req.len);
    libssh().sftp_seek64(file_, req.offset);
    return libssh().sftp_async_read(file_, to, req.len, req.id);
  }

  // With the lock held: the replies still in flight, taken and dropped.
  void drop_in_flight() {
    if (in_flight_.empty()) return;
    std::vector<std::uint8_t> sink(kReadSize);
    while (!in_flight_.empty()) {
      (void)take(in_flight_.front(), sink.data());
      in_flight_.pop_front();
    }
    probing_ = false;
  }

  // Keeps the read-ahead full and takes the oldest reply: into `to` (room for kReadSize bytes),
  // and then the bytes it took, or into ready_ when `to` is null (0 is returned then).
  base::Result<std::size_t> fill(std::uint8_t* to) {
    std::lock_guard lock(h_->conn->mutex());
    if (auto requested = request_more(); !requested) return base::fail(requested.error());
    if (in_flight_.empty()) {
      ended_ = true;
      return 0;
    }
    const Request req = in_flight_.front();
    in_flight_.pop_front();
    if (req.offset >= size_) probing_ = false;
    if (to == nullptr) ready_.resize(req.len);
    int n = take(req, to != nullptr ? to : ready_.data());
    if (n < 0) {
      ready_.clear();
      return base::fail(h_->error("read", path_));
    }
    const auto got = static_cast<std::uint32_t>(n);
    if (to == nullptr) ready_.resize(got);
    if (got == 0) {
      // The file ends where this request began; the later ones lie past its end as well.
      drop_in_flight();
      ended_ = true;
    } else {
      // Bytes from where the file ended when it was opened: it has grown, and is read to its end.
      if (req.offset >= size_) size_ = kUnknownSize;
      if (got < req.len) {
        // The requests after this one begin beyond where its bytes end.
        drop_in_flight();
        next_ = req.offset + got;
      }
    }
    return to != nullptr ? static_cast<std::size_t>(got) : 0;
  }

  std::shared_ptr<Sftp::Handle> h_;
  sftp_file file_;
  std::string path_;
  std::uint64_t size_;         // where the requests stop (but for one); kUnknownSize: at the end
  std::uint64_t next_ = 0;     // where the next request reads
  bool probing_ = false;       // a request at or past size_ is in flight
  std::deque<Request> in_flight_;
  std::vector<std::uint8_t> ready_;
  std::size_t ready_pos_ = 0;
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

bool Sftp::connected() const {
  std::lock_guard lock(handle_->conn->mutex());
  ssh_session session = handle_->conn->session();
  return libssh().ssh_is_connected(session) != 0 &&
         (libssh().ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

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
  // The size bounds the read-ahead; without it the file is read until the server says it ended.
  std::uint64_t size = kUnknownSize;
  if (sftp_attributes a = libssh().sftp_fstat(f)) {
    if ((a->flags & SSH_FILEXFER_ATTR_SIZE) != 0) size = a->size;
    libssh().sftp_attributes_free(a);
  }
  return std::unique_ptr<base::ByteSource>(new Reader(handle_, f, path, size));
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
