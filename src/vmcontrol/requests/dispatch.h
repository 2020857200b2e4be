// What a connection does with each request it reads: the request gets the connection, runs on
// a task of its own (so a slow method never holds up the reading) or on the reading thread,
// under the panic guard "handle request", passes the connection's own filter, and goes to the
// handler registered under its namespace; with none it is answered with service_unavailable().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/task_group.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

// A connection's step before the handler is looked up (the secure connection's allow and deny
// lists and its rewrites of old request types): it may change the request's type, and an
// error refuses the request, which is answered with that error.
using RequestFilter = std::function<base::Result<void>(Request& req)>;

// A request task's thread stays this long for the next request when its task has ended,
// because starting a thread costs far more than handing it work.
inline constexpr std::chrono::milliseconds kRequestThreadLinger = std::chrono::seconds(2);

// Runs `task` on `tasks`, a connection's group of request tasks; when no thread can be started,
// on this one.
void start_request_task(base::TaskGroup& tasks, std::function<void()> task);

// The synchronous part on the calling thread: the first room of the reply (a request whose
// connection ends while it waits for it is not handled), the filter (may be empty), the
// handler lookup and the call. Throws whatever the handler throws.
void handle_request(Request& req, const HandlerMap& handlers, const RequestFilter& filter);

// handle_request() under the panic guard: a handler that throws is answered once with
// panic_on_request(). What every connection runs for a request it read, with req.conn set to
// itself, on whichever thread it chose.
void run_guarded(Request& req, const HandlerMap& handlers, const RequestFilter& filter);

}  // namespace vmcontrol
