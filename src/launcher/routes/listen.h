// The listeners of "/connect/listen": WebSocket peers that receive small JSON events (the
// launcher closing, and the like). Safe for concurrent use from many threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace ws {
class Connection;
}

namespace launcher {

struct Notification {
  std::string type;
  std::int64_t time_stamp = 0;
  std::optional<base::json::Value> payload;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("__type__", &Notification::type),
                        base::json::field("unixTime", &Notification::time_stamp),
                        base::json::field("payload", &Notification::payload, base::json::omit_empty)};
  }
};

// At most this many listeners at once: each holds a place of the door's and a thread, and a
// window or page needs one.
inline constexpr std::size_t kMostListeners = 64;

class Listeners {
 public:
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Closes every listener's network connection without a close message.
  void close_connections();
  // Sends the event as one text message to every listener; a listener whose send fails is
  // dropped. Only an encoding failure is an error.
  base::Result<void> emit(const Notification& n);
  // Turns the request into a WebSocket connection, adds it to the listeners and then reads
  // from it on the calling thread (answering its control frames) until the peer closes or the
  // connection fails, when it is dropped again. Fails without waiting when the upgrade fails,
  // and with 503 "listeners-full" (no upgrade) while kMostListeners are connected.
  base::Result<void> upgrade_and_listen(http::ResponseWriter& w, const http::Request& r);
  // The number of listeners now connected.
  std::size_t size() const;

 private:
  void drop(const ws::Connection* conn);

  mutable std::mutex mu_;  // guards sockets_ and upgrading_
  std::condition_variable joined_;
  std::vector<std::shared_ptr<ws::Connection>> sockets_;
  // Upgrades whose peer may already hold its 101 answer but which are not in sockets_ yet.
  int upgrading_ = 0;
};

}  // namespace launcher
