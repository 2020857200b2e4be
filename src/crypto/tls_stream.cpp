// The TLS stream's handshake, its reads and writes through the library's records, and close.
// Once start_pumps() has run, the threads and the send queue are tls_pumps.cpp's, and the
// records this end seals and opens itself tls_own_records.cpp's; detail/tls_stream_state.h
// holds the state they share.
#include "crypto/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/fs.h"
#include "crypto/detail/tls_stream_state.h"
#include "crypto/keys.h"
#include "crypto/tls_records.h"
#include "crypto/openssl_util.h"
#include "crypto/x509.h"

namespace crypto {

namespace {

using detail::openssl_error;
using detail::pumped_read;
using detail::pumped_write;
using detail::seal_next;
using detail::wait_ready;
using detail::would_block;

// Every certificate of every PEM block in `text`, in order.
base::Result<std::vector<Certificate>> certificates_of(std::string_view text) {
  std::vector<Certificate> out;
  while (auto block = pem_decode(text, &text)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = Certificate::parse_der(block->bytes);
    if (!cert) return std::unexpected(cert.error());
    out.push_back(std::move(*cert));
  }
  return out;
}

base::Result<std::shared_ptr<TlsStream::Context>> make_context(const TlsOptions& o, bool is_server,
                                                              std::shared_ptr<TlsStream::Context> holder) {
  detail::clear_openssl_errors();
  holder->ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
  SSL_CTX* ctx = holder->ctx;
  if (ctx == nullptr) return base::fail(openssl_error("failed to make TLS context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The framing on top detects cut messages; a TCP end without a TLS close reads as the end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Several records per receive call once the handshake is over (see handshake()): on a busy
  // stream the system calls cost more than the cipher.
  SSL_CTX_set_default_read_buffer_len(ctx, 128 * 1024);
  // No session is ever resumed (each stream has a context of its own), so a server sends no
  // tickets: nothing then follows its handshake that the stream did not write itself.
  if (is_server) SSL_CTX_set_num_tickets(ctx, 0);

  if (is_server || !o.certificate_pem.empty() || !o.private_key_pem.empty()) {
    auto own = certificates_of(o.certificate_pem);
    if (!own) return base::fail(base::Error::wrap(own.error(), "invalid certificate"));
    if (own->empty()) return base::fail("invalid certificate: no CERTIFICATE block");
    if (SSL_CTX_use_certificate(ctx, (*own)[0].native()) != 1) {
      return base::fail(openssl_error("invalid certificate"));
    }
    for (std::size_t i = 1; i < own->size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, (*own)[i].native()) != 1) {
        return base::fail(openssl_error("invalid certificate chain"));
      }
    }
    auto key = private_key_from_pem(o.private_key_pem);
    if (!key) return base::fail(base::Error::wrap(key.error(), "invalid private key"));
    if (SSL_CTX_use_PrivateKey(ctx, key->native()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return base::fail(openssl_error("private key does not match the certificate"));
    }
  }

  if (o.system_roots && !is_server) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::fail(openssl_error("no system trust store"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return holder;
  }
  // A fresh store: the peer is trusted only through the certificates given here.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::fail(openssl_error("failed to make trust store"));
  SSL_CTX_set_cert_store(ctx, store);
  for (const auto& pem : o.trusted_pems) {
    auto certs = certificates_of(pem);
    if (!certs) return base::fail(base::Error::wrap(certs.error(), "invalid trusted certificate"));
    for (const auto& c : *certs) {
      if (X509_STORE_add_cert(store, c.native()) != 1) {
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          return base::fail(openssl_error("invalid trusted certificate"));
        }
        detail::clear_openssl_errors();
      }
    }
  }
  // A trusted certificate is an anchor even when it is not self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx, is_server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  return holder;
}

// A socket BIO of our own. Writes use MSG_NOSIGNAL, so a peer that has gone away gives an
// error instead of a SIGPIPE that would end the process. The records of one write are gathered
// and sent together once its last one is sealed: a send per 16 KiB record costs more system
// calls, segments and wake-ups of the peer than the cipher. What the socket does not take at
// once stays gathered, ahead of anything written later, until flush_gathered() gets it out; at
// kGatherLimit the next record waits for the socket.
constexpr std::size_t kGatherLimit = 512 * 1024;

TlsStream::Socket& bio_socket(BIO* b) { return *static_cast<TlsStream::Socket*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  TlsStream::Socket& s = bio_socket(b);
  s.carried += static_cast<std::uint64_t>(len);  // what a failed write did not take counts too
  if (s.pumps != nullptr) return pumped_write(*s.pumps, data, len);
  if (s.gathered_bytes() >= kGatherLimit) {
    if (!s.flush_gathered()) return -1;
    if (s.gathered_bytes() >= kGatherLimit) {
      BIO_set_retry_write(b);
      errno = EAGAIN;
      return -1;
    }
  }
  if (s.more_follows || s.gathered_bytes() > 0) {
    s.gather(data, static_cast<std::size_t>(len));
    if (!s.more_follows && !s.flush_gathered()) return -1;
    return len;
  }
  ssize_t n = ::send(s.fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && would_block(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

}  // namespace

void TlsStream::Socket::gather(const char* data, std::size_t len) {
  // Records are gathered only below kGatherLimit, and none is larger than this margin.
  constexpr std::size_t kCapacity = kGatherLimit + 64 * 1024;
  if (!gathered) gathered = std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity);
  if (size + len > kCapacity) {
    std::memmove(gathered.get(), gathered.get() + sent, size - sent);
    size -= sent;
    sent = 0;
  }
  std::memcpy(gathered.get() + size, data, len);
  size += len;
}

bool TlsStream::Socket::flush_gathered() {
  while (sent < size) {
    ssize_t n = ::send(fd, gathered.get() + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) return would_block(errno);
    sent += static_cast<std::size_t>(n);
  }
  size = sent = 0;
  return true;
}

namespace {

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  TlsStream::Socket& s = bio_socket(b);
  int n = s.pumps != nullptr ? pumped_read(*s.pumps, b, data, len)
                             : static_cast<int>(::recv(s.fd, data, static_cast<std::size_t>(len), 0));
  if (n > 0) s.carried += static_cast<std::uint64_t>(n);
  else if (n < 0 && s.pumps == nullptr && would_block(errno)) BIO_set_retry_read(b);
  return n;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd != BIO_CTRL_FLUSH) return 0;
  // The library flushes what it seals outside write(), such as the answer to a peer's key
  // update or an alert: with the pumps running, the sender takes it now, not with the next write.
  if (TlsStream::Pumps* p = bio_socket(b).pumps) p->queued.notify_one();
  return 1;
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tunnel socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

std::string address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(port);
    return text;
  }
  return "";
}

}  // namespace

namespace detail {

base::Result<std::size_t> seal_next(SSL* ssl, std::span<const std::uint8_t> rest, short& events) {
  detail::clear_openssl_errors();
  int r = SSL_write(ssl, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 30)));
  if (r > 0) return static_cast<std::size_t>(r);
  int err = SSL_get_error(ssl, r);
  int saved_errno = errno;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return 0;
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return base::fail(base::errno_error("write", saved_errno != 0 ? saved_errno : EPIPE));
  }
  return base::fail(openssl_error("write"));
}

base::Result<bool> wait_ready(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return base::fail(base::errno_error("poll", errno));
  }
}

}  // namespace detail

TlsStream::TlsStream(int fd, ssl_st* ssl, std::shared_ptr<Context> ctx, std::chrono::milliseconds write_stall_limit)
    : fd_(fd), ctx_(std::move(ctx)), write_stall_limit_(write_stall_limit), socket_{fd, nullptr, false, {}, 0, 0}, ssl_(ssl) {}

TlsStream::~TlsStream() {
  if (pumps_) {
    pumps_->end();
    ::shutdown(fd_, SHUT_RDWR);  // wakes both threads in their waits for the socket
    // A start that was refused leaves some of them unstarted.
    if (pumps_->receiver.joinable()) pumps_->receiver.join();
    if (pumps_->opening.joinable()) pumps_->opening.join();
    if (pumps_->sender.joinable()) pumps_->sender.join();
  }
  SSL_free(ssl_);
  ::close(fd_);
  forget_traffic_secrets();
}

base::Result<std::unique_ptr<TlsStream>> TlsStream::client(int socket_fd, const TlsOptions& options) {
  return handshake(socket_fd, options, false);
}

base::Result<std::unique_ptr<TlsStream>> TlsStream::server(int socket_fd, const TlsOptions& options) {
  return handshake(socket_fd, options, true);
}

base::Result<std::unique_ptr<TlsStream>> TlsStream::handshake(int fd, const TlsOptions& o, bool is_server) {
  auto fail_closing = [fd](base::Error e) {
    ::close(fd);
    return base::fail(std::move(e));
  };
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_closing(base::errno_error("fcntl", errno));
  // Writes go out whole (see bio_write), so Nagle's wait would only delay the end of each.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto ctx = make_context(o, is_server, std::make_shared<Context>());
  if (!ctx) return fail_closing(ctx.error());
  SSL* ssl = SSL_new((*ctx)->ctx);
  if (ssl == nullptr) return fail_closing(openssl_error("failed to make TLS session"));
  // From here the stream owns both the session and the descriptor.
  std::unique_ptr<TlsStream> stream(new TlsStream(fd, ssl, *ctx, o.write_stall_limit));
  // The handshake reads no record ahead, so that nothing after it sits in the library's buffer
  // when start_pumps() takes the records over; and it keeps the traffic secrets for that.
  SSL_set_app_data(ssl, stream.get());
  SSL_CTX_set_keylog_callback((*ctx)->ctx, &TlsStream::keep_traffic_secret);
  SSL_set_read_ahead(ssl, 0);
  BIO* bio = socket_method() == nullptr ? nullptr : BIO_new(socket_method());
  if (bio == nullptr) return base::fail(openssl_error("failed to make socket BIO"));
  BIO_set_data(bio, &stream->socket_);
  SSL_set_bio(ssl, bio, bio);
  if (!is_server && !o.server_name.empty()) {
    in6_addr a6;
    in_addr a4;
    bool is_ip = inet_pton(AF_INET, o.server_name.c_str(), &a4) == 1 ||
                 inet_pton(AF_INET6, o.server_name.c_str(), &a6) == 1;
    // Server names go in the handshake; addresses may not.
    if (!is_ip) SSL_set_tlsext_host_name(ssl, o.server_name.c_str());
    if (o.verify_host_name) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, o.server_name.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, o.server_name.c_str(), 0);
      if (ok != 1) return base::fail(openssl_error("invalid server name"));
    }
  }
  for (;;) {
    detail::clear_openssl_errors();
    int r = is_server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) {
      SSL_set_read_ahead(ssl, 1);
      stream->carried_by_handshake_ = stream->socket_.carried;
      return stream;
    }
    int err = SSL_get_error(ssl, r);
    int saved_errno = errno;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto ready = wait_ready(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, o.handshake_deadline);
      if (!ready) return base::fail(ready.error());
      if (!*ready) return base::fail("timeout exceeded");
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      detail::clear_openssl_errors();
      return base::fail(std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (saved_errno == 0) return base::fail("handshake: connection closed by peer");
      return base::fail(base::errno_error("handshake", saved_errno));
    }
    return base::fail(openssl_error("handshake"));
  }
}

base::Result<std::size_t> TlsStream::read(std::span<std::uint8_t> destination) { return read(destination, {}); }

base::Result<std::size_t> TlsStream::read(std::span<std::uint8_t> destination,
                                          const std::function<void()>& before_wait) {
  if (destination.empty()) return 0;
  int want = static_cast<int>(std::min<std::size_t>(destination.size(), 1 << 30));
  for (;;) {
    if (pumped_.load(std::memory_order_acquire) != nullptr && records_) return read_records(destination, before_wait);
    short events = 0;
    {
      std::lock_guard lock(ssl_mu_);
      if (closed_) return base::fail(base::closed_error());
      if (pumps_ && records_) continue;  // taken over meanwhile
      forget_traffic_secrets();  // the library carries records from here: no taking over
      detail::clear_openssl_errors();
      int r = SSL_read(ssl_, destination.data(), want);
      if (r > 0) return static_cast<std::size_t>(r);
      // The socket a stalled write shut down reads as its end: the stall is the reason.
      if (broken_) return base::fail(*broken_);
      int err = SSL_get_error(ssl_, r);
      int saved_errno = errno;
      switch (err) {
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_WANT_READ:
          events = POLLIN;
          break;
        case SSL_ERROR_WANT_WRITE:
          events = POLLOUT;
          break;
        case SSL_ERROR_SYSCALL:
          if (ERR_peek_error() == 0) {
            if (saved_errno == 0) return 0;
            return base::fail(base::errno_error("read", saved_errno));
          }
          return base::fail(openssl_error("read"));
        default:
          return base::fail(openssl_error("read"));
      }
    }
    // Waiting happens without the lock, so writers go on meanwhile; close() wakes the wait.
    if (before_wait) before_wait();
    if (Pumps* p = pumped_.load(std::memory_order_acquire)) {
      // The pumped BIO takes every record it is given (pumped_write()), so a read only ever
      // waits for bytes.
      std::unique_lock lock(p->mu);
      p->arrived.wait(lock, [&] { return p->in_size > 0 || p->in_end || p->in_errno != 0 || p->stop; });
      continue;
    }
    auto ready = wait_ready(fd_, events, std::nullopt);
    if (!ready) return base::fail(ready.error());
  }
}

base::Result<void> TlsStream::write(ByteView data) {
  std::lock_guard whole(write_mu_);
  return write_locked(data, std::nullopt);
}

base::Result<void> TlsStream::write(ByteView data, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock whole(write_mu_, deadline);
  if (!whole.owns_lock()) return base::fail("write: timeout exceeded");
  return write_locked(data, deadline);
}

base::Result<void> TlsStream::write_locked(ByteView data,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (pumped_.load(std::memory_order_acquire) != nullptr) return write_pumped(data, deadline);
  std::size_t done = 0;
  for (;;) {
    short events = POLLOUT;
    {
      std::lock_guard lock(ssl_mu_);
      if (closed_) return base::fail(base::closed_error());
      if (broken_) return base::fail(*broken_);
      if (done == data.size()) {
        // All is sealed; what the socket has not taken yet goes out before the write ends.
        if (!socket_.flush_gathered()) return base::fail(base::errno_error("write", errno));
        if (socket_.gathered_bytes() == 0) return {};
      } else {
        // Each call seals one record (partial writes are on): more follow while more than one
        // record's worth is left.
        socket_.more_follows = data.size() - done > kTlsMaxPlaintext;
        forget_traffic_secrets();
        auto sealed = seal_next(ssl_, data.subspan(done), events);
        if (!sealed) return std::unexpected(sealed.error());
        if (*sealed > 0) {
          done += *sealed;
          continue;
        }
      }
    }
    // Every wait is one without progress: the socket has taken nothing since the last one.
    auto limit = std::chrono::steady_clock::now() + write_stall_limit_;
    bool own_deadline = deadline && *deadline < limit;
    auto ready = wait_ready(fd_, events, own_deadline ? *deadline : limit);
    if (!ready) return base::fail(ready.error());
    if (!*ready) {
      std::lock_guard lock(ssl_mu_);
      return base::fail(break_stalled(own_deadline));
    }
  }
}

base::Error TlsStream::break_stalled(bool by_deadline) {
  // A record may be half out: the stream cannot go on.
  if (by_deadline) return break_with(base::Error("write: timeout exceeded"));
  return break_with(base::Error("write: the peer took nothing for " + base::format_duration(write_stall_limit_)));
}

base::Error TlsStream::break_with(base::Error why) {
  // The connection ends here, and the reader and later writers learn why.
  if (closed_) return base::closed_error();
  if (!broken_) {
    broken_ = std::move(why);
    ::shutdown(fd_, SHUT_RDWR);
  }
  return *broken_;
}

base::Result<void> TlsStream::close() {
  std::lock_guard lock(ssl_mu_);
  if (closed_) return base::fail(base::closed_error());
  closed_ = true;
  // The TLS close only between writes, never into a record half out; best effort, as the socket
  // is non-blocking and a full send buffer just drops it. A writer waiting for the socket is
  // left alone: the shut-down wakes it.
  if (!broken_ && records_) {
    queue_alert(1, 0);  // close_notify
  } else if (!broken_ && write_mu_.try_lock()) {
    socket_.more_follows = false;
    detail::clear_openssl_errors();
    SSL_shutdown(ssl_);
    detail::clear_openssl_errors();
    write_mu_.unlock();
  }
  send_now_and_shut_down();
  if (pumps_) pumps_->end();
  return {};
}

std::string TlsStream::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return address_text(ss);
}

std::string TlsStream::remote_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return address_text(ss);
}

}  // namespace crypto
