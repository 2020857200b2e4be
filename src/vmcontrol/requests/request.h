// What a request service does with a request, in one pattern: check that the session's user
// holds every permission of the method's mask, decode the parameters, run the action, and
// send its result or its error.
//
// An action is any callable of no arguments returning base::Result<T> for a T the codec can
// encode; base::Result<void> answers with the MessagePack nil. It sees the decoded parameters
// through the destination it shares with its caller.
//
//   request::extract_and_proceed(req, params, PermFiles, [&] { return list_dir(params); });
//
// Every operation may be called on any copy of the request, from any thread. reply() and
// error() block until the connection has taken the reply; their failures are logged with the
// user id and request id and are not reported to the caller.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/conn/direction.h"
#include "vmcontrol/conn/reply_room.h"
#include "vmcontrol/permissions/permissions.h"
#include "vmcontrol/wire/any.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

class PlatformClient;
class Stream;
struct Session;

namespace request {

// The session of the request's connection (null without a connection).
std::shared_ptr<const Session> session(const Request& req);
// The platform client of the request's connection.
std::shared_ptr<PlatformClient> varnic_client(const Request& req);
// A stream with the request's id, so the stream and its request share one id.
base::Result<std::shared_ptr<Stream>> make_stream(const Request& req, StreamDirection direction);

// reserve_reply() and kReplyRoom are in conn/reply_room.h.

// The codec settings of the request's connection.
const MsgpackHandle& codec(const Request& req);

// Sends already encoded bytes (or the encoding failure, which is logged and sends nothing) as
// the successful reply.
void reply_encoded(const Request& req, base::Result<base::Bytes> payload);

// Sends `value` as the successful reply.
template <typename T>
void reply(const Request& req, const T& value) {
  reply_encoded(req, codec(req).encode(value));
}

// Sends `err` as the error reply: its VMError record; no error gives the MessagePack nil.
void error(const Request& req, const base::Error* err);
inline void error(const Request& req, const base::Error& err) { error(req, &err); }
inline void error(const Request& req, const std::optional<base::Error>& err) { error(req, err ? &*err : nullptr); }

// Decodes the payload into `dest`; bad_payload() of the request type when it does not decode
// (no bytes at all do not; a lone nil leaves `dest` at its zero values).
template <typename T>
base::Result<void> extract_payload(const Request& req, T& dest) {
  auto decoded = codec(req).decode(req.payload, dest);
  if (!decoded) return base::fail(bad_payload(req.type, decoded.error()));
  return {};
}

// True when the session's user holds every bit of `mask`; otherwise sends permission_denied()
// with the missing bits and returns false.
bool check_permissions(const Request& req, Permission mask);

// Runs the action and answers with its value or its error. The value is gone once it has been
// encoded, before the reply waits to be sent.
template <typename Action>
void proceed(const Request& req, Action&& action) {
  auto result = std::forward<Action>(action)();
  using Value = typename decltype(result)::value_type;
  if (!result) {
    error(req, result.error());
  } else if constexpr (std::is_void_v<Value>) {
    reply(req, wire::Any{});
  } else {
    base::Result<base::Bytes> encoded;
    {
      Value value = std::move(*result);
      encoded = codec(req).encode(value);
    }
    reply_encoded(req, std::move(encoded));
  }
}

// The whole pattern for methods with parameters. The payload is not looked at when a
// permission is missing.
template <typename T, typename Action>
void extract_and_proceed(const Request& req, T& dest, Permission mask, Action&& action) {
  if (!check_permissions(req, mask)) return;
  if (auto decoded = extract_payload(req, dest); !decoded) {
    error(req, decoded.error());
    return;
  }
  proceed(req, std::forward<Action>(action));
}

// The pattern for methods without parameters.
template <typename Action>
void check_perms_and_proceed(const Request& req, Permission mask, Action&& action) {
  if (!check_permissions(req, mask)) return;
  proceed(req, std::forward<Action>(action));
}

// One log line about the request's outcome: "[failure] TYPE: MESSAGE\n\tERROR" at Error
// level with an error, else "[success] TYPE: MESSAGE" at Info level.
void log(const Request& req, std::string_view message, const base::Error* err = nullptr);
inline void log(const Request& req, std::string_view message, const base::Error& err) { log(req, message, &err); }

}  // namespace request
}  // namespace vmcontrol
