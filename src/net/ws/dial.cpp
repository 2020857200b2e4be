// ws:// and wss:// URLs and the client dial: resolve, connect, TLS for wss://, then the upgrade
// request and its answer, all bounded by one deadline and the caller's context. The bytes read
// past the answer pass to the FrameConnection that reads the frames after it.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/socket.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "crypto/random.h"
#include "crypto/tls_stream.h"
#include "crypto/x509.h"
#include "net/ws/detail/byte_stream.h"
#include "net/ws/detail/frame_connection.h"

namespace ws {

namespace {

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // the authority as written, as it goes into Host
  std::string path;         // path and query
};

// Largest upgrade answer head read; the answer has a handful of short lines.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

base::Result<Target> parse_url(std::string_view url) {
  auto bad = [url](std::string_view what) {
    return base::fail("websocket: " + std::string(what) + " in \"" + std::string(url) + "\"");
  };
  Target t;
  if (base::istarts_with(url, "wss://")) {
    t.tls = true;
  } else if (!base::istarts_with(url, "ws://")) {
    return bad("bad scheme");
  }
  auto parts = base::split_url(url);
  // split_url refuses an empty host and a malformed bracketed one.
  if (!parts) {
    std::string_view rest = url.substr(url.find("://") + 3);
    return bad(rest.substr(0, rest.find_first_of("/?#")).find('[') != std::string_view::npos ? "bad host" : "no host");
  }
  std::string_view host = parts->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad("no host");
  for (char c : parts->port) {
    if (c < '0' || c > '9') return bad("bad port");
  }
  t.host = std::string(host);
  t.host_header = parts->authority;
  t.port = parts->port.empty() ? (t.tls ? "443" : "80") : parts->port;
  std::string_view tail = parts->target;
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.path = tail.empty() ? "/" : tail.front() == '?' ? std::string("/").append(tail) : std::string(tail);
  return t;
}

// One name lookup. A name goes to the resolver on a thread of its own, which the dial leaves
// behind when its context ends first: getaddrinfo cannot be interrupted.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu, with rc and result
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

base::Result<std::shared_ptr<Lookup>> resolve(const Target& t, const base::Context& limit) {
  auto lookup = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &lookup->result) == 0) return lookup;
  lookup->result = nullptr;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  auto started = base::start_detached("a dial's name lookup", [lookup, hints, host = t.host, port = t.port] {
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->result = result;
    lookup->finished = true;
    lookup->cv.notify_all();
  });
  if (!started) return base::fail(base::Error::wrap(started.error(), "resolve"));
  const base::ScopedOnDone wake(limit, [lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->finished || limit.done(); });
  if (!lookup->finished) return base::fail("resolve: interrupted");
  if (lookup->rc != 0) return base::fail(std::string("resolve: ") + ::gai_strerror(lookup->rc));
  return lookup;
}

// Connects to the first address that answers, with Nagle's rule off. `wake` becomes readable
// when the dial's limit ends.
base::Result<int> connect_to(const addrinfo* addresses, int wake) {
  std::string last = "connect: no address";
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      last = base::errno_error("connect", errno).text();
      continue;
    }
    if (auto connected = base::connect_within(fd.get(), a->ai_addr, a->ai_addrlen, std::nullopt, wake); !connected) {
      if (base::has_code(connected.error(), base::kErrInterrupted)) return std::unexpected(connected.error());
      last = connected.error().text();
      continue;
    }
    // Messages go out whole; with Nagle's rule a small one sent while another is unanswered
    // would wait for the peer's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd.release();
  }
  return base::fail(last);
}

// The TLS client steps over the connected `fd` (which the result owns, or which is closed):
// the server's chain checked against `roots` (the system's when empty) and its name against
// the host dialled.
base::Result<std::unique_ptr<crypto::TlsStream>> tls_client(int fd, const Target& t, const std::string& roots,
                                                            const base::Context& limit) {
  crypto::TlsOptions o;
  o.server_name = t.host;
  o.verify_host_name = true;
  if (roots.empty()) {
    o.system_roots = true;
  } else {
    o.trusted_pems = {roots};
  }
  o.handshake_deadline = limit.deadline();
  // The handshake closes its descriptor when it fails, so the one the context's end shuts
  // down is a copy of it, which cannot be taken over by another socket meanwhile.
  base::UniqueFd watched(::dup(fd));
  if (!watched.valid()) {
    ::close(fd);
    return base::fail(std::string("dup: ") + std::strerror(errno));
  }
  const base::ScopedOnDone stop(limit, [s = watched.get()] { ::shutdown(s, SHUT_RDWR); });
  return crypto::TlsStream::client(fd, o);
}

bool valid_header_text(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The server's answer to the upgrade request, its head with each line's CRLF (`head`): status
// 101, the upgrade to websocket and the accept value that goes with `key`.
base::Result<void> check_answer(std::string_view head, const std::string& key, const std::string& where) {
  auto next_line = [&head] {
    const std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    return line;
  };
  const std::string_view status_line = next_line();
  int status = 0;
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return base::fail(where + ": not an HTTP answer: " + base::quote(status_line.substr(0, 64)));
  }
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return base::fail(where + ": not an HTTP answer: " + base::quote(status_line.substr(0, 64)));
    status = status * 10 + (c - '0');
  }
  if (status != 101) {
    return base::fail(base::Error::coded(std::string(kErrBadHandshake),
                                         where + ": bad handshake: status " + std::to_string(status)));
  }
  bool upgrade = false, connection = false;
  std::string accept;
  while (!head.empty()) {
    const std::string_view line = next_line();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail(where + ": bad header line in the upgrade answer");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = base::trim(line.substr(colon + 1));
    if (base::iequals(name, "Upgrade")) upgrade = upgrade || base::iequals(value, "websocket");
    if (base::iequals(name, "Connection")) connection = connection || base::list_has_token(value, "upgrade");
    if (base::iequals(name, "Sec-WebSocket-Accept")) accept = std::string(value);
  }
  if (!upgrade || !connection) return base::fail(where + ": the answer does not upgrade to websocket");
  if (accept != detail::accept_value(key)) return base::fail(where + ": wrong Sec-WebSocket-Accept");
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Connection>> dial(const base::Context& ctx, std::string_view url,
                                               const Headers& headers, const DialOptions& options) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  const Target& t = *parsed;
  const std::string where = "websocket: dial " + t.host_header;
  // A done caller gets its context's own error, whatever the step it stopped.
  auto stopped = [&]() -> std::optional<base::Error> {
    if (auto err = ctx.err()) return base::Error::wrap(*err, where);
    return std::nullopt;
  };
  if (auto err = stopped()) return base::fail(*err);
  for (const auto& [name, value] : headers) {
    if (name.empty() || !valid_header_text(name) || name.find(':') != std::string::npos || !valid_header_text(value)) {
      return base::fail(where + ": bad header " + base::quote(name));
    }
  }
  if (t.tls && !options.trusted_roots_pem.empty()) {
    bool any = false;
    std::string_view rest = options.trusted_roots_pem;
    while (auto block = crypto::pem_decode(rest, &rest)) any = any || block->type == "CERTIFICATE";
    if (!any) return base::fail("websocket: trusted roots: no certificate");
  }
  const base::Context limit = base::Context::with_timeout(ctx, options.handshake_timeout);
  // Why a step that the limit cut off failed: the caller's context, or the handshake's time.
  auto cut_off = [&](const base::Error& step) -> base::Error {
    if (auto err = stopped()) return *err;
    if (auto err = limit.err()) return base::Error::wrap(*err, where + ": handshake timed out");
    return base::Error(where + ": " + step.text());
  };

  auto lookup = resolve(t, limit);
  if (!lookup) return base::fail(cut_off(lookup.error()));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::fail(where + ": eventfd: " + std::strerror(errno));
  std::optional<base::ScopedOnDone> wake_on_end;
  wake_on_end.emplace(limit, [w = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(w, &one, sizeof one);
  });
  auto connected = connect_to((*lookup)->result, wake.get());
  wake_on_end.reset();
  if (!connected) return base::fail(cut_off(connected.error()));

  std::unique_ptr<detail::ByteStream> stream;
  if (t.tls) {
    auto tls = tls_client(*connected, t, options.trusted_roots_pem, limit);
    if (!tls) return base::fail(cut_off(base::Error("tls: " + tls.error().text())));
    stream = detail::tls_stream(std::move(*tls));
  } else {
    stream = detail::plain_stream(*connected);
  }

  std::uint8_t nonce[16];
  if (!crypto::random_bytes(nonce)) return base::fail(where + ": no random bytes for the key");
  const std::string key = base::base64_encode(std::span<const std::uint8_t>(nonce, sizeof nonce));
  std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host_header +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";

  std::string answer;
  std::size_t head_end = std::string::npos;
  {
    const base::ScopedOnDone stop(limit, [s = stream.get()] { s->shut_down(); });
    const std::string_view parts[] = {request};
    if (auto sent = stream->write(parts, true); !sent) return base::fail(cut_off(sent.error()));
    std::size_t scanned = 0;
    while (head_end == std::string::npos) {
      if (answer.size() >= kMaxAnswerHead) return base::fail(where + ": the upgrade answer's head is too long");
      const std::size_t old = answer.size();
      answer.resize(old + 4096);
      auto got = stream->read_some(reinterpret_cast<std::uint8_t*>(answer.data()) + old, 4096);
      answer.resize(old + (got ? *got : 0));
      if (!got) return base::fail(cut_off(got.error()));
      if (*got == 0) return base::fail(cut_off(base::Error("the server closed the connection during the upgrade")));
      head_end = answer.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
      scanned = answer.size();
    }
  }
  if (auto err = stopped()) return base::fail(*err);
  if (auto err = limit.err()) return base::fail(base::Error::wrap(*err, where + ": handshake timed out"));

  if (auto checked = check_answer(std::string_view(answer.data(), head_end + 2), key, where); !checked) {
    return std::unexpected(checked.error());
  }
  return std::make_unique<detail::FrameConnection>(std::move(stream), true, options.max_message_size,
                                                   std::string_view(answer).substr(head_end + 4));
}

}  // namespace ws
