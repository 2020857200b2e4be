#include "net/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/x509.h"
#include "net/http/curl_library.h"

namespace http {

namespace {

// libcurl's functions. Every path into this file's libcurl use passes load_curl() first, so
// the table is there whenever it is called.
const detail::CurlLibrary& curl() { return *detail::curl_library(); }

base::Result<void> load_curl() {
  std::string why;
  if (detail::curl_library(&why) == nullptr) return base::fail_code("transport", why);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Small text helpers

// Header lines and the texts curl hands over keep their line end.
std::string_view trim(std::string_view s) { return base::trim(s, " \t\r\n"); }

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Header values may hold any byte but the ones that would end or split the header line.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "GET" -> "Get", as the leading word of error texts.
std::string op_name(std::string_view method) {
  std::string out = base::to_lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string format_ms(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

// ---------------------------------------------------------------------------------------------
// URLs

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string path;    // "/" when the URL has none
  std::string shown;   // the URL for error texts, a password replaced by "xxxxx"
};

struct CurlUrl {
  CURLU* h = curl().url();
  ~CurlUrl() { curl().url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl().url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    curl().free(v);
    return out;
  }
};

// The URL for error texts, with a password replaced by "xxxxx".
std::string shown_url(std::string_view url) {
  if (!load_curl()) return "<invalid URL>";
  CurlUrl u;
  std::string text(url);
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
  out.shown = shown_url(url);
  CurlUrl u;
  if (u.h == nullptr) return base::fail_code("transport", "out of memory");
  std::string text(url);
  if (text.find('\0') != std::string::npos || curl().url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return base::fail_code("bad-request", "parse " + base::quote(out.shown) + ": invalid URL");
  }
  out.scheme = base::to_lower(u.get(CURLUPART_SCHEME));
  out.host = base::to_lower(u.get(CURLUPART_HOST));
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

// ---------------------------------------------------------------------------------------------
// TLS material, checked once when the client is made

// Keeps the CERTIFICATE blocks that parse; everything else is dropped.
std::string usable_roots(std::string_view pem) { return crypto::usable_certificates_pem(pem); }

base::Result<void> check_client_identity(const std::string& cert_pem, const std::string& key_pem) {
  if (cert_pem.empty() && key_pem.empty()) return {};
  if (cert_pem.empty() || key_pem.empty()) {
    return base::fail_code("tls", "client certificate and key must be given together");
  }
  switch (crypto::check_pem_identity(cert_pem, key_pem)) {
    case crypto::PemIdentity::ok: return {};
    case crypto::PemIdentity::no_certificate:
      return base::fail_code("tls", "client certificate: no PEM certificate found");
    case crypto::PemIdentity::no_key: return base::fail_code("tls", "client key: no PEM private key found");
    case crypto::PemIdentity::key_mismatch:
      return base::fail_code("tls", "client key does not match the client certificate");
  }
  return {};
}

curl_blob blob_of(const std::string& s) {
  curl_blob b{};
  b.data = const_cast<char*>(s.data());
  b.len = s.size();
  b.flags = CURL_BLOB_COPY;
  return b;
}

// Loopback never goes through a proxy: a proxy cannot reach this machine's own services.
std::string no_proxy_list() {
  const char* env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') env = std::getenv("no_proxy");
  std::string list = env != nullptr ? env : "";
  if (trim(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// ---------------------------------------------------------------------------------------------
// Cookie lines

bool is_cookie_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\' && c != ',';
  });
}

bool is_cookie_path(std::string_view p) {
  return !p.empty() && p.front() == '/' && std::all_of(p.begin(), p.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != ';';
  });
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

std::optional<Cookie> parse_netscape_line(std::string_view line) {
  Cookie c;
  static constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.starts_with(kHttpOnly)) {
    c.http_only = true;
    line.remove_prefix(kHttpOnly.size());
  }
  std::array<std::string_view, 7> f;
  for (std::size_t i = 0; i < 6; ++i) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    f[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  f[6] = line;
  c.host_only = f[1] != "TRUE";
  std::string_view domain = f[0];
  if (domain.starts_with('.')) domain.remove_prefix(1);
  c.domain = base::to_lower(domain);
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = std::string(f[5]);
  c.value = std::string(f[6]);
  return c;
}

}  // namespace

// =============================================================================================
// CookieJar

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl may hold two kinds at once.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // For set_cookie and cookies(): an easy handle is single-threaded.
  std::mutex helper_mu;
  CURL* helper = nullptr;  // guarded by helper_mu

  ~Impl() {
    if (helper != nullptr) curl().easy_cleanup(helper);
    if (share != nullptr) curl().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

base::Result<std::shared_ptr<CookieJar>> CookieJar::create() {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
  auto impl = std::make_unique<Impl>();
  impl->share = curl().share_init();
  impl->helper = curl().easy_init();
  if (impl->share == nullptr || impl->helper == nullptr) {
    return base::fail("failed to create HTTP cookie jar: out of memory");
  }
  curl().share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl().share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl().share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (curl().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    return base::fail("failed to create HTTP cookie jar: cookies cannot be shared");
  }
  // The public-suffix list is loaded once per jar instead of once per handle.
  curl().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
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
  if (!cookie.domain.empty() && !base::iequals(cookie.domain, u->host)) {
    return base::fail_code("bad-request", "cookie domain " + base::quote(cookie.domain) + " is not the host of " +
                                              base::quote(u->shown));
  }
  if (cookie.expires < 0) return base::fail_code("bad-request", "invalid cookie expiry");
  std::string line = cookie.http_only ? "#HttpOnly_" : "";
  line += u->host + "\tFALSE\t" + cookie.path + "\t" + (cookie.secure ? "TRUE" : "FALSE") + "\t" +
          std::to_string(cookie.expires) + "\t" + cookie.name + "\t" + cookie.value;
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
    std::lock_guard lock(impl_->helper_mu);
    if (curl().easy_getinfo(impl_->helper, CURLINFO_COOKIELIST, &list) != CURLE_OK) {
      return base::fail("cookies could not be listed");
    }
  }
  for (curl_slist* l = list; l != nullptr; l = l->next) {
    auto c = parse_netscape_line(l->data);
    if (!c) continue;
    bool domain_ok = u->host == c->domain ||
                     (!c->host_only && u->host.size() > c->domain.size() &&
                      u->host.ends_with(c->domain) && u->host[u->host.size() - c->domain.size() - 1] == '.');
    if (!domain_ok || !path_matches(u->path, c->path)) continue;
    if (c->secure && !secure_context) continue;
    if (c->expires != 0 && c->expires <= now) continue;
    out.push_back(std::move(*c));
  }
  curl().slist_free_all(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const Cookie& a, const Cookie& b) { return a.path.size() > b.path.size(); });
  return out;
}

// =============================================================================================
// Client

namespace {

constexpr std::size_t kMaxIdleMultis = 16;
constexpr long kMaxRedirects = 10;

// A streamed body goes out in writes of up to its length, within these bounds. libcurl's
// default of 64 KiB costs a write and two polls for every 64 KiB, a pace below that of a
// source producing bytes as fast as memory allows, so a large body fell ever further behind
// it. The buffer is libcurl's for the request's lifetime: small bodies keep the default.
constexpr std::int64_t kDefaultUploadBuffer = 64 << 10;
constexpr std::int64_t kMaxUploadBuffer = 1 << 20;

long upload_buffer_for(std::int64_t streamed) {
  if (streamed < 0) return kMaxUploadBuffer;  // unknown length
  return static_cast<long>(std::clamp(streamed, kDefaultUploadBuffer, kMaxUploadBuffer));
}

// Reads one streamed body for libcurl, checking its length when one was announced.
struct SourceState {
  const BodySource* source = nullptr;
  std::int64_t size = -1;  // announced length, < 0 when unknown
  std::int64_t sent = 0;
  std::optional<base::Error> error;

  std::size_t read(char* buf, std::size_t cap) {
    if (size >= 0) {
      cap = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(cap), size - sent));
      if (cap == 0) return 0;
    }
    auto n = (*source)(std::span<char>(buf, cap));
    if (!n) {
      error = n.error();
      return CURL_READFUNC_ABORT;
    }
    if (*n > cap) {
      error = base::Error("body source returned more bytes than asked for");
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0 && size >= 0 && sent < size) {
      error = base::Error("body source ended after " + std::to_string(sent) + " of " +
                          std::to_string(size) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    sent += static_cast<std::int64_t>(*n);
    return *n;
  }

  static std::size_t curl_read(char* buf, std::size_t size, std::size_t n, void* userp) {
    return static_cast<SourceState*>(userp)->read(buf, size * n);
  }
};

struct Exchange {
  const ClientRequest* request = nullptr;
  CURL* easy = nullptr;
  ClientResponse response;
  bool head_delivered = false;
  bool head_complete = false;  // the final response's header block has ended
  bool aborted = false;  // by on_head or body_sink
  std::string last_name;  // of the header line before, for folded lines
  std::deque<SourceState> sources;  // stable addresses for libcurl
  std::atomic<bool> canceled{false};
  bool follow_redirects = true;

  bool deliver_head() {
    head_delivered = true;
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* url = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) response.url = url;
    if (request->on_head && !request->on_head(response)) {
      aborted = true;
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* ex = static_cast<Exchange*>(userp);
    std::size_t len = size * n;
    if (ex->head_delivered) return len;  // trailers
    std::string_view line(data, len);
    if (trim(line).empty()) {
      // The end of one header block: final unless it is an interim reply or a redirect that
      // libcurl goes on to follow.
      long status = 0;
      curl().easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
      bool followed = status >= 300 && status < 400 && ex->follow_redirects && ex->response.header.has("Location");
      if (status >= 200 && !followed) ex->head_complete = true;
      return len;
    }
    if (line.starts_with("HTTP/")) {
      // Interim (1xx), redirect and proxy replies each start a new header block.
      ex->response.header = Header();
      ex->last_name.clear();
      return len;
    }
    std::string_view value_line = trim(line);
    if (value_line.empty()) return len;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous header line.
      auto& all = ex->response.header.all();
      auto it = all.find(ex->last_name);
      if (it != all.end() && !it->second.empty()) it->second.back() += " " + std::string(value_line);
      return len;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = trim(line.substr(0, colon));
    ex->response.header.add(name, std::string(trim(line.substr(colon + 1))));
    ex->last_name = Header::canonical(name);
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* ex = static_cast<Exchange*>(userp);
    std::size_t len = size * n;
    if (!ex->head_delivered && !ex->deliver_head()) return 0;
    std::string_view chunk(data, len);
    if (ex->request->body_sink) {
      if (!ex->request->body_sink(chunk)) {
        ex->aborted = true;
        return 0;
      }
    } else {
      ex->response.body.append(chunk);
    }
    return len;
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(userp);
    return ex->canceled.load() || ex->request->context.done() ? 1 : 0;
  }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

bool is_tls_code(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each request gets a fresh easy handle (reusing one through curl_easy_reset leaks the
// cookie-engine setting in libcurl 7.88) inside a pooled multi handle, which owns the
// connection cache, so connections are still reused.
struct Client::Impl {
  std::string roots;  // usable_roots() of the option, when set
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  ~Impl() {
    for (CURLM* m : idle) curl().multi_cleanup(m);
  }

  CURLM* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl().multi_init();
  }

  void give_back(CURLM* m) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleMultis) {
      idle.push_back(m);
      return;
    }
    curl().multi_cleanup(m);
  }
};

namespace {

// Owns what one transfer hands to libcurl and releases it in the order libcurl documents.
struct Transfer {
  Client::Impl* impl = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  Transfer(Client::Impl* i, curl_slist* h) : impl(i), multi(i->take()), easy(curl().easy_init()), headers(h) {}
  ~Transfer() {
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (mime != nullptr) curl().mime_free(mime);
    curl().slist_free_all(headers);
    if (multi != nullptr) impl->give_back(multi);
  }
};

}  // namespace

base::Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
  if (auto ok = check_client_identity(options.client_certificate_pem, options.client_key_pem); !ok) {
    return std::unexpected(ok.error());
  }
  auto impl = std::make_unique<Impl>();
  if (options.trusted_roots_pem) impl->roots = usable_roots(*options.trusted_roots_pem);
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(impl)));
}

Client::Client(ClientOptions options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

Client::~Client() = default;

namespace {

// One call of Client::send in its three steps, each run only once the one before succeeded:
// set_up() checks the request and hands it to a fresh easy handle, transfer() runs the
// exchange until it ends or its context is done, and reply() turns how it ended into the
// response or the error.
class Sending {
 public:
  // `share`: the cookie jar's, or null without one.
  Sending(const ClientRequest& req, const ClientOptions& options, Client::Impl& impl, CURLSH* share)
      : req_(req), options_(options), impl_(impl), share_(share) {}
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

  base::Result<void> set_up();
  base::Result<void> transfer();
  base::Result<ClientResponse> reply();

 private:
  std::unexpected<base::Error> bad(const std::string& why) const {
    return base::fail_code("bad-request", prefix_ + ": " + why);
  }
  base::Result<std::unique_ptr<curl_slist, SlistFree>> header_lines(int bodies);
  void set_exchange_options(CURL* e);
  void set_body(CURL* e);
  std::unexpected<base::Error> context_error() const;

  const ClientRequest& req_;
  const ClientOptions& options_;
  Client::Impl& impl_;
  CURLSH* const share_;
  std::string method_;
  std::string prefix_;  // the start of every error text: method and URL
  bool has_agent_ = false;
  bool sends_body_ = false;
  std::chrono::milliseconds timeout_{0};
  Exchange ex_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  // After what its handles point to (ex_, errbuf_), so that it is released first.
  std::optional<Transfer> slot_;
  CURLcode rc_ = CURLE_OK;
  bool context_done_ = false;
  bool head_timed_out_ = false;
};

base::Result<void> Sending::set_up() {
  method_ = req_.method.empty() ? "GET" : req_.method;
  if (!is_token(method_)) return base::fail_code("bad-request", "invalid method " + base::quote(method_));
  prefix_ = op_name(method_) + " " + base::quote(shown_url(req_.url));

  auto url = parse_url(req_.url);
  if (!url) return base::fail(base::Error::wrap(url.error(), prefix_).with_code(url.error().code()));
  int bodies = (!req_.body.empty() ? 1 : 0) + (req_.body_source ? 1 : 0) + (req_.form ? 1 : 0);
  if (bodies > 1) return bad("more than one request body given");
  if (req_.context.err()) return context_error();
  auto headers = header_lines(bodies);
  if (!headers) return std::unexpected(headers.error());

  ex_.request = &req_;
  ex_.follow_redirects = options_.follow_redirects;
  slot_.emplace(&impl_, headers->release());
  if (slot_->multi == nullptr || slot_->easy == nullptr) {
    return base::fail_code("transport", prefix_ + ": out of memory");
  }
  CURL* e = slot_->easy;
  ex_.easy = e;
  set_exchange_options(e);
  set_body(e);
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, slot_->headers);
  return {};
}

// The request's header lines, checked so that no value can add lines of its own.
base::Result<std::unique_ptr<curl_slist, SlistFree>> Sending::header_lines(int bodies) {
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_line = [&](const std::string& line) { headers.reset(curl().slist_append(headers.release(), line.c_str())); };
  bool has_expect = false, has_type = false;
  for (const auto& [name, values] : req_.header.all()) {
    if (!is_token(name)) return bad("invalid header field name " + base::quote(name));
    if (req_.form && base::iequals(name, "Content-Type")) continue;
    // The body's framing is the client's own business; a stale length would stall the server.
    if (base::iequals(name, "Content-Length") || base::iequals(name, "Transfer-Encoding")) continue;
    for (const std::string& v : values) {
      if (!is_header_value(v)) return bad("invalid header field value for " + base::quote(name));
      // libcurl drops "Name:" lines without a value; "Name;" sends one with an empty value.
      add_line(v.empty() ? name + ";" : name + ": " + v);
    }
    if (values.empty()) continue;
    has_expect |= base::iequals(name, "Expect");
    has_type |= base::iequals(name, "Content-Type");
    has_agent_ |= base::iequals(name, "User-Agent");
  }

  bool method_wants_body = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
  sends_body_ = bodies == 1 || method_wants_body;
  if (sends_body_ && !has_expect) add_line("Expect:");  // no "100 Continue" round trip
  if (sends_body_ && !req_.form && !has_type) add_line("Content-Type:");  // libcurl would add a form type
  return headers;
}

// Everything of the exchange but its method and body: URL, limits, connections, TLS, cookies
// and the callbacks.
void Sending::set_exchange_options(CURL* e) {
  curl().easy_setopt(e, CURLOPT_URL, req_.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  timeout_ = req_.timeout.value_or(options_.timeout);
  curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (req_.stall_limit) {
    // Fewer than one byte a second over the whole period is no byte at all.
    curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(req_.stall_limit->count())));
  }
  curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.http1_only) curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  std::string no_proxy = no_proxy_list();
  curl().easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!options_.user_agent.empty() && !has_agent_) curl().easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());

  if (options_.trusted_roots_pem) {
    curl_blob roots = blob_of(impl_.roots);
    curl().easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl().easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  }
  if (!options_.client_certificate_pem.empty()) {
    curl_blob cert = blob_of(options_.client_certificate_pem);
    curl_blob key = blob_of(options_.client_key_pem);
    curl().easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl().easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl().easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl().easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  if (share_ != nullptr) {
    curl().easy_setopt(e, CURLOPT_SHARE, share_);
    curl().easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }

  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &ex_);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &ex_);
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, &ex_);
}

// Method and body. Every body goes through libcurl's POST machinery, with the method replaced
// when it is not POST, so that all methods send bodies the same way.
void Sending::set_body(CURL* e) {
  std::int64_t streamed = 0;  // bytes of streamed content, < 0 when a length is unknown
  if (req_.form) {
    slot_->mime = curl().mime_init(e);
    for (const MultipartForm::Part& p : req_.form->parts()) {
      curl_mimepart* part = curl().mime_addpart(slot_->mime);
      curl().mime_name(part, p.name.c_str());
      if (!p.filename.empty()) curl().mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl().mime_type(part, p.content_type.c_str());
      if (p.source) {
        SourceState& s = ex_.sources.emplace_back();
        s.source = &p.source;
        s.size = p.size;
        streamed = p.size < 0 || streamed < 0 ? -1 : streamed + p.size;
        curl().mime_data_cb(part, p.size, &SourceState::curl_read, nullptr, nullptr, &s);
      } else {
        curl().mime_data(part, p.data.data(), p.data.size());
      }
    }
    curl().easy_setopt(e, CURLOPT_MIMEPOST, slot_->mime);
  } else if (req_.body_source) {
    SourceState& s = ex_.sources.emplace_back();
    s.source = &req_.body_source;
    s.size = req_.body_size < 0 ? -1 : req_.body_size;
    streamed = s.size;
    curl().easy_setopt(e, CURLOPT_POST, 1L);
    curl().easy_setopt(e, CURLOPT_READFUNCTION, &SourceState::curl_read);
    curl().easy_setopt(e, CURLOPT_READDATA, &s);
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.size));
  } else if (sends_body_) {
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.data());
  }
  if (const long buffer = upload_buffer_for(streamed); !ex_.sources.empty() && buffer > kDefaultUploadBuffer) {
    curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, buffer);
  }
  if (method_ == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET" && !sends_body_) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ != "POST") {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
}

// Runs the exchange on the multi interface, which lets a done context wake it at once. Fails
// only when the exchange cannot be started; how it ended is for reply().
base::Result<void> Sending::transfer() {
  CURL* e = slot_->easy;
  CURLM* multi = slot_->multi;
  base::ScopedOnDone wake(req_.context, [this, multi] {
    ex_.canceled.store(true);
    curl().multi_wakeup(multi);
  });
  if (curl().multi_add_handle(multi, e) != CURLM_OK) {
    return base::fail_code("transport", prefix_ + ": cannot start the transfer");
  }
  std::optional<base::Context::Clock::time_point> deadline = req_.context.deadline();
  std::optional<base::Context::Clock::time_point> head_deadline;
  if (options_.head_timeout.count() > 0) head_deadline = base::Context::Clock::now() + options_.head_timeout;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc_ = CURLE_OUT_OF_MEMORY;
      std::snprintf(errbuf_, sizeof errbuf_, "%s", curl().multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      rc_ = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc_ = msg->data.result;
      }
      break;
    }
    if (ex_.canceled.load() || req_.context.done()) {
      context_done_ = true;
      break;
    }
    if (head_deadline && !ex_.head_complete && base::Context::Clock::now() >= *head_deadline) {
      head_timed_out_ = true;
      break;
    }
    int wait_ms = 1000;
    for (const auto& until : {deadline, ex_.head_complete ? std::nullopt : head_deadline}) {
      if (!until) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - base::Context::Clock::now());
      wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000)));
    }
    curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  curl().multi_remove_handle(multi, e);
  return {};
}

std::unexpected<base::Error> Sending::context_error() const {
  base::Error err = req_.context.err().value_or(base::context_canceled_error());
  std::string code = base::is_deadline_exceeded(err) ? "timeout" : "canceled";
  return base::fail(base::Error::wrap(err, prefix_).with_code(code));
}

// The response, or the error that ended the exchange: the context's, a missed time limit, the
// body source's, a callback's, then libcurl's by its kind.
base::Result<ClientResponse> Sending::reply() {
  if (context_done_) return context_error();
  if (head_timed_out_) {
    return base::fail_code("timeout", prefix_ + ": timeout awaiting response headers after " +
                                          format_ms(options_.head_timeout));
  }
  for (SourceState& s : ex_.sources) {
    if (s.error) return base::fail(base::Error::wrap(*s.error, prefix_).with_code("request-body"));
  }
  if (ex_.aborted) return base::fail_code("aborted", prefix_ + ": aborted by the response callback");
  // The progress callback stops a transfer only for a done context.
  if (rc_ == CURLE_ABORTED_BY_CALLBACK) return context_error();
  if (rc_ != CURLE_OK) {
    std::string detail = errbuf_[0] != '\0' ? std::string(trim(errbuf_)) : curl().easy_strerror(rc_);
    if (rc_ == CURLE_OPERATION_TIMEDOUT && req_.stall_limit && detail.starts_with("Operation too slow")) {
      return base::fail_code("timeout", prefix_ + ": stalled: no data for " +
                                            std::to_string(std::max<long>(1, static_cast<long>(req_.stall_limit->count()))) +
                                            "s");
    }
    if (rc_ == CURLE_OPERATION_TIMEDOUT) {
      bool connecting = detail.starts_with("Connection timed out") || detail.starts_with("Resolving timed out") ||
                        detail.starts_with("Failed to connect") || timeout_.count() == 0;
      std::string reason = connecting ? "connect timeout after " + format_ms(options_.connect_timeout)
                                      : "timeout after " + format_ms(timeout_);
      return base::fail_code("timeout", prefix_ + ": " + reason);
    }
    if (is_tls_code(rc_)) {
      if (options_.trusted_roots_pem && impl_.roots.empty()) detail = "no usable certificate among the trusted roots";
      return base::fail_code("tls", prefix_ + ": tls: " + detail);
    }
    if (rc_ == CURLE_COULDNT_CONNECT || rc_ == CURLE_COULDNT_RESOLVE_HOST || rc_ == CURLE_COULDNT_RESOLVE_PROXY) {
      return base::fail_code("connect", prefix_ + ": connect: " + detail);
    }
    if (rc_ == CURLE_TOO_MANY_REDIRECTS) {
      return base::fail_code("redirects", prefix_ + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    return base::fail_code("transport", prefix_ + ": " + detail);
  }
  if (!ex_.head_delivered && !ex_.deliver_head()) {
    return base::fail_code("aborted", prefix_ + ": aborted by the response callback");
  }
  return std::move(ex_.response);
}

}  // namespace

base::Result<ClientResponse> Client::send(const ClientRequest& req) const {
  CURLSH* share = options_.cookie_jar ? options_.cookie_jar->impl_->share : nullptr;
  Sending sending(req, options_, *impl_, share);
  if (auto ready = sending.set_up(); !ready) return std::unexpected(ready.error());
  if (auto ran = sending.transfer(); !ran) return std::unexpected(ran.error());
  return sending.reply();
}

}  // namespace http
