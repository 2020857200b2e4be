// The cookie jar: libcurl's cookie store shared by the handles of every client that uses the
// jar, and the cookies set into it and read out of it for a URL.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "net/http/detail/client_state.h"

namespace http {

using client_detail::curl;
using client_detail::is_token;
using client_detail::load_curl;
using client_detail::parse_url;

namespace {

// Refusing control characters keeps tabs and line breaks out of the tab-separated line that
// set_cookie builds. An empty value is allowed.
bool is_cookie_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\' && c != ',';
  });
}

bool is_cookie_path(std::string_view p) {
  // Spaces are allowed here, unlike in values, but tabs are not, as they separate the fields of
  // the stored line.
  return !p.empty() && p.front() == '/' && std::all_of(p.begin(), p.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != ';';
  });
}

// A prefix counts only at a segment border: "/docs" covers "/docs" and "/docs/a" but not "/docsx".
// The cookie path must not be empty, since its last character is read. Equal paths are handled
// first, so after the prefix test the request path is longer and the index is in range.
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// Reads one line of libcurl's cookie listing: domain, subdomain flag, path, secure flag, expiry,
// name and value, separated by tabs. set_cookie writes the same layout.
std::optional<Cookie> parse_netscape_line(std::string_view line) {
  Cookie c;
  static constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.starts_with(kHttpOnly)) {
    c.http_only = true;
    line.remove_prefix(kHttpOnly.size());
  }
  std::array<std::string_view, 7> f;
  // Six tabs are required; whatever follows the sixth is the value, even if it is empty or holds
  // more tabs.
  for (std::size_t i = 0; i < 6; ++i) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    f[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  f[6] = line;
  c.host_only = f[1] != "TRUE";
  std::string_view domain = f[0];
  // The dot is dropped so that cookies() can compare the bare domain and check the border dot
  // itself.
  if (domain.starts_with('.')) domain.remove_prefix(1);
  c.domain = base::to_lower(domain);
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  // strtoll needs a terminated string, hence the copy. Text without a number gives 0, which
  // cookies() treats as having no expiry time.
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = std::string(f[5]);
  c.value = std::string(f[6]);
  return c;
}


}  // namespace

base::Result<std::shared_ptr<CookieJar>> CookieJar::create() {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
  auto impl = std::make_unique<Impl>();
  impl->share = curl().share_init();
  impl->helper = curl().easy_init();
  if (impl->share == nullptr || impl->helper == nullptr) {
    return base::fail("failed to create HTTP cookie jar: out of memory");
  }
  // The callbacks get the Impl's address. It stays valid when the unique_ptr is moved into the
  // jar, because only the pointer moves.
  curl().share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl().share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl().share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (curl().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    return base::fail("failed to create HTTP cookie jar: cookies cannot be shared");
  }
  // The public-suffix list is loaded once per jar instead of once per handle.
  curl().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
  // Attached only after the share is set up, because libcurl refuses to change a share that a
  // handle is using. Through this helper the jar writes and lists cookies without running a
  // transfer.
  curl().easy_setopt(impl->helper, CURLOPT_SHARE, impl->share);
  curl().easy_setopt(impl->helper, CURLOPT_COOKIEFILE, "");
  return std::shared_ptr<CookieJar>(new CookieJar(std::move(impl)));
}

CookieJar::CookieJar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CookieJar::~CookieJar() = default;

base::Result<void> CookieJar::set_cookie(std::string_view url, const Cookie& cookie) {
  auto u = parse_url(url);
  if (!u) return std::unexpected(u.error());
  if (!is_token(cookie.name)) return base::fail_code("bad-request", "invalid cookie name " + base::quote(cookie.name));
  if (!is_cookie_value(cookie.value)) {
    return base::fail_code("bad-request", "invalid value for cookie " + base::quote(cookie.name));
  }
  if (!is_cookie_path(cookie.path)) return base::fail_code("bad-request", "invalid cookie path " + base::quote(cookie.path));
  // An empty domain or the host itself is accepted, in any case. A parent domain is refused, so
  // the line below can carry FALSE as its subdomain flag for every cookie.
  if (!cookie.domain.empty() && !base::iequals(cookie.domain, u->host)) {
    return base::fail_code("bad-request", "cookie domain " + base::quote(cookie.domain) + " is not the host of " +
                                              base::quote(u->shown));
  }
  if (cookie.expires < 0) return base::fail_code("bad-request", "invalid cookie expiry");
  std::string line = cookie.http_only ? "#HttpOnly_" : "";
  // A secure cookie sid=abc for example.com with path "/" and expiry 0 gives the fields
  // example.com, FALSE, /, TRUE, 0, sid, abc.
  line += u->host + "\tFALSE\t" + cookie.path + "\t" + (cookie.secure ? "TRUE" : "FALSE") + "\t" +
          std::to_string(cookie.expires) + "\t" + cookie.name + "\t" + cookie.value;
  // An easy handle must not be used by two threads at once. The share's own lock guards the cookie
  // store, not this handle.
  std::lock_guard lock(impl_->helper_mu);
  if (curl().easy_setopt(impl_->helper, CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) {
    return base::fail("cookie " + base::quote(cookie.name) + " not stored");
  }
  return {};
}

base::Result<std::vector<Cookie>> CookieJar::cookies(std::string_view url) const {
  auto u = parse_url(url);
  if (!u) return std::unexpected(u.error());
  // libcurl also counts plain http to the loopback host as secure.
  bool secure_context = u->scheme == "https" || u->host == "localhost" || u->host == "127.0.0.1" ||
                        u->host == "::1";
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<Cookie> out;
  curl_slist* list = nullptr;
  {
    // Held only for the listing: libcurl returns a list of its own strings, which the loop can
    // read without the lock.
    std::lock_guard lock(impl_->helper_mu);
    if (curl().easy_getinfo(impl_->helper, CURLINFO_COOKIELIST, &list) != CURLE_OK) {
      return base::fail("cookies could not be listed");
    }
  }
  for (curl_slist* l = list; l != nullptr; l = l->next) {
    auto c = parse_netscape_line(l->data);
    if (!c) continue;
    // For host "a.example.com" and domain "example.com" the sizes are 13 and 11, and the character
    // at index 1 is the dot, so it matches. "badexample.com" has a 'd' in that place and does not.
    // The size test keeps the index from going below zero.
    bool domain_ok = u->host == c->domain ||
                     (!c->host_only && u->host.size() > c->domain.size() &&
                      u->host.ends_with(c->domain) && u->host[u->host.size() - c->domain.size() - 1] == '.');
    if (!domain_ok || !path_matches(u->path, c->path)) continue;
    if (c->secure && !secure_context) continue;
    // An expiry of 0 marks a session cookie, which is kept; one equal to the current second
    // already counts as expired.
    if (c->expires != 0 && c->expires <= now) continue;
    out.push_back(std::move(*c));
  }
  // The parsed cookies hold copies, so the list can go. It is null when the jar is empty, which
  // libcurl accepts.
  curl().slist_free_all(list);
  // Longer paths come first, "/a/b" before "/"; the stable sort keeps libcurl's order among paths
  // of equal length.
  std::stable_sort(out.begin(), out.end(),
                   [](const Cookie& a, const Cookie& b) { return a.path.size() > b.path.size(); });
  return out;
}

}  // namespace http
