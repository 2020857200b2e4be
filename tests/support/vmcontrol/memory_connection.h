// An in-memory Connection for tests of request services and streams: it records every reply
// and chunk it is handed (the record and its encoded bytes), serves requests "read from the
// peer" through the real dispatch steps, and routes chunks "from the peer" into its streams by
// the connection rules (StreamTable).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/requests/dispatch.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/streams/stream_table.h"
#include "vmcontrol/wire/user_records.h"

namespace vmcontrol::testing {

// A platform client over plain http to the fake platform on this machine's `port`, which the
// tests run without TLS; the program's own platform clients always speak TLS.
std::shared_ptr<PlatformClient> loopback_platform_client(int port);

// Waits in these tests are for things that must happen; the limit only turns a hang into a
// failure.
inline constexpr std::chrono::seconds kWaitLimit{60};

class MemoryConnection final : public Connection {
 public:
  // A connection for `user` (a session is made around it).
  static std::shared_ptr<MemoryConnection> create(std::shared_ptr<UserInfo> user,
                                                  std::shared_ptr<PlatformClient> client = nullptr,
                                                  std::uint64_t id = 7);
  // A user with `permissions` and the id "u1".
  static std::shared_ptr<UserInfo> user_with(Permission permissions);

  base::Result<void> enqueue_reply_and_wait(Reply reply) override;
  base::Result<void> enqueue_stream_chunk_and_wait(const StreamChunk& chunk) override;
  void enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) override;
  const MsgpackHandle& get_codec_handle() const override { return msgpack_handle(); }
  std::uint64_t get_id() const override { return id_; }
  std::shared_ptr<const Session> get_session() const override { return session_; }
  std::shared_ptr<PlatformClient> get_varnic_clients() const override { return client_; }
  std::shared_ptr<UserInfo> get_user() const override { return session_->user; }
  base::Result<std::shared_ptr<Stream>> make_stream(std::uint32_t id, StreamDirection direction) override;

  void add_handler(const std::string& name, std::shared_ptr<Handler> handler);
  // A request as the reader hands it on: dispatched on a task of its own.
  void receive(Request req);
  // A chunk from the peer, routed to its stream.
  base::Result<void> receive_chunk(const StreamChunk& chunk);
  // Every send fails with `err` from now on (none: sends succeed again).
  void fail_sends(std::optional<base::Error> err);
  // Every make_stream fails with `err` from now on (none: streams open again).
  void refuse_streams(std::optional<base::Error> err);

  // What a connection does when it ends: every stream leaves the table with its receive side
  // closed (which also drops the streams' references to this connection).
  void close() { streams_.close_all_reads(); }

  struct Sent {
    Reply reply;        // for replies; its connection slot emptied (see reply_had_conn)
    bool reply_had_conn = false;
    StreamChunk chunk;  // for chunks
    bool is_chunk = false;
    base::Bytes bytes;  // the record's encoding
  };
  // Everything handed over, in order.
  std::vector<Sent> sent() const;
  std::vector<Reply> replies() const;
  std::vector<StreamChunk> chunks() const;
  // Waits until at least `n` replies (chunks) were handed over; false at the limit.
  bool wait_for_replies(std::size_t n) const;
  bool wait_for_chunks(std::size_t n) const;
  // Waits until every request task has ended.
  void wait_idle() const { tasks_.wait_idle(); }
  StreamTable& streams() { return streams_; }

 private:
  MemoryConnection(std::shared_ptr<Session> session, std::shared_ptr<PlatformClient> client, std::uint64_t id)
      : id_(id), session_(std::move(session)), client_(std::move(client)) {}
  base::Result<void> record(Sent s);
  bool wait_for(std::size_t n, bool chunks) const;

  const std::uint64_t id_;
  const std::shared_ptr<Session> session_;
  const std::shared_ptr<PlatformClient> client_;
  StreamTable streams_;
  base::TaskGroup tasks_{base::TaskGroup::kUnbounded, kRequestThreadLinger};
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::shared_ptr<HandlerMap> handlers_ = std::make_shared<HandlerMap>();
  std::vector<Sent> sent_;
  std::size_t replies_ = 0;
  std::size_t chunks_ = 0;
  std::optional<base::Error> send_failure_;
  std::optional<base::Error> stream_refusal_;
};

}  // namespace vmcontrol::testing
