/*
 * Adds fixed headers to replies and logs requests with sensitive query values masked. The loggers
 * wrap a handler: they write their line first, then pass on the same request and writer. Masking
 * walks the query pair by pair and descends into values that hold a query of their own.
 */
#include "launcher/reply/middleware.h"

#include <cstdio>
#include <initializer_list>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "net/http/url.h"

namespace launcher {

void HeaderManager::serve_http(http::Request& req, http::ResponseWriter& w) const {
  http::Header& h = w.header();
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) h.add(name, value);
  }
  // With no handler set, only the headers are added.
  if (handler) handler(req, w);
}


namespace {

// Declared early because redact_nested and redact_query call each other. Each round works on the
// text after a "=", which is shorter than what it came from, so the recursion ends.
std::string redact_query(std::string_view uri, std::initializer_list<std::string_view> keys);

// A query value that is itself an address or a query (a redirect's target) with the values of
// `keys` inside it redacted; nothing when it holds none.
std::optional<std::string> redact_nested(std::string_view value, std::initializer_list<std::string_view> keys) {
  auto decoded = http::percent_decode(value, true);
  if (!decoded || (decoded->find('=') == std::string::npos && decoded->find('?') == std::string::npos)) {
    return std::nullopt;
  }
  const bool has_query = decoded->find('?') != std::string::npos;
  // A bare query gets a "?" for the call and loses it afterwards: "secret=x" goes in as
  // "?secret=x", returns as "?secret=…" and ends as "secret=…".
  std::string inner = has_query ? redact_query(*decoded, keys) : redact_query("?" + *decoded, keys).substr(1);
  // Reporting no change lets the caller copy the pair exactly as sent instead of escaping it anew.
  if (inner == *decoded) return std::nullopt;
  // Escaped again so that an inner "&" or "=" is not read as part of the outer query.
  return http::escape_query(inner);
}

// `uri` with the value of every query parameter named in `keys` (compared without case, as
// sent or percent-decoded) shown as "…", also inside a value that is an address of its own.
std::string redact_query(std::string_view uri, std::initializer_list<std::string_view> keys) {
  std::size_t query = uri.find('?');
  if (query == std::string_view::npos) return std::string(uri);
  std::size_t end = uri.find('#', query);
  if (end == std::string_view::npos) end = uri.size();
  std::string out(uri.substr(0, query + 1));
  std::string_view rest = uri.substr(query + 1, end - query - 1);
  bool first = true;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::string_view key = pair.substr(0, pair.find('='));
    auto decoded = http::percent_decode(key, true);
    bool hidden = false;
    // Both spellings count: "%73ecret" decodes to "secret" and is hidden, while a key that fails
    // to decode is still compared as sent.
    for (std::string_view k : keys) hidden = hidden || base::iequals(key, k) || (decoded && base::iequals(*decoded, k));
    const std::size_t eq = pair.find('=');
    std::optional<std::string> nested;
    if (!hidden && eq != std::string_view::npos) nested = redact_nested(pair.substr(eq + 1), keys);
    if (hidden) {
      // A parameter without "=" gains one here: "?secret" becomes "?secret=…".
      out += std::string(key) + "=\u2026";
    } else if (nested) {
      out += std::string(key) + "=" + *nested;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  // The fragment, if there is one, is copied unchanged.
  out += uri.substr(end);
  return out;
}

}  // namespace

std::string redact_secret(std::string_view uri) { return redact_query(uri, {"secret"}); }

std::string redact_request_line(std::string_view uri) { return redact_query(uri, {"secret", "code", "state"}); }

http::Handler route_logger(std::string name, http::Handler handler) {
  return [name = std::move(name), handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    std::string line = "[" + name + "] " + r.method + "\t" + redact_request_line(r.url_text()) + "\t\n";
    // Written in one call, so lines of concurrent requests do not mix, and flushed before a
    // possibly slow handler starts.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    handler(r, w);
  };
}

http::Handler logging_middleware(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    base::log_line("Method: " + r.method + " URI: " + redact_secret(r.request_uri));
    handler(r, w);
  };
}

}  // namespace launcher
