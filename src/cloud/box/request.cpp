/*
 * Carries one API call from request object to answer: send checks the address, locks the token,
 * merges the headers, dumps the request to the optional log and loops over attempts until an
 * answer is final. new_request fills the Request that send and marshal_json read; marshal_json
 * writes it as a batch entry without sending it. The logger slot is process-wide state behind one
 * mutex, and the default random source has its own. The token lock is taken before the first
 * attempt and released when send returns, so the waits between attempts fall inside it.
 */
#include "cloud/box/request.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "base/json/json.h"
#include "base/log.h"
#include "cloud/box/api_conn.h"
#include "cloud/box/errors.h"
#include "net/http/client.h"

namespace box {

namespace {

constexpr int kAttempts = 5;
constexpr std::int64_t kMaxRetryAfter = 60;

// A function-local static is built on first use, so set_log and log work even while other static
// objects are still being initialized.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Logger>& log_slot() {
  static std::shared_ptr<Logger> logger;  // guarded by log_mutex()
  return logger;
}

// One generator serves the whole process; the mutex is needed because drawing a number changes its
// state. The result lies in [0, 1).
double default_random() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A request address holds no control bytes and no bad escapes, and names a scheme and a host.
std::optional<std::string> url_problem(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "net/url: invalid control character in URL";
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Two hex digits must follow the percent sign. In "a%4" i is 1 and the size is 3, so 3 >= 3
    // rejects it before an index past the end is read.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return "invalid URL escape";
    }
  }
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "missing protocol scheme";
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + std::string(scheme) + "\"";
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?') return "no Host in request URL";
  return std::nullopt;
}

void mask_passwords(base::json::Value& v) {
  if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) {
      // The whole value is replaced, even if it is an object or array; the other members are
      // searched to their full depth.
      if (k == "password") e = base::json::Value("********");
      else mask_passwords(e);
    }
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) mask_passwords(e);
  }
}

void log_request(const std::string& method, const http::ClientRequest& req, const std::optional<std::string>& body) {
  auto logger = log();
  if (!logger) return;
  std::string text = "---\nRequest URL: " + method + " " + req.url + "\nRequestHeader:\n";
  for (const auto& [name, values] : req.header.all()) {
    if (name == "Authorization") continue;  // credentials never reach the log
    text += "\t  " + name + ": [" + join(values, " ") + "]\n";
  }
  // The content type is compared as a whole, so with a charset suffix the body is left out of the
  // dump.
  if (req.header.get("Content-Type") == "application/json" && body) {
    auto v = base::json::parse(*body);
    std::string shown = "(not JSON, not shown)";
    if (v) {
      mask_passwords(*v);
      shown = v->to_string();
    }
    text += "RequestBody:\n" + shown + "\n";
  }
  text += "---\n";
  logger->debug("[cartonel] Request\n" + text);
}

void log_info(const std::string& text) {
  if (auto l = log()) l->info(text);
}
void log_warn(const std::string& text) {
  if (auto l = log()) l->warn(text);
}

// A missing, negative, fractional, overflowing or date value gives 0, an immediate retry; "120" is
// cut to 60.
std::int64_t retry_after_seconds(const http::Header& h) {
  std::string v = h.get("Retry-After");
  if (v.empty()) return 0;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so an old value would
  // be taken for a failure.
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0') return 0;
  if (n < 0) return 0;
  return std::min<long long>(n, kMaxRetryAfter);
}

// Gives the token lock back on every return path of send. Copying is off because a second owner
// would unlock twice.
class TokenGuard {
 public:
  explicit TokenGuard(APIConn* conn) : conn_(conn) {}
  ~TokenGuard() {
    if (conn_) conn_->unlock_access_token();
  }
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;

 private:
  APIConn* conn_;
};

}  // namespace

void set_log(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(log_mutex());
  log_slot() = std::move(logger);
}

std::shared_ptr<Logger> log() {
  // The returned copy keeps the logger alive if set_log swaps it meanwhile. Its methods run
  // outside this mutex, so several threads may be in them at once.
  std::lock_guard lock(log_mutex());
  return log_slot();
}

std::string convert_method_str(Method m) {
  switch (m) {
    case Method::GET: return "GET";
    case Method::POST: return "POST";
    case Method::PUT: return "PUT";
    case Method::DELETE: return "DELETE";
    case Method::OPTIONS: return "OPTIONS";
  }
  // Reached for a value that has no enumerator, such as 0.
  base::log_line("undefined method: [" + std::to_string(static_cast<int>(m)) + "]");
  std::abort();
}

bool is_response_retryable(int status) { return status >= 500 || status == 429; }

Request& Request::as_user(const std::string& user_id) {
  headers["As-User"] = {user_id};
  return *this;
}

base::Result<std::string> Response::read_body() {
  if (!body) return std::string();
  auto all = body->read_all();
  // The stream is dropped even when reading failed, so a second call returns an empty string, not
  // the error again.
  body.reset();
  return all;
}

std::shared_ptr<Request> new_request(std::shared_ptr<APIConn> conn, std::string url, Method method,
                                     const HeaderMap* headers, std::optional<std::string> body) {
  auto r = std::make_shared<Request>();
  r->api_conn = std::move(conn);
  r->url = std::move(url);
  if (headers) r->headers = *headers;
  r->body = std::move(body);
  r->method = method;
  // A call that must go out without the bearer token has to clear this before send.
  r->should_authenticate = true;
  return r;
}

base::Result<Response> send(const std::shared_ptr<Request>& request) {
  // Both the request and its connection must be non-null.
  APIConn& conn = *request->api_conn;
  std::string method = convert_method_str(request->method);
  if (auto problem = url_problem(request->url)) {
    base::Error cause("parse \"" + request->url + "\": " + *problem);
    return std::unexpected(new_api_other_error(wrap(cause, "failed to create request"), ""));
  }
  http::ClientRequest hr;
  hr.method = method;
  hr.url = request->url;

  std::optional<TokenGuard> guard;
  if (request->should_authenticate) {
    auto token = conn.lock_access_token();
    if (!token) {
      return std::unexpected(new_api_other_error(wrap(token.error(), "failed to lock or refresh accessToken"), ""));
    }
    // Set up after the lock is held: when locking failed there is nothing to unlock.
    guard.emplace(&conn);
    hr.header.set("Authorization", "Bearer " + *token);
  }
  hr.header.set("User-Agent", conn.user_agent);
  for (const auto& [name, values] : request->headers) {
    // The caller's values under these names are dropped, even when should_authenticate is false.
    if (name == "User-Agent" || name == "Authorization") continue;
    for (const auto& v : values) hr.header.add(name, v);
  }
  // Checked after the caller's headers are merged, so that a content type given there wins.
  if ((request->method == Method::POST || request->method == Method::PUT || request->method == Method::OPTIONS) &&
      !hr.header.has("Content-Type")) {
    hr.header.set("Content-Type", "application/json");
  }

  log_request(method, hr, request->body);

  auto client = conn.http_client();
  auto sleeper = conn.sleeper ? conn.sleeper : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  auto random = conn.random_source ? conn.random_source : default_random;
  // Started once, before the loop, so rtt_in_millis also covers earlier attempts and the waits
  // between them.
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };

  for (int attempt = 1;; ++attempt) {
    http::ClientRequest copy = hr;  // a fresh copy of the whole body for every attempt
    if (request->body) copy.body = *request->body;
    base::Result<http::StreamedResponse> res =
        client ? http::send_streamed(client, std::move(copy))
               : base::Result<http::StreamedResponse>(base::fail_code("transport", "no HTTP client"));
    std::int64_t ms = elapsed();
    if (!res) {
      base::Error err = wrap(res.error(), "failed to request response");
      log_warn(chain_text(err) + "\n");
      base::Error inner = new_api_other_error(err, "");
      return std::unexpected(new_api_other_error(wrap(inner, "failed to send request"), ""));
    }
    bool last = attempt == kAttempts;
    if (!is_response_retryable(res->status) || last) {
      if (last && is_response_retryable(res->status)) log_warn("Retry count reached max count\n");
      Response out;
      out.request = request;
      out.content_type = res->header.get("Content-Type");
      out.headers = std::move(res->header);
      out.body = std::move(res->body);
      out.response_code = res->status;
      out.rtt_in_millis = ms;
      return out;
    }
    std::int64_t wait = 0;
    if (res->status == 429) {
      wait = retry_after_seconds(res->header);
    } else {
      // On attempt 3 a draw of 0.25 gives f = 0.75 and a wait of 8 * 0.75 = 6 seconds; on attempt
      // 1 the wait is 1 or 2.
      double f = 0.5 + random();
      wait = static_cast<std::int64_t>(std::trunc(std::ldexp(1.0, attempt) * f));
    }
    log_info("Retry request...after " + std::to_string(wait) + " secs.\n");
    // The answer is given up before the sleep, so its stream is not held during the wait.
    res->body->close();
    res->body.reset();
    sleeper(std::chrono::seconds(wait));
  }
}

base::Result<std::string> marshal_json(const Request& request) {
  base::json::Writer w;
  w.begin_object();
  w.key("method");
  w.string(convert_method_str(request.method));
  std::string rel = request.url;
  const std::string& base = request.api_conn ? request.api_conn->base_url : std::string();
  // base_url is expected to end in a slash: with the base "B/", "B/files/7" becomes "/files/7". A
  // URL outside the base stays whole.
  if (!base.empty() && rel.starts_with(base)) rel = std::string("/").append(rel, base.size());
  w.key("relative_url");
  w.string(rel);
  if (request.body) {
    w.key("body");
    // Inserted unescaped, so the body must already be JSON text.
    w.raw(*request.body);
  }
  if (!request.headers.empty()) {
    w.key("headers");
    w.begin_object();
    for (const auto& [name, values] : request.headers) {
      w.key(name);
      w.string(join(values, " "));
    }
    w.end_object();
  }
  w.end_object();
  return std::move(w).finish();
}

}  // namespace box
