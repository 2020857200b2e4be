#include "launcher/routes/listen.h"

#include <algorithm>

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
    std::lock_guard lock(mu_);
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
  auto upgraded = w.hijack_websocket(r);
  if (!upgraded) return base::fail(upgraded.error());
  std::shared_ptr<ws::Connection> conn = std::move(*upgraded);
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(conn);
  }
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
