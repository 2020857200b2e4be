#include "db/unlock_wait.h"

#include <condition_variable>
#include <mutex>

namespace db::internal {

namespace {

struct Notification {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;  // guarded by mu
};

void on_unlock(void** args, int count) {
  for (int i = 0; i < count; ++i) {
    auto* n = static_cast<Notification*>(args[i]);
    std::lock_guard lock(n->mu);
    n->fired = true;
    n->cv.notify_all();
  }
}

}  // namespace

bool is_shared_cache_lock(sqlite3* db, int rc) {
  if (rc == SQLITE_LOCKED_SHAREDCACHE) return true;
  return (rc & 0xff) == SQLITE_LOCKED && db != nullptr && sqlite3_extended_errcode(db) == SQLITE_LOCKED_SHAREDCACHE;
}

bool wait_for_unlock(sqlite3* db, std::chrono::steady_clock::duration budget) {
  Notification n;
  // SQLITE_LOCKED here means the holder is itself waiting for this connection.
  if (sqlite3_unlock_notify(db, on_unlock, &n) != SQLITE_OK) return false;
  bool fired;
  {
    std::unique_lock lock(n.mu);
    fired = n.cv.wait_for(lock, budget, [&] { return n.fired; });
  }
  if (!fired) {
    // Cancelling takes the same library mutex the callback runs under, so once it returns the
    // callback is finished or will never run, and `n` may go.
    sqlite3_unlock_notify(db, nullptr, nullptr);
  }
  return fired;
}

}  // namespace db::internal
