// What SecureConn's files share beyond its class (per-thread marks, small helpers); included by them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task_group.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

class SecureConn;

namespace secure_conn_detail {

// The connection whose request this thread runs where it read it, if any.
extern constinit thread_local const SecureConn* t_running_here;
// The connection whose serve() runs on this thread, if any.
extern constinit thread_local const SecureConn* t_serving;

// The threads the requests of every connection run on, and the readers the reading is given
// to: one group for the program, so that the threads it keeps for a next task are at most as
// many as ran at once in the whole program, not in each connection.
base::TaskGroup& request_threads();

inline unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// What a message counts against the budget: its bytes and room for the record around them.
inline constexpr std::size_t kMessageCost = 128;

inline std::size_t cost_of(const std::optional<base::Bytes>& content) {
  return (content ? content->size() : 0) + kMessageCost;
}

inline base::Error wrap(std::string context, const base::Error& cause) {
  return wrapf(std::move(context) + ": " + cause.text(), cause);
}

}  // namespace secure_conn_detail

}  // namespace vmcontrol
