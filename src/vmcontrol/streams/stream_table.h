// The streams of one connection that can still receive, and the rules by which the
// connection routes incoming chunks to them:
// - a chunk with the data or the error bit goes to the stream's receive buffer, in arrival
//   order; an error chunk that also closes (6) is delivered first and then the stream closes;
// - a chunk with the close bit removes the stream from the table and closes its receive side;
// - a stream opened with direction 2 is never entered, so chunks for it are refused.
// Open chunks from the peer are the connection's own business.
//
// Thread-safe. open() holds the table's lock while it sends the stream's first chunks, so the
// connection must not need this lock to send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/streams/stream.h"

namespace vmcontrol {

class StreamTable {
 public:
  StreamTable() = default;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // A connection's make_stream(): open_stream() with the id refused ("duplicate-rid",
  // "duplicate request id: N") while a stream with it is in the table.
  base::Result<std::shared_ptr<Stream>> open(const std::shared_ptr<Connection>& conn, std::uint32_t id,
                                             StreamDirection direction);
  // Registers a stream the peer opened. An id already registered fails with "stream-dup"
  // ("stream with ID N already exists, UUID = GID" of the registered one), which stays.
  base::Result<void> add(const std::shared_ptr<Stream>& stream);
  // The stream registered under `id`, or null.
  std::shared_ptr<Stream> get(std::uint32_t id) const;
  // Routes one incoming chunk that is no open chunk. Fails with "stream-dne" when no stream
  // with its id is registered (nothing changes), or with "stream-overflow" when the stream's
  // buffer refused it (the stream has then left the table and its receive side is closed).
  base::Result<void> route(const StreamChunk& chunk);
  // Closes the receive side of every stream, then empties the table and returns what it held
  // (write sides are the owner's to close).
  std::vector<std::shared_ptr<Stream>> close_all_reads();
  std::size_t size() const;

 private:
  // Removes `stream` if the table still maps its id to it, then closes its receive side.
  void remove_and_close(const std::shared_ptr<Stream>& stream);

  mutable std::shared_mutex mu_;  // guards streams_
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace vmcontrol
