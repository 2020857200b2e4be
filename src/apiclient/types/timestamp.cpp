/*
 * Writes a Timestamp as a JSON integer of milliseconds and reads one from a number or an RFC 3339
 * string, assigning the object after a full parse, so a failed read leaves it unchanged.
 */
#include "apiclient/types/timestamp.h"

#include <charconv>

#include "base/format.h"

namespace apiclient {

void Timestamp::json_write(base::json::Writer& w) const { w.integer(unix_milli()); }

base::Result<void> Timestamp::json_read(const base::json::Value& v) {
  if (v.is_number()) {
    const std::string& text = v.as_number().text;
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc::result_out_of_range) {
      return base::fail("parsing " + base::quote(text) + ": value out of range");
    }
    // from_chars stops at the first character it can't use, so 1.5 parses as 1 with end short of
    // the text; comparing end rejects it.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::fail("parsing " + base::quote(text) + ": invalid syntax");
    }
    *this = from_unix_milli(ms);
    return {};
  }
  if (v.is_string()) {
    auto t = parse_rfc3339(v.as_string());
    if (!t) return std::unexpected(t.error());
    *this = *t;
    return {};
  }
  return base::fail("varnic: invalid timestamp: " + v.to_string());
}

base::Result<Timestamp> parse_rfc3339(std::string_view text) {
  auto t = base::parse_rfc3339(text);
  if (!t) return std::unexpected(t.error());
  return Timestamp(*t);
}

}  // namespace apiclient
