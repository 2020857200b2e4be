// The VM-control connection of a peer that takes every reply and stream chunk at once and
// keeps nothing, so that an upload's progress costs only its encoding. A benchmark may look at
// each stream chunk as it passes (set on_stream_chunk before the first request).
#pragma once

#include <functional>
#include <memory>

#include "vmcontrol/conn/connection.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/records.h"

namespace bench {

class DiscardingConnection final : public vmcontrol::Connection {
 public:
  DiscardingConnection(std::shared_ptr<vmcontrol::Session> session, std::shared_ptr<vmcontrol::PlatformClient> client)
      : session_(std::move(session)), client_(std::move(client)) {}
  base::Result<void> enqueue_reply_and_wait(vmcontrol::Reply) override { return {}; }
  base::Result<void> enqueue_stream_chunk_and_wait(const vmcontrol::StreamChunk& chunk) override {
    if (on_stream_chunk) on_stream_chunk(chunk);
    return {};
  }
  void enqueue_stream_chunk_with_ack(const vmcontrol::StreamChunk& chunk, vmcontrol::AckQueue ack) override {
    if (on_stream_chunk) on_stream_chunk(chunk);
    if (ack) ack->try_send(base::Result<void>{});
  }
  const vmcontrol::MsgpackHandle& get_codec_handle() const override { return vmcontrol::msgpack_handle(); }
  std::uint64_t get_id() const override { return 1; }
  std::shared_ptr<const vmcontrol::Session> get_session() const override { return session_; }
  std::shared_ptr<vmcontrol::PlatformClient> get_varnic_clients() const override { return client_; }
  std::shared_ptr<vmcontrol::UserInfo> get_user() const override { return session_->user; }
  base::Result<std::shared_ptr<vmcontrol::Stream>> make_stream(std::uint32_t id,
                                                               vmcontrol::StreamDirection direction) override {
    return vmcontrol::open_stream(shared_from_this(), id, direction);
  }

  // Called from the sending threads, possibly at once.
  std::function<void(const vmcontrol::StreamChunk&)> on_stream_chunk;

 private:
  std::shared_ptr<vmcontrol::Session> session_;
  std::shared_ptr<vmcontrol::PlatformClient> client_;
};

}  // namespace bench
