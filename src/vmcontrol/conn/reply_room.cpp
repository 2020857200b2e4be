#include "vmcontrol/conn/reply_room.h"

#include "vmcontrol/conn/connection.h"

namespace vmcontrol::request {

namespace {

constinit thread_local const Request* t_running = nullptr;

}  // namespace

base::Result<void> reserve_reply(const Request& req, std::size_t bytes) {
  const auto& conn = req.conn.conn;
  if (!conn) return {};
  return conn->reserve_reply(req.id, bytes);
}

Running::Running(const Request& req) : outer_(t_running) { t_running = &req; }

Running::~Running() { t_running = outer_; }

base::Result<void> reserve_running_reply(std::size_t bytes) {
  if (t_running == nullptr) return {};
  return reserve_reply(*t_running, bytes);
}

}  // namespace vmcontrol::request
