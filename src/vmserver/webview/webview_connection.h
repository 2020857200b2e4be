// The VM-control connection of the local VM server when the program has its window: the
// application's web code emits "webview:request" with one request, and every reply and stream
// chunk goes back as a "webview:reply" event. Both carry one JSON object {"payload",
// "protocol"}: base64 of one MessagePack record, padded on requests and unpadded on replies;
// protocol 1 is a reply, 2 a stream chunk. The window is the trust boundary: the shell hands
// events only from the program's own pages.
//
// Every request runs on the event's own thread, so requests are served concurrently and their
// replies may leave in any order; the peer matches them by id. The connection's fields are
// written before serve() and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/requests/handler.h"

namespace shell {
class Desktop;
}

namespace vmserver {

// Where lines about malformed events go (standard output by default).
using LinePrinter = std::function<void(std::string_view line)>;

class WebviewConnection : public vmcontrol::Connection {
 public:
  // The service table is shared with the server that owns it, not copied.
  static std::shared_ptr<WebviewConnection> create(std::shared_ptr<const vmcontrol::HandlerMap> handlers,
                                                   std::shared_ptr<vmcontrol::Session> session,
                                                   std::shared_ptr<vmcontrol::PlatformClient> client,
                                                   LinePrinter print = {});

  // Listens to "webview:request" in `desktop`'s window and returns the canceller; requests are
  // served in the event deliveries. The desktop must outlive the subscription.
  std::function<void()> serve(shell::Desktop& desktop);
  // Sends replies into `desktop`'s window without listening to it: for a record whose requests
  // reach it through another subscription. Called before the record serves its first request.
  void attach(shell::Desktop& desktop) { desktop_ = &desktop; }

  // Serves one event's JSON data as serve() does; for the shell's deliveries and for tests.
  void on_request_event(std::string_view data_json);

  base::Result<void> enqueue_reply_and_wait(vmcontrol::Reply reply) override;
  base::Result<void> enqueue_stream_chunk_and_wait(const vmcontrol::StreamChunk& chunk) override;
  void enqueue_stream_chunk_with_ack(const vmcontrol::StreamChunk& chunk, vmcontrol::AckQueue ack) override;
  const vmcontrol::MsgpackHandle& get_codec_handle() const override;
  std::uint64_t get_id() const override { return 0; }
  std::shared_ptr<const vmcontrol::Session> get_session() const override { return session_; }
  std::shared_ptr<vmcontrol::PlatformClient> get_varnic_clients() const override { return client_; }
  std::shared_ptr<vmcontrol::UserInfo> get_user() const override;
  base::Result<std::shared_ptr<vmcontrol::Stream>> make_stream(std::uint32_t id,
                                                               vmcontrol::StreamDirection direction) override;

 private:
  WebviewConnection(std::shared_ptr<const vmcontrol::HandlerMap> handlers,
                    std::shared_ptr<vmcontrol::Session> session, std::shared_ptr<vmcontrol::PlatformClient> client,
                    LinePrinter print);

  // Encodes `record`, wraps it and emits it; the encoding error otherwise, nothing emitted.
  template <typename T>
  base::Result<void> emit_record(const T& record, int protocol);

  const std::shared_ptr<const vmcontrol::HandlerMap> handlers_;
  const std::shared_ptr<vmcontrol::Session> session_;
  const std::shared_ptr<vmcontrol::PlatformClient> client_;
  const LinePrinter print_;
  shell::Desktop* desktop_ = nullptr;  // set by serve(), before the first delivery
};

}  // namespace vmserver
