/*
 * Maps the ids of one connection's streams to the streams and steers incoming chunks. open() and
 * add() fill the map; route() looks a stream up, delivers with the lock released, and takes the
 * stream out when the chunk closes it or its buffer refuses it. Lookups share the lock and changes
 * hold it alone.
 */
#include "vmcontrol/streams/stream_table.h"

#include <mutex>

namespace vmcontrol {

base::Result<std::shared_ptr<Stream>> StreamTable::open(const std::shared_ptr<Connection>& conn, std::uint32_t id,
                                                        StreamDirection direction) {
  std::unique_lock lock(mu_);
  StreamRegistration reg;
  // open_stream() calls both hooks while this method holds mu_, so they must not lock it again.
  // Holding it throughout makes the check for a duplicate and the insertion one step.
  reg.admit = [this](std::uint32_t sid) -> base::Result<void> {
    if (streams_.contains(sid)) return base::fail(duplicate_rid_error(sid));
    return {};
  };
  reg.enter = [this](const std::shared_ptr<Stream>& s) { streams_[s->id()] = s; };
  return open_stream(conn, id, direction, reg);
}

base::Result<void> StreamTable::add(const std::shared_ptr<Stream>& stream) {
  std::unique_lock lock(mu_);
  auto [it, added] = streams_.try_emplace(stream->id(), stream);
  if (!added) {
    return base::fail(with_code(base::Error("stream with ID " + std::to_string(stream->id()) +
                                            " already exists, UUID = " + it->second->gid()),
                                std::string(kStreamDup)));
  }
  return {};
}

std::shared_ptr<Stream> StreamTable::get(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

base::Result<void> StreamTable::route(const StreamChunk& chunk) {
  auto stream = get(chunk.stream_id);
  if (!stream) return base::fail(stream_dne_error());
  // Status 6 (error 2 plus close 4) is delivered here and then closes below; status 4 skips
  // delivery.
  if ((chunk.status & (StreamOKTag | StreamErrorTag)) != 0) {
    if (auto taken = stream->get_input()->deliver(chunk); !taken) {
      remove_and_close(stream);
      return taken;
    }
  }
  if ((chunk.status & StreamClosedTag) != 0) remove_and_close(stream);
  return {};
}

void StreamTable::remove_and_close(const std::shared_ptr<Stream>& stream) {
  std::unique_lock lock(mu_);
  auto it = streams_.find(stream->id());
  // Since get() released the lock, the id may have passed to another stream, which must stay.
  if (it != streams_.end() && it->second == stream) {
    streams_.erase(it);
    stream->close_read();
  }
}

std::vector<std::shared_ptr<Stream>> StreamTable::close_all_reads() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<Stream>> out;
  for (auto& [id, stream] : streams_) {
    stream->close_read();
    // The move leaves null pointers in the map, so it is cleared before the lock is released.
    out.push_back(std::move(stream));
  }
  streams_.clear();
  return out;
}

std::size_t StreamTable::size() const {
  std::shared_lock lock(mu_);
  return streams_.size();
}

}  // namespace vmcontrol
