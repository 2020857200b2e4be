#include "launcher/routes/listen.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/json/writer.h"
#include "net/ws/connection.h"

namespace launcher {

void Listeners::close_connections() {
  std::lock_guard lock(mu_);
  for (auto& s : sockets_) s->close_network();
}

base::Result<void> Listeners::emit(const Notification& n) {
  auto text = base::json::encode(n);
  if (!text) return base::fail(text.error());
  std::vector<std::shared_ptr<ws::Connection>> peers;
  {
    // A peer that already has its 101 answer is a listener: wait for the upgrades under way to
    // join (bounded, should one stall on its answer).
    std::unique_lock lock(mu_);
    joined_.wait_for(lock, std::chrono::seconds(2), [this] { return upgrading_ == 0; });
    peers = sockets_;
  }
  // Sent without the lock: a slow peer must not hold up the others' registration or removal.
  for (auto& s : peers) {
    if (!s->send_text(*text)) {
      s->close_network();
      drop(s.get());
    }
  }
  return {};
}

base::Result<void> Listeners::upgrade_and_listen(http::ResponseWriter& w, const http::Request& r) {
  {
    std::lock_guard lock(mu_);
    if (sockets_.size() + static_cast<std::size_t>(upgrading_) >= kMostListeners) {
      return base::fail(
          base::Error::status(503, "listeners-full",
                              "every place for listeners is taken (" + std::to_string(kMostListeners) + ")"));
    }
    ++upgrading_;
  }
  auto upgraded = w.hijack_websocket(r);
  std::shared_ptr<ws::Connection> conn = upgraded ? std::move(*upgraded) : nullptr;
  {
    std::lock_guard lock(mu_);
    --upgrading_;
    if (conn) sockets_.push_back(conn);
  }
  joined_.notify_all();
  if (!conn) return base::fail(upgraded.error());
  // Reading is what answers the peer's pings and notices its close; the messages themselves
  // carry nothing for the launcher.
  while (conn->read()) {
  }
  conn->close_network();
  drop(conn.get());
  return {};
}

std::size_t Listeners::size() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

void Listeners::drop(const ws::Connection* conn) {
  std::lock_guard lock(mu_);
  std::erase_if(sockets_, [conn](const auto& s) { return s.get() == conn; });
}

}  // namespace launcher
