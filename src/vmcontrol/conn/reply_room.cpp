/*
 * Passes the reservation to the request's connection under the request's id; without a connection
 * it succeeds at once.
 */
#include "vmcontrol/conn/reply_room.h"

#include "vmcontrol/conn/connection.h"

namespace vmcontrol::request {

base::Result<void> reserve_reply(const Request& req, std::size_t bytes) {
  const auto& conn = req.conn.conn;
  if (!conn) return {};
  return conn->reserve_reply(req.id, bytes);
}

}  // namespace vmcontrol::request
