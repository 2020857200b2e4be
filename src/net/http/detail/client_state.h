// The client's private parts, shared by its files: client.cpp (making a client, checking its
// TLS material, and send()), client_url.cpp (loading libcurl, the text helpers and the URLs),
// cookie_jar.cpp (the jar), client_exchange.cpp (the callbacks libcurl runs during an exchange:
// the streamed request body read out, the response taken in) and client_sending.cpp (one
// request's stages in `Sending`). Included only by those files.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http/client.h"
#include "net/http/curl_library.h"

namespace http::client_detail {

// libcurl's functions. Every path into the client's libcurl use passes load_curl() first, so
// the table is there whenever it is called.
inline const detail::CurlLibrary& curl() { return *detail::curl_library(); }

base::Result<void> load_curl();

// ---------------------------------------------------------------------------------------------
// Small text helpers (client_url.cpp)

// Header lines and the texts curl hands over keep their line end.
std::string_view trim(std::string_view s);

bool is_token(std::string_view s);

// Header values may hold any byte but the ones that would end or split the header line.
bool is_header_value(std::string_view s);

// "GET" -> "Get", as the leading word of error texts.
std::string op_name(std::string_view method);

std::string format_ms(std::chrono::milliseconds d);

// ---------------------------------------------------------------------------------------------
// URLs (client_url.cpp)

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string path;    // "/" when the URL has none
  std::string shown;   // the URL for error texts, a password replaced by "xxxxx"
};

// The URL for error texts, with a password replaced by "xxxxx".
std::string shown_url(std::string_view url);

base::Result<UrlParts> parse_url(std::string_view url);

// ---------------------------------------------------------------------------------------------
// One exchange (client_exchange.cpp, client_sending.cpp)

// Reads one streamed body for libcurl, checking its length when one was announced.
struct SourceState {
  const BodySource* source = nullptr;
  std::int64_t size = -1;  // announced length, < 0 when unknown
  std::int64_t sent = 0;
  std::optional<base::Error> error;

  std::size_t read(char* buf, std::size_t cap);

  static std::size_t curl_read(char* buf, std::size_t size, std::size_t n, void* userp);
};

struct Exchange {
  const ClientRequest* request = nullptr;
  CURL* easy = nullptr;
  ClientResponse response;
  bool head_delivered = false;
  bool head_complete = false;  // the final response's header block has ended
  bool aborted = false;  // by on_head or body_sink
  bool too_large = false;  // the kept body would pass the request's max_body_bytes
  std::string last_name;  // of the header line before, for folded lines
  std::deque<SourceState> sources;  // stable addresses for libcurl
  std::atomic<bool> canceled{false};
  bool follow_redirects = true;
  // Whether the first request went to an address of this machine itself (a loopback address),
  // once it has been sent; a redirect from anywhere else never leads to one: the program's own
  // door and listeners would take it for the user's.
  std::optional<bool> began_local;
  bool redirect_to_local_refused = false;

  bool deliver_head();

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp);
  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int on_request(void* userp, char* peer_ip, char* local_ip, int peer_port, int local_port);
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// The pool keeps at most this many idle multi handles (and their connection caches).
constexpr std::size_t kMaxIdleMultis = 16;

}  // namespace http::client_detail

namespace http {

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl may hold two kinds at once.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // For set_cookie and cookies(): an easy handle is single-threaded.
  std::mutex helper_mu;
  CURL* helper = nullptr;  // guarded by helper_mu

  ~Impl() {
    if (helper != nullptr) client_detail::curl().easy_cleanup(helper);
    if (share != nullptr) client_detail::curl().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Each request gets a fresh easy handle (reusing one through curl_easy_reset leaks the
// cookie-engine setting in libcurl 7.88) inside a pooled multi handle, which owns the
// connection cache, so connections are still reused.
struct Client::Impl {
  std::string roots;  // usable_roots() of the option, when set
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  ~Impl() {
    for (CURLM* m : idle) client_detail::curl().multi_cleanup(m);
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
    return client_detail::curl().multi_init();
  }

  void give_back(CURLM* m) {
    std::lock_guard lock(mu);
    if (idle.size() < client_detail::kMaxIdleMultis) {
      idle.push_back(m);
      return;
    }
    client_detail::curl().multi_cleanup(m);
  }
};

}  // namespace http

namespace http::client_detail {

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

}  // namespace http::client_detail
