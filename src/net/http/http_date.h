// The date format of HTTP headers ("Mon, 02 Jan 2006 15:04:05 GMT").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

std::string format_http_date(std::chrono::system_clock::time_point t);

// Reads the preferred format and the two obsolete ones (RFC 850, asctime); whole seconds.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace http
