// Small JSON events pushed to WebSocket listeners of "/connect/listen".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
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
    return std::tuple{base::json::field("__type__", &Notification::type),
                      base::json::field("unixTime", &Notification::time_stamp),
                      base::json::field("payload", &Notification::payload, base::json::omit_empty)};
  }
};

class Service {
 public:
  virtual ~Service() = default;
  // Closes every listener's network connection without a close message.
  virtual void close_connections() = 0;
  // Sends the event as one text message to every listener; only an encoding failure is an error.
  virtual base::Result<void> emit(const Notification& n) = 0;
  // Turns the request into a WebSocket connection and adds it to the listeners.
  virtual base::Result<void> upgrade_and_register(http::ResponseWriter& w, const http::Request& r) = 0;
};

std::unique_ptr<Service> new_service();

}  // namespace launcher
