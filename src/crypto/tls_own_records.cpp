// This end's own TLS 1.3 records (see start_pumps()): the traffic secrets kept from the
// library's handshake and the taking over, the reads of what the opening thread has opened, the
// writes sealed in batches onto the send queue, and the alerts this end sends.
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/fs.h"
#include "crypto/detail/tls_stream_state.h"
#include "crypto/openssl_util.h"

namespace crypto {

void TlsStream::keep_traffic_secret(const SSL* ssl, const char* line) {
  // "<label> <client random> <secret>", both in hex, for each secret the handshake derives.
  std::string_view text(line);
  int which = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ") ? 0 : text.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? 1 : -1;
  auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  std::size_t space = text.rfind(' ');
  if (which < 0 || stream == nullptr || space == std::string_view::npos) return;
  std::string_view hex = text.substr(space + 1);
  Bytes secret;
  secret.reserve(hex.size() / 2);
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    secret.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  Bytes& kept = stream->traffic_secrets_[which];
  detail::wipe(kept);
  kept = std::move(secret);
}

void TlsStream::take_over_records() {
  auto& [client_secret, server_secret] = traffic_secrets_;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const auto suite = cipher == nullptr ? 0 : static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
  // Only where this end knows every record's number: TLS 1.3, nothing carried by the library
  // since the handshake (the secrets are forgotten at its first read or write, and no byte has
  // moved through the socket) and nothing left in its buffer.
  if (SSL_version(ssl_) == TLS1_3_VERSION && TlsRecordKeys::supports(suite) && !client_secret.empty() &&
      !server_secret.empty() && socket_.carried == carried_by_handshake_ && SSL_has_pending(ssl_) == 0) {
    const bool is_server = SSL_is_server(ssl_) == 1;
    auto out = TlsRecordKeys::make(suite, is_server ? server_secret : client_secret);
    auto in = TlsRecordKeys::make(suite, is_server ? client_secret : server_secret);
    if (out && in) {
      records_ = std::make_unique<Records>(std::move(*out), std::move(*in), !is_server);
      // The library's session keeps its own copies of the first keys: it serves no more.
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  forget_traffic_secrets();
}

void TlsStream::forget_traffic_secrets() {
  for (Bytes& secret : traffic_secrets_) detail::wipe(secret);
}

base::Result<std::size_t> TlsStream::read_records(std::span<std::uint8_t> destination,
                                                  const std::function<void()>& before_wait) {
  Pumps& p = *pumps_;
  Records& r = *records_;
  std::lock_guard reading(r.read_mu);
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (closed_) return base::fail(base::closed_error());
    }
    if (r.ended) return 0;
    std::optional<TlsOpener::Opened> next;
    bool end = false, stop = false;
    int err = 0;
    std::optional<base::Error> failed;
    {
      std::lock_guard lock(p.mu);
      if (!r.opened.empty()) next = r.opened.front();
      end = p.in_end;
      err = p.in_errno;
      stop = p.stop;
      failed = r.failed;
    }
    if (next) {
      if (next->end) {
        r.ended = true;
        return 0;
      }
      // Only this reader takes listed records, and the receiver writes only past them: the
      // content stays put without the lock.
      const std::size_t n = std::min(destination.size(), next->size - r.read_at);
      const std::size_t from = (next->at + r.read_at) % kReadAhead;
      const std::size_t first = std::min(n, kReadAhead - from);
      std::memcpy(destination.data(), p.in.get() + from, first);
      std::memcpy(destination.data() + first, p.in.get(), n - first);
      r.read_at += n;
      if (r.read_at == next->size) {
        r.read_at = 0;
        bool wake = false;
        {
          std::lock_guard lock(p.mu);
          r.opened.pop_front();
          wake = p.take_in(next->span);
        }
        if (wake) p.room_in.notify_one();
      }
      if (n > 0) return n;
      continue;  // a record with no content
    }
    if (failed) return base::fail(*failed);
    if (end || err != 0) {
      // The socket a stalled write shut down reads as its end: the stall is the reason.
      {
        std::lock_guard lock(ssl_mu_);
        if (broken_) return base::fail(*broken_);
      }
      // A TCP end without a TLS close reads as the end, as the protocols on top frame their data.
      if (err != 0) return base::fail(base::errno_error("read", err));
      return 0;
    }
    if (stop) return base::fail(base::closed_error());
    if (before_wait) before_wait();
    std::unique_lock lock(p.mu);
    p.arrived.wait(lock, [&] { return !r.opened.empty() || r.failed || p.in_end || p.in_errno != 0 || p.stop; });
  }
}

base::Result<void> TlsStream::write_records(ByteView data,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  Pumps& p = *pumps_;
  Records& r = *records_;
  std::size_t done = 0;
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (closed_) return base::fail(base::closed_error());
      if (broken_) return base::fail(*broken_);
    }
    bool room = false;
    {
      std::lock_guard queue(p.mu);
      if (p.send_error) return base::fail(*p.send_error);
      room = p.pending.size() < kSendQueue;
    }
    if (done == data.size()) break;
    if (!room) {
      if (auto waited = wait_for_queue_room(deadline, done > 0); !waited) return waited;
      continue;
    }
    // The same records as the library's: each write cut into kTlsMaxPlaintext pieces.
    std::size_t taken = 0;
    auto sealed = r.sealer.seal_batch(data.subspan(done), taken);
    if (!sealed) {
      // Some record numbers may be spent on records that never go out: none may serve again.
      std::lock_guard lock(ssl_mu_);
      return base::fail(break_with(base::Error::wrap(sealed.error(), "write")));
    }
    done += taken;
    {
      std::lock_guard queue(p.mu);
      if (p.send_error) return base::fail(*p.send_error);
      p.pending.insert(p.pending.end(), sealed->begin(), sealed->end());
    }
    p.queued.notify_one();
  }
  p.queued.notify_one();
  return {};
}

void TlsStream::end_for_peer(const base::Error& why, std::uint8_t alert) {
  // A peer that broke the rules gets the alert that says so, when no write is under way, and
  // the connection ends at once (RFC 8446, section 6.2): later writes fail with the reason.
  std::lock_guard lock(ssl_mu_);
  if (closed_ || broken_) return;
  broken_ = why;
  if (alert != 0) queue_alert(2, alert);  // fatal
  send_now_and_shut_down();
}

void TlsStream::queue_alert(std::uint8_t level, std::uint8_t description) {
  // Only between writes, never into a batch half sealed.
  if (!write_mu_.try_lock()) return;
  const std::uint8_t alert[] = {level, description};
  if (auto sealed = records_->sealer.seal_one(kTlsAlert, alert)) {
    std::lock_guard queue(pumps_->mu);
    pumps_->pending.insert(pumps_->pending.end(), sealed->begin(), sealed->end());
  }
  write_mu_.unlock();
}

}  // namespace crypto
