/*
 * Vets a caller's value before it goes into a request path, and leaves the escaping of query
 * values to the HTTP layer.
 */
#include "apiclient/paths.h"

#include "base/format.h"
#include "net/http/url.h"

namespace apiclient {

base::Result<void> check_path_segment(std::string_view what, std::string_view value) {
  std::string_view reason;
  // An empty value passes, and dots count only as the whole value, so "a..b" is accepted.
  if (value == "." || value == "..") {
    reason = "must not be \".\" or \"..\"";
  } else {
    for (char c : value) {
      // As a signed char, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
      // test.
      auto b = static_cast<unsigned char>(c);
      if (c == '/' || c == '?' || c == '#') {
        reason = "must not contain \"/\", \"?\" or \"#\"";
        break;
      }
      if (b < 0x20 || b == 0x7f) {
        reason = "must not contain control characters";
        break;
      }
    }
  }
  if (reason.empty()) return {};
  return base::fail_code("invalid-path-segment",
                         "invalid " + std::string(what) + " " + base::quote(value) + ": " + std::string(reason));
}

std::string query_escape(std::string_view value) { return http::escape_query(value); }

}  // namespace apiclient
