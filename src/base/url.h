// The parts of an absolute URL as the network layers cut it: scheme, host, port and the rest.
// Below both HTTP and WebSocket, which each dial by these parts. And the one percent-encoder of
// every layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The parts of an absolute URL "scheme://[userinfo@]host[:port][/path?query#fragment]".
// `host` keeps the brackets of an IPv6 literal; `port` is empty when the URL names none;
// `target` is the rest from the first "/", "?" or "#" ("" when there is none).
struct UrlParts {
  std::string scheme;     // lower-case
  std::string authority;  // host and port as written, without the userinfo (a Host header)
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

// The bytes RFC 3986 leaves unreserved: ASCII letters, digits and "-._~".
bool is_unreserved(unsigned char c);

// The case of a percent-encoding's hex digits: upper, as RFC 3986 recommends, or lower where an
// output has always had it.
enum class HexCase { upper, lower };

// Appends `c` as "%XX".
void append_percent_encoded(std::string& out, unsigned char c, HexCase hex_case = HexCase::upper);

// `text` with every byte for which `keep` is false written as "%XX".
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char c), HexCase hex_case = HexCase::upper);

// `text` with every byte that is neither unreserved nor one of `kept` written as "%XX" (upper
// case).
std::string percent_encode_except(std::string_view text, std::string_view kept);

}  // namespace base
