// A VM-control connection as the request services see it: it carries requests from one peer
// to the services of a VM, and their replies and stream chunks back. The secure WebSocket
// connection and the local VM server's window-event connection both implement it.
//
// Connections are held by shared pointers: every request (Request::conn) and every stream it
// opens shares ownership, so a request task that outlives the connection's reader touches
// nothing freed. All operations are safe to call from any thread at once; the connection
// serialises what it hands to its transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "vmcontrol/conn/direction.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

class PlatformClient;
class ConnectionBudget;
class Stream;
struct Session;
struct UserInfo;

// Where the outcome of one send is put once the attempt is over: no error, or the error. The
// connection puts exactly one value without waiting, so the queue needs room for it (capacity
// 1 or more); a queue without room loses the outcome.
using AckQueue = std::shared_ptr<base::Channel<base::Result<void>>>;

// A queue that can take one outcome.
inline AckQueue make_ack_queue() { return std::make_shared<base::Channel<base::Result<void>>>(1); }

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // Encodes the reply with the connection's codec settings and hands it to the peer's
  // transport; returns once that is done, with the error of encoding or sending.
  // The reply is the connection's from then on, and is not copied.
  virtual base::Result<void> enqueue_reply_and_wait(Reply reply) = 0;
  // The same for one stream chunk.
  virtual base::Result<void> enqueue_stream_chunk_and_wait(const StreamChunk& chunk) = 0;
  // Sends one chunk without waiting for the result; with a queue, exactly one outcome goes to
  // it once the attempt is over.
  virtual void enqueue_stream_chunk_with_ack(const StreamChunk& chunk, AckQueue ack) = 0;
  virtual const MsgpackHandle& get_codec_handle() const = 0;
  // The connection's id, for log lines.
  virtual std::uint64_t get_id() const = 0;
  // The session of the user the connection acts for.
  virtual std::shared_ptr<const Session> get_session() const = 0;
  // The platform client of this connection's platform, used by uploads and downloads.
  virtual std::shared_ptr<PlatformClient> get_varnic_clients() const = 0;
  // The session's user.
  virtual std::shared_ptr<UserInfo> get_user() const = 0;
  // Opens a stream with `id`, announces it to the peer with an open chunk and returns it; a
  // direction other than 0, 1 and 2 fails with "bad stream direction: N".
  virtual base::Result<std::shared_ptr<Stream>> make_stream(std::uint32_t id, StreamDirection direction) = 0;
  // What the connection may hold for its peer, received and to be sent (connection_budget.h);
  // null for none beyond each stream's own limits.
  virtual std::shared_ptr<ConnectionBudget> budget() const { return nullptr; }
  // Takes room for a reply of about `bytes` that request `request_id` is about to make, and
  // keeps it for the request until its reply is queued or the request ends; "connection
  // closed" once the connection ends. Asked only where the request has done nothing the peer
  // could see or that it would not do again (before it opens or changes anything, or while it
  // only reads): a connection may answer that the reply waits for room ("connection-busy"),
  // and the request then ends at once; its answer is not sent, and it runs again from its
  // start, with the room it asked in all taken ahead, once that is to be had. Connections
  // without a budget answer at once.
  virtual base::Result<void> reserve_reply(std::uint32_t request_id, std::size_t bytes) {
    (void)request_id;
    (void)bytes;
    return {};
  }
};

}  // namespace vmcontrol
