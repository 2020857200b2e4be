// One request's stages in `Sending` (see detail/client_state.h): the request checked and handed
// to a fresh easy handle with its header lines, options and body, the exchange run on the
// multi interface until it ends or its context is done, and the response or the error made of
// how it ended.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "net/http/detail/client_state.h"

namespace http::client_detail {

namespace {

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
  if (options_.follow_redirects) {
    curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::on_request);
    curl().easy_setopt(e, CURLOPT_PREREQDATA, &ex_);
  }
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
  if (ex_.too_large) {
    return base::fail_code("too-large",
                           prefix_ + ": the reply is larger than " + std::to_string(req_.max_body_bytes) + " bytes");
  }
  if (ex_.redirect_to_local_refused) {
    return base::fail_code("redirects", prefix_ + ": refused a redirect from another host to this machine's own address");
  }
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

}  // namespace http::client_detail
