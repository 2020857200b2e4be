// The request services the secure-channel server program and the in-process tests serve:
// "example" ("echo", "stream", "relay", "fail", "guarded") and "drives" ("status"). "relay" opens a
// stream of both directions and answers once the peer has sent `count` messages on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/json/field.h"
#include "vmcontrol/requests/handler.h"

namespace secure_channel_test {

struct StreamParams {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("count", &StreamParams::count), field("size", &StreamParams::size)};
  }
};

struct StreamItem {
  std::uint64_t seq = 0;
  base::Bytes data;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("seq", &StreamItem::seq), field("data", &StreamItem::data)};
  }
};

struct StreamDone {
  std::uint64_t count = 0;
  static constexpr auto json_fields() { return base::Fields{base::json::field("count", &StreamDone::count)}; }
};

struct FailParams {
  std::string text;
  static constexpr auto json_fields() { return base::Fields{base::json::field("text", &FailParams::text)}; }
};

inline constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxStreamBytes = std::uint64_t{1} << 30;

std::shared_ptr<vmcontrol::Handler> example_service();
std::shared_ptr<vmcontrol::Handler> drives_service();
// Both, by namespace.
vmcontrol::HandlerMap example_handlers();

}  // namespace secure_channel_test
