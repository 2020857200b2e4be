#include "net/local/owner_check.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "net/local/peer_user.h"

namespace local {

namespace detail {

// What one listener's check shares with the table reader. The eventfd is readable while `own`
// holds a connection, or after a refusal, until take() finds `own` empty.
struct Inbox {
  std::mutex mu;  // guards the fields below
  std::deque<int> own;         // decided the own user's, not yet taken
  std::size_t deciding = 0;    // at the table reader
  bool closed = false;         // the check has gone: whatever comes back is closed
  int wake = -1;

  void signal() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  ~Inbox() {
    for (int fd : own) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

}  // namespace detail

namespace {

// Whether a connection whose owner lookup gave `owner` is the own user's; logs, once, the
// refusal of an owner that may be any unmapped uid.
bool owned(const base::Result<uid_t>& owner) {
  if (!owner) return false;
  if (is_own_user(*owner)) return true;
  const UidView& view = own_uid_view();
  if (!view.every_uid_mapped && *owner == view.overflow && *owner == ::geteuid()) {
    static std::once_flag said;
    std::call_once(said, [&] {
      base::logf("owner check: local connections are refused: this program's uid shows as the overflow uid %u "
                 "in its user namespace, as every unmapped user's does",
                 static_cast<unsigned>(view.overflow));
    });
  }
  return false;
}

// The one reader of the tables for the whole process: each pass decides every connection that
// waited when it began.
class TableReader {
 public:
  static TableReader& shared() {
    // Never destroyed: its thread may still run while the process exits.
    static TableReader* reader = new TableReader;
    return *reader;
  }

  // False, with nothing added, when the reader has no thread and none can be started.
  bool add(int fd, const Ends& ends, std::shared_ptr<detail::Inbox> to) {
    std::lock_guard lock(mu_);
    if (!started_) {
      // Part of the door's serving: it may take a kept place of the thread budget.
      auto reader = [this] { run(); };
      if (!base::start_detached("the owner check's reader", reader, base::ThreadUse::kept)) return false;
      started_ = true;
    }
    waiting_.push_back(Waiting{fd, ends, std::move(to)});
    cv_.notify_one();
    return true;
  }

 private:
  struct Waiting {
    int fd;
    Ends ends;
    std::shared_ptr<detail::Inbox> to;
  };

  void run() {
    for (;;) {
      std::vector<Waiting> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !waiting_.empty(); });
        batch.swap(waiting_);
      }
      // Every connection of the batch was accepted before this pass began, so its peer's
      // socket is in the tables the pass reads unless it has closed since.
      std::vector<Ends> ends;
      ends.reserve(batch.size());
      for (const Waiting& w : batch) ends.push_back(w.ends);
      std::vector<base::Result<uid_t>> owners = peer_users_from_tables(ends, kMostTableBytes);
      for (std::size_t k = 0; k < batch.size(); ++k) {
        Waiting& w = batch[k];
        // Checked after the tables: a peer that reset its connection before the pass may have
        // left its addresses to a new socket of the user's, and the bytes it sent are still
        // there to read; a connection that is still up kept its own peer through the pass.
        const bool own = owned(owners[k]) && still_connected(w.fd);
        std::lock_guard lock(w.to->mu);
        --w.to->deciding;
        if (own && !w.to->closed) {
          w.to->own.push_back(w.fd);
        } else {
          ::close(w.fd);
        }
        w.to->signal();
      }
    }
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<Waiting> waiting_;
  bool started_ = false;
};

}  // namespace

OwnerCheck::OwnerCheck() : inbox_(std::make_shared<detail::Inbox>()) {
  inbox_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

OwnerCheck::~OwnerCheck() {
  std::lock_guard lock(inbox_->mu);
  inbox_->closed = true;
  for (int fd : inbox_->own) ::close(fd);
  inbox_->own.clear();
}

OwnerCheck::Verdict OwnerCheck::pass(int fd) {
  auto refuse = [fd] {
    ::close(fd);
    return Verdict::refused;
  };
  auto ends = ends_of(fd);
  if (!ends) return refuse();
  auto owner = peer_user_from_diag(*ends);
  if (owner || !base::has_code(owner.error(), kNoDiagnostics)) return owned(owner) ? Verdict::own : refuse();
  static std::once_flag said;
  std::call_once(said, [&] {
    base::log_line("owner check: " + owner.error().text() + "; the owners of local connections are read from "
                   "/proc/net/tcp instead");
  });
  {
    std::lock_guard lock(inbox_->mu);
    if (inbox_->wake < 0 || inbox_->deciding + inbox_->own.size() >= kMostWaiting) return refuse();
    ++inbox_->deciding;
  }
  if (TableReader::shared().add(fd, *ends, inbox_)) return Verdict::deferred;
  {
    std::lock_guard lock(inbox_->mu);
    --inbox_->deciding;
  }
  return refuse();
}

int OwnerCheck::ready_fd() const { return inbox_->wake; }

std::optional<int> OwnerCheck::take() {
  std::lock_guard lock(inbox_->mu);
  if (inbox_->own.empty()) {
    std::uint64_t n;
    (void)!::read(inbox_->wake, &n, sizeof n);
    return std::nullopt;
  }
  int fd = inbox_->own.front();
  inbox_->own.pop_front();
  return fd;
}

bool OwnerCheck::full() const {
  std::lock_guard lock(inbox_->mu);
  return inbox_->deciding + inbox_->own.size() >= kMostWaiting;
}

}  // namespace local
