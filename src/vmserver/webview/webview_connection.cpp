/*
 * Carries VM-control requests and replies over desktop events. An incoming event is unwrapped from
 * JSON, base64 and MessagePack in turn, then dispatched with this connection attached, so that
 * handlers answer through the enqueue methods. Those share emit_record, which wraps a record the
 * opposite way and emits it before returning. serve() or attach() has to set the desktop before
 * the first request.
 */
#include "vmserver/webview/webview_connection.h"

#include <cstdio>
#include <mutex>

#include "base/base64.h"
#include "base/json/json.h"
#include "shell/desktop.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver {
namespace {

constexpr std::string_view kRequestEvent = "webview:request";
constexpr std::string_view kReplyEvent = "webview:reply";
constexpr int kProtocolReply = 1;
constexpr int kProtocolStreamChunk = 2;

// The envelope of one event. Keys are matched without regard to case on the way in.
struct SealedMessage {
  std::string payload;
  std::int64_t protocol = 0;

  // Serves decoding only: emit_record writes the same two keys by hand, so a renamed key has to
  // change there too.
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("payload", &SealedMessage::payload), field("protocol", &SealedMessage::protocol)};
  }
};

// Events can be delivered on several threads; the lock keeps a line and its line feed together,
// and the flush shows it at once even when output goes to a pipe.
void print_to_stdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// A null table becomes an empty one and an empty printer the default, so on_request_event can use
// both without checking.
WebviewConnection::WebviewConnection(std::shared_ptr<const vmcontrol::HandlerMap> handlers,
                                     std::shared_ptr<vmcontrol::Session> session,
                                     std::shared_ptr<vmcontrol::PlatformClient> client, LinePrinter print)
    : handlers_(handlers ? std::move(handlers) : std::make_shared<const vmcontrol::HandlerMap>()),
      session_(std::move(session)),
      client_(std::move(client)),
      print_(print ? std::move(print) : LinePrinter(print_to_stdout)) {}

std::shared_ptr<WebviewConnection> WebviewConnection::create(std::shared_ptr<const vmcontrol::HandlerMap> handlers,
                                                             std::shared_ptr<vmcontrol::Session> session,
                                                             std::shared_ptr<vmcontrol::PlatformClient> client,
                                                             LinePrinter print) {
  // The object must be owned by a shared_ptr from the start, because serving and opening streams
  // call shared_from_this(). std::make_shared cannot reach the private constructor.
  return std::shared_ptr<WebviewConnection>(
      new WebviewConnection(std::move(handlers), std::move(session), std::move(client), std::move(print)));
}

std::function<void()> WebviewConnection::serve(shell::Desktop& desktop) {
  // Set before subscribing, since a request may arrive, and be answered, as soon as the listener
  // is in place.
  desktop_ = &desktop;
  // The subscription holds the connection, so a delivery never meets a freed one.
  auto self = std::static_pointer_cast<WebviewConnection>(shared_from_this());
  const auto subscription =
      desktop.on_event(std::string(kRequestEvent), [self](std::string_view data) { self->on_request_event(data); });
  // Dropping the returned function does not unsubscribe; it has to be called. It refers to
  // `desktop` by reference, so the desktop must still exist then.
  return [&desktop, subscription] { desktop.off_event(subscription); };
}

void WebviewConnection::on_request_event(std::string_view data_json) {
  // Lines about a malformed event name the failure, never the payload.
  auto parsed = base::json::parse(data_json);
  if (!parsed) {
    print_("Error unmarshalling data: " + parsed.error().text());
    return;
  }
  if (parsed->is_null()) return;  // an event without data
  if (!parsed->is_object()) {
    print_("Error converting data to map");
    return;
  }
  SealedMessage sealed;
  if (auto decoded = base::json::decode_value(*parsed, sealed); !decoded) {
    print_("Error unmarshalling data: " + decoded.error().text());
    return;
  }
  auto bytes = base::base64_decode(sealed.payload, base::Base64::standard);
  if (!bytes) {
    print_("Error decoding request: " + bytes.error().text());
    return;
  }
  vmcontrol::Request req;
  if (auto decoded = get_codec_handle().decode(*bytes, req); !decoded) {
    print_("Error decoding request: " + decoded.error().text());
    return;
  }
  // Has to precede the dispatch, as handlers reply through this pointer; it also keeps the
  // connection alive for as long as the request is held.
  req.conn.conn = shared_from_this();
  vmcontrol::run_guarded(req, *handlers_, {});
}

template <typename T>
base::Result<void> WebviewConnection::emit_record(const T& record, int protocol) {
  auto bytes = get_codec_handle().encode(record);
  if (!bytes) return base::fail(vmcontrol::wrapf("failed to encode message: " + bytes.error().text(), bytes.error()));
  // Base64 text never needs JSON escaping, so the envelope is put together as it is, the
  // payload encoded straight into it: a reply can be many megabytes.
  constexpr std::string_view head = R"({"payload":")";
  const std::string tail = R"(","protocol":)" + std::to_string(protocol) + '}';
  std::string json;
  // Reserves the exact final size. For a reply of the single byte 0x01 the head takes 12
  // characters, the payload "AQ" 2 and the tail 15, which gives the 29 of
  // {"payload":"AQ","protocol":1}.
  json.reserve(head.size() + base::base64_encoded_length(bytes->size(), base::Base64::raw_standard) + tail.size());
  json += head;
  base::base64_encode_append(json, *bytes, base::Base64::raw_standard);
  json += tail;
  // The encoded record is not needed while the listeners take the event.
  base::Bytes().swap(*bytes);
  // Without a desktop the record is dropped and the result is still success.
  if (desktop_) desktop_->emit(kReplyEvent, json);
  return {};
}

base::Result<void> WebviewConnection::enqueue_reply_and_wait(vmcontrol::Reply reply) {
  return emit_record(reply, kProtocolReply);
}

base::Result<void> WebviewConnection::enqueue_stream_chunk_and_wait(const vmcontrol::StreamChunk& chunk) {
  return emit_record(chunk, kProtocolStreamChunk);
}

void WebviewConnection::enqueue_stream_chunk_with_ack(const vmcontrol::StreamChunk& chunk, vmcontrol::AckQueue ack) {
  // The chunk is emitted before this call returns, so the acknowledgement carries the true
  // outcome, an encoding error included. With a null queue the outcome is discarded.
  auto outcome = enqueue_stream_chunk_and_wait(chunk);
  if (ack) ack->try_send(std::move(outcome));
}

const vmcontrol::MsgpackHandle& WebviewConnection::get_codec_handle() const { return vmcontrol::msgpack_handle(); }

std::shared_ptr<vmcontrol::UserInfo> WebviewConnection::get_user() const {
  return session_ ? session_->user : nullptr;
}

base::Result<std::shared_ptr<vmcontrol::Stream>> WebviewConnection::make_stream(std::uint32_t id,
                                                                                vmcontrol::StreamDirection direction) {
  // Nothing feeds a stream's receive side here, so no table is kept.
  return vmcontrol::open_stream(shared_from_this(), id, direction);
}

}  // namespace vmserver
