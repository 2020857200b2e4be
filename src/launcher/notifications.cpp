/*
 * Fans each event out to a list of WebSocket connections that grows with every successful upgrade,
 * with one mutex keeping registration, sending and closing from overlapping.
 */
#include "launcher/notifications.h"

#include "base/json/writer.h"
#include "net/ws/connection.h"

namespace launcher {
namespace {

class serviceImpl final : public Service {
 public:
  void close_connections() override {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) s->close_network();
  }

  base::Result<void> emit(const Notification& n) override {
    // Encoded once and before the lock, so a failure here reaches no listener and the mutex is
    // held only for the sends.
    auto text = base::json::encode(n);
    if (!text) return base::fail(text.error());
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) (void)s->send_text(*text);  // a failing listener does not stop the others
    return {};
  }

  base::Result<void> upgrade_and_register(http::ResponseWriter& w, const http::Request& r) override {
    // A failed upgrade returns before the list is touched.
    auto conn = w.hijack_websocket(r);
    if (!conn) return base::fail(conn.error());
    std::lock_guard lock(mu_);
    sockets_.push_back(std::move(*conn));
    return {};
  }

 private:
  std::mutex mu_;  // guards sockets_
  std::vector<std::unique_ptr<ws::Connection>> sockets_;
};

}  // namespace

std::unique_ptr<Service> new_service() { return std::make_unique<serviceImpl>(); }

}  // namespace launcher
