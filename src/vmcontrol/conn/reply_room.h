// The room a request's reply takes on its connection: what code below the request services
// needs of the request loop to take room for a reply it makes. Code that makes a reply is
// handed the room in its own signature (a file operator's `ReplyRoom`), built from the request.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol::request {

// Takes room on the request's connection for `bytes` more of the request's reply, and keeps it
// until the reply is sent or the request ends: a request takes room before it makes the memory
// of its reply, and a reply that grows as it is made (a listing) takes more as it grows. Every
// request holds kReplyRoom before its service sees it. "connection closed" when the connection
// has ended; the connection may also answer that the reply waits for room (Connection::
// reserve_reply), and the request then ends at once and runs again later. A request without a
// connection takes none.
base::Result<void> reserve_reply(const Request& req, std::size_t bytes);
// The room every request takes before it runs, enough for a small reply.
inline constexpr std::size_t kReplyRoom = std::size_t{4} << 10;

}  // namespace vmcontrol::request
