// The callbacks libcurl runs during one exchange: a streamed request body read out of its
// source (its announced length held to), and the response taken in: the header lines of each
// block, the final head handed to the request's callback, the body to its sink or kept, and the
// progress check that stops a transfer whose context is done; and, before each request, the
// check that a redirect from another host does not lead to this machine itself.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/http/detail/client_state.h"

namespace http::client_detail {

std::size_t SourceState::read(char* buf, std::size_t cap) {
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

std::size_t SourceState::curl_read(char* buf, std::size_t size, std::size_t n, void* userp) {
  return static_cast<SourceState*>(userp)->read(buf, size * n);
}

bool Exchange::deliver_head() {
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
  // A kept body announced beyond its bound is refused before a byte of it is held; one within
  // it gets its room at once instead of doubling its way there.
  curl_off_t length = -1;
  if (!request->body_sink && request->max_body_bytes > 0 &&
      curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    if (static_cast<std::uint64_t>(length) > request->max_body_bytes) {
      too_large = true;
      return false;
    }
    response.body.reserve(static_cast<std::size_t>(length));
  }
  return true;
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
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
    if (it != all.end() && !it->second.empty()) it->second.back().append(" ").append(value_line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(line.substr(0, colon));
  ex->response.header.add(name, std::string(trim(line.substr(colon + 1))));
  ex->last_name = Header::canonical(name);
  return len;
}

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t n, void* userp) {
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
    const std::size_t most = ex->request->max_body_bytes;
    if (most > 0 && chunk.size() > most - std::min(most, ex->response.body.size())) {
      ex->too_large = true;
      return 0;
    }
    ex->response.body.append(chunk);
  }
  return len;
}

int Exchange::on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(userp);
  return ex->canceled.load() || ex->request->context.done() ? 1 : 0;
}

namespace {

// Whether `ip` (as libcurl prints the address it connected to) reaches this machine itself:
// 127.0.0.0/8, ::1, their v4-mapped forms, and the unspecified addresses, which connect to
// the machine's own listeners.
bool is_local_address(const char* ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip, &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127 || (v6.s6_addr[12] | v6.s6_addr[13] | v6.s6_addr[14] | v6.s6_addr[15]) == 0;
  return false;
}

}  // namespace

// Before each request of the exchange, the first and each redirect's.
int Exchange::on_request(void* userp, char* peer_ip, char*, int, int) {
  auto* ex = static_cast<Exchange*>(userp);
  const bool local = peer_ip != nullptr && is_local_address(peer_ip);
  if (!ex->began_local) {
    ex->began_local = local;
    return CURL_PREREQFUNC_OK;
  }
  if (local && !*ex->began_local) {
    ex->redirect_to_local_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace http::client_detail
