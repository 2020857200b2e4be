// The room a request's reply takes on its connection, and the request that runs on a thread:
// what code below the request services (a file operator's listing) needs of the request loop
// to take room for a reply it makes without being handed the request.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol::request {

// Waits until the request's connection has room for `bytes` more of the request's reply, and
// keeps it until the reply is sent or the request ends: a request takes room before it makes
// the memory of its reply, and a reply that grows as it is made (a listing) takes more as it
// grows. Every request holds kReplyRoom before its service sees it. "connection closed" when
// the connection ends meanwhile.
base::Result<void> reserve_reply(const Request& req, std::size_t bytes);
// The room every request takes before it runs, enough for a small reply.
inline constexpr std::size_t kReplyRoom = std::size_t{4} << 10;

// The request that runs on this thread, from the connection's dispatch until its handler
// returns: code that makes a reply and is not handed the request (a file operator's listing)
// takes the reply's room through it.
class Running {
 public:
  explicit Running(const Request& req);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  const Request* outer_;
};
// reserve_reply() for the request that runs on this thread; nothing to wait for on a thread
// that runs none.
base::Result<void> reserve_running_reply(std::size_t bytes);

}  // namespace vmcontrol::request
