/*
 * Reaches the session, platform client, streams and codec through the request's connection, and
 * sends the replies. Success and error replies are both encoded first and then go through send,
 * which waits for the connection and logs a failure instead of returning it. A request without a
 * connection is handled at each step: lookups give null, an error or the shared codec, the
 * permission check finds no permissions held, and a send ends as a logged failure.
 */
#include "vmcontrol/requests/request.h"

#include <string>

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/user_records.h"

namespace vmcontrol::request {

namespace {

const std::shared_ptr<Connection>& conn_of(const Request& req) { return req.conn.conn; }

// The session user's id for log lines.
std::string user_id(const Request& req) {
  const auto& conn = conn_of(req);
  if (!conn) return "";
  // With no connection or no user the id is empty, so such a log line starts with "[]".
  auto user = conn->get_user();
  return user ? user->id : "";
}

// `send_failure` is a printf-style format and must take the user id, the request id and the error
// text in that order, because the arguments are fixed here.
void send(const Request& req, Reply reply, const char* send_failure) {
  const auto& conn = conn_of(req);
  base::Result<void> sent = conn ? conn->enqueue_reply_and_wait(std::move(reply)) : base::fail("request has no connection");
  if (!sent) get_logger().error(send_failure, user_id(req).c_str(), req.id, sent.error().text().c_str());
}

}  // namespace

std::shared_ptr<const Session> session(const Request& req) {
  const auto& conn = conn_of(req);
  return conn ? conn->get_session() : nullptr;
}

std::shared_ptr<PlatformClient> varnic_client(const Request& req) {
  const auto& conn = conn_of(req);
  return conn ? conn->get_varnic_clients() : nullptr;
}

base::Result<std::shared_ptr<Stream>> make_stream(const Request& req, StreamDirection direction) {
  const auto& conn = conn_of(req);
  if (!conn) return base::fail("request has no connection");
  return conn->make_stream(req.id, direction);
}

const MsgpackHandle& codec(const Request& req) {
  const auto& conn = conn_of(req);
  return conn ? conn->get_codec_handle() : msgpack_handle();
}

void reply_encoded(const Request& req, base::Result<base::Bytes> payload) {
  if (!payload) {
    get_logger().error("[%s] failed to encode payload for reply to message %u: %s", user_id(req).c_str(), req.id,
                       payload.error().text().c_str());
    return;
  }
  send(req, Reply{req.id, std::move(*payload), false, req.conn}, "[%s] Send for reply to message %u failed: %s");
}

void error(const Request& req, const base::Error* err) {
  auto payload = codec(req).encode(to_vm_error(err));
  if (!payload) {
    get_logger().error("[%s] failed to encode payload for error reply to message %u: %s", user_id(req).c_str(),
                       req.id, payload.error().text().c_str());
    return;
  }
  send(req, Reply{req.id, std::move(*payload), true, ConnRef{}}, "[%s] Send for error reply to message %u failed: %s");
}

bool check_permissions(const Request& req, Permission mask) {
  const auto& conn = conn_of(req);
  auto user = conn ? conn->get_user() : nullptr;
  const Permission held = user ? user->permissions : PermNone;
  if (has(held, mask)) return true;
  // Only the missing bits are named: with mask 0b110 and held 0b010 the reply reports 0b100. The
  // reply has been sent by the time false is returned, so the caller must not answer again.
  error(req, permission_denied(req.type, Permission{value(mask) & ~value(held)}));
  return false;
}

void log(const Request& req, std::string_view message, const base::Error* err) {
  const std::string type = req.type.to_string();
  const std::string text(message);
  if (err != nullptr) {
    get_logger().error("[failure] %s: %s\n\t%s", type.c_str(), text.c_str(), err->text().c_str());
  } else {
    get_logger().info("[success] %s: %s", type.c_str(), text.c_str());
  }
}

}  // namespace vmcontrol::request
