/*
 * Cuts URLs into parts, recognises loopback hosts and percent-encodes bytes. split_url narrows the
 * text step by step, and the host it returns, brackets included, is the form is_loopback_host
 * expects. The port comes back as text, with no check that it is a number. Both encoders write a
 * byte through one shared routine and differ in how they choose the bytes to keep.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include "base/strings.h"

namespace base {

std::optional<UrlParts> split_url(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = to_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) parts.target = std::string(rest.substr(end));
  // The last "@" ends the userinfo, so "a@b@host" gives "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 literal holds colons of its own: "[::1]:80" gives
  // "[::1]" and "80".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.authority = std::string(authority);
  parts.host = std::string(host);
  parts.port = std::string(port);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]") return true;
  in_addr addr{};
  std::string text(host);
  // Takes only a full dotted quad, so neither "127.1" nor a name such as "127.0.0.1.example"
  // passes.
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void append_percent_encoded(std::string& out, unsigned char c, HexCase hex_case) {
  const char* digits = hex_case == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char c), HexCase hex_case) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A "%" in the input gets no special treatment: where `keep` rejects it, "%20" becomes
    // "%2520".
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_encoded(out, c, hex_case);
    }
  }
  return out;
}

std::string percent_encode_except(std::string_view text, std::string_view kept) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

}  // namespace base
