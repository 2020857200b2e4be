// Loading libcurl on first use, the small text helpers the client's files share, and the URLs
// as libcurl reads them: the parts the client and the cookie jar look at, and the URL as error
// texts show it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "net/http/detail/client_state.h"

namespace http::client_detail {

// Turns the null pointer of a failed library load into a "transport" error that carries the
// loader's reason. shown_url and parse_url both go through here before they touch a URL handle.
base::Result<void> load_curl() {
  std::string why;
  if (detail::curl_library(&why) == nullptr) return base::fail_code("transport", why);
  return {};
}

namespace {

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Control bytes, the space, DEL and bytes above ASCII go first. That also stops a NUL, which
  // strchr would otherwise find as the terminator of its list and so not by design of the list.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

}  // namespace

std::string_view trim(std::string_view s) { return base::trim(s, " \t\r\n"); }

bool is_token(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool is_header_value(std::string_view s) {
  // A CR or LF would start a header line of its own, and a NUL would cut the C string handed to
  // libcurl. An empty value passes.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string op_name(std::string_view method) {
  std::string out = base::to_lower(method);
  // "DELETE" becomes "Delete"; an empty method stays empty.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string format_ms(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 1050 ms leaves 50, "1050" loses its
    // first digit to give "050", and the result is "1.05s". The remainder is not zero here, so
    // stripping zeros stops at a digit.
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

namespace {

// Owns one URL handle, so it must not be copied: both copies would clean up the same handle. The
// handle is null when libcurl is out of memory, which callers check before use.
struct CurlUrl {
  CURLU* h = curl().url();
  ~CurlUrl() { curl().url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    // A part that is absent and one that cannot be read both come back as an empty string.
    if (curl().url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    // The text was allocated by libcurl and has to go back through libcurl's own free, after the
    // copy is made.
    curl().free(v);
    return out;
  }
};


}  // namespace

std::string shown_url(std::string_view url) {
  if (!load_curl()) return "<invalid URL>";
  CurlUrl u;
  std::string text(url);
  // c_str() would end at an embedded NUL, so such text never reaches the parser. Schemes libcurl
  // does not support are accepted here, so that a password in such a URL is masked too.
  if (u.h == nullptr || text.find('\0') != std::string::npos ||
      curl().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      u.get(CURLUPART_PASSWORD).empty()) {
    return text;
  }
  curl().url_set(u.h, CURLUPART_PASSWORD, "xxxxx", 0);
  std::string redacted = u.get(CURLUPART_URL);
  return redacted.empty() ? "<invalid URL>" : redacted;
}

base::Result<UrlParts> parse_url(std::string_view url) {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
  UrlParts out;
  // Made before any check, since the errors below quote this form and not the raw URL.
  out.shown = shown_url(url);
  CurlUrl u;
  if (u.h == nullptr) return base::fail_code("transport", "out of memory");
  std::string text(url);
  if (text.find('\0') != std::string::npos || curl().url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return base::fail_code("bad-request", "parse " + base::quote(out.shown) + ": invalid URL");
  }
  out.scheme = base::to_lower(u.get(CURLUPART_SCHEME));
  out.host = base::to_lower(u.get(CURLUPART_HOST));
  // IPv6 hosts come with brackets: "[::1]" becomes "::1", the form the cookie jar compares with.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.path = u.get(CURLUPART_PATH);
  if (out.path.empty()) out.path = "/";
  if (out.scheme != "http" && out.scheme != "https") {
    return base::fail_code("bad-request", "unsupported protocol scheme " + base::quote(out.scheme));
  }
  if (out.host.empty()) return base::fail_code("bad-request", "no host in URL " + base::quote(out.shown));
  return out;
}

}  // namespace http::client_detail
