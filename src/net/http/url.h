// Small URL text helpers shared by the doors, the router and the file server. They follow the
// rules browsers and Go-style servers use, so that paths and queries round-trip unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Percent-decodes `text`; with `plus_is_space` a '+' reads as a blank (query form). Returns
// nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Escapes a path for use in a URL: unreserved bytes and "$&+,/:;=@" stay, others become %XX.
std::string escape_path(std::string_view path);

// Escapes one query key or value: blanks become '+', everything but unreserved bytes %XX.
std::string escape_query(std::string_view text);

// Lexical clean-up of a "/"-separated path: repeated "/" collapsed, "." removed, ".." resolved
// (never above the root of an absolute path), trailing "/" removed. "" cleans to ".".
std::string clean_path(std::string_view path);

// The parts of an absolute URL "scheme://[userinfo@]host[:port][/path?query#fragment]".
// `host` keeps the brackets of an IPv6 literal; `port` is empty when the URL names none;
// `target` is the rest from the first "/", "?" or "#" ("" when there is none).
struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;
  std::string port;
  std::string target;
};

// Splits `url`; nothing when it has no "scheme://" or no host.
std::optional<UrlParts> split_url(std::string_view url);

// True when `host` (as in UrlParts: brackets kept) names this machine: an IPv4 literal in
// 127.0.0.0/8, "[::1]" or exactly "localhost" (any case). A name that merely begins with "127."
// is not an address and does not count.
bool is_loopback_host(std::string_view host);

}  // namespace http
