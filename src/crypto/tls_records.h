// TLS 1.3 record protection (RFC 8446, section 5) for one direction of an established
// connection: what a busy TLS stream does itself once the library's handshake is over, so that
// each record is sealed straight from the writer's bytes into the send queue and opened straight
// out of the receive buffer, where the library copies every record once more on each side.
//
// The keys come from the direction's traffic secret; update() moves to the next one, as a
// KeyUpdate message asks (section 7.2). Records are numbered from 0 under each key, and each
// record's nonce is the key's IV with that number mixed in.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"

struct evp_cipher_ctx_st;

namespace crypto {

// The record's content types (the one inside the protection, which is what counts).
inline constexpr std::uint8_t kTlsAlert = 21;
inline constexpr std::uint8_t kTlsHandshake = 22;
inline constexpr std::uint8_t kTlsApplicationData = 23;

// The alerts this end sends when the peer's records break the rules (RFC 8446, section 6.2).
inline constexpr std::uint8_t kTlsUnexpectedMessage = 10;
inline constexpr std::uint8_t kTlsBadRecordMac = 20;
inline constexpr std::uint8_t kTlsRecordOverflow = 22;
inline constexpr std::uint8_t kTlsIllegalParameter = 47;
inline constexpr std::uint8_t kTlsDecodeError = 50;

// The code of open()'s failure for a record whose content is longer than kTlsMaxPlaintext.
inline constexpr std::string_view kTlsErrRecordOverflow = "tls-record-overflow";

inline constexpr std::size_t kTlsRecordHeader = 5;
inline constexpr std::size_t kTlsMaxPlaintext = 16384;
// The largest protected body a peer may send: the plaintext, its content type, padding and tag.
inline constexpr std::size_t kTlsMaxCiphertext = kTlsMaxPlaintext + 256;
inline constexpr std::size_t kTlsTagSize = 16;
// The most a sealed record of kTlsMaxPlaintext bytes takes on the wire.
inline constexpr std::size_t kTlsMaxSealedRecord = kTlsRecordHeader + kTlsMaxPlaintext + 1 + kTlsTagSize;

// What a record held once opened: its content type and how many bytes of content it had.
struct TlsOpened {
  std::uint8_t type = 0;
  std::size_t size = 0;
};

class TlsRecordKeys {
 public:
  // For the TLS 1.3 suite with this IANA number (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384
  // or TLS_CHACHA20_POLY1305_SHA256); any other fails.
  static base::Result<TlsRecordKeys> make(std::uint16_t suite, ByteView traffic_secret);
  static bool supports(std::uint16_t suite);

  TlsRecordKeys(TlsRecordKeys&&) noexcept;
  TlsRecordKeys& operator=(TlsRecordKeys&&) noexcept;
  ~TlsRecordKeys();

  // Seals `content` (at most kTlsMaxPlaintext bytes) of the given type as the next record into
  // `out`, which has room for content.size() + kTlsRecordHeader + 1 + kTlsTagSize bytes; the
  // bytes written.
  base::Result<std::size_t> seal(std::uint8_t type, ByteView content, std::uint8_t* out);
  // Opens the next record in place, given its header and the body that header announces, in one
  // or two pieces (`first` then `second`, as a ring holds them): its content is then the first
  // TlsOpened::size bytes of the pieces. Fails when the record does not authenticate or carries
  // no content type, and with the code kTlsErrRecordOverflow when its content is longer than a
  // record's may be; on failure the pieces hold nothing to use. The header's version is not
  // looked at (it is authenticated as it came).
  base::Result<TlsOpened> open(std::span<const std::uint8_t, kTlsRecordHeader> header, std::span<std::uint8_t> first,
                               std::span<std::uint8_t> second = {});
  // Moves to the next traffic secret and its keys; the records are numbered from 0 again.
  base::Result<void> update();
  // Records sealed or opened under the current key.
  std::uint64_t records() const { return records_; }
  // Where the numbering stands: to start a key near its limit of records (the tests do).
  void set_records(std::uint64_t n) { records_ = n; }

 private:
  TlsRecordKeys() = default;
  base::Result<void> set_secret(ByteView secret);
  // The context set up with the key for this direction and the next record's nonce.
  base::Result<evp_cipher_ctx_st*> ready(int direction);
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::uint16_t suite_ = 0;
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  int direction_ = -1;  // 1 sealing, 0 opening, -1 before the first record (the key is set then)
  Bytes secret_;
  Bytes key_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t records_ = 0;
};

// Seals one end's records: its keys and the key updates it owes. For one thread at a time,
// except owe_key_update().
class TlsSealer {
 public:
  // Plaintext sealed per batch: small enough to stay in the cache between sealing and queueing.
  static constexpr std::size_t kBatchRecords = 32;
  static constexpr std::size_t kBatch = kBatchRecords * kTlsMaxPlaintext;
  // A key seals at most this many records (RFC 8446, section 5.5) before this end moves to the
  // next one with a key update of its own.
  static constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

  explicit TlsSealer(TlsRecordKeys keys);
  TlsSealer(const TlsSealer&) = delete;
  TlsSealer& operator=(const TlsSealer&) = delete;

  // Seals up to kBatch bytes from the start of `data` as application data, cut into records of
  // kTlsMaxPlaintext bytes (the last may be shorter), after the key update owed if any. The
  // sealed bytes, which stay valid until the next call; `taken` is set to the bytes sealed.
  base::Result<ByteView> seal_batch(ByteView data, std::size_t& taken);
  // Seals `content` as one record of `type` (a TLS close, say); valid until the next call.
  base::Result<ByteView> seal_one(std::uint8_t type, ByteView content);
  // The peer asked for a key update: one goes before the next record. From any thread.
  void owe_key_update() { update_owed_.store(true, std::memory_order_relaxed); }

 private:
  // Seals the key update at `to` and moves to the next key; the bytes.
  base::Result<std::size_t> seal_key_update(std::uint8_t* to);
  // Seals `content` as application data records of kTlsMaxPlaintext bytes (the last may be
  // shorter) one after another at `to`; the bytes written.
  base::Result<std::size_t> seal_records(ByteView content, std::uint8_t* to);

  TlsRecordKeys keys_;
  std::unique_ptr<std::uint8_t[]> sealed_;
  std::atomic<bool> update_owed_{false};
};

// Opens the records of one end's peer in place, where they were received.
class TlsOpener {
 public:
  // A record opened: where its content starts, how long it is, and how many bytes it took from
  // its header on.
  struct Opened {
    std::size_t at;
    std::size_t size;
    std::size_t span;
    bool end = false;  // the peer's TLS close: nothing comes after it
  };
  // Why the peer's records can be read no further, and the alert that tells it so (0 when the
  // peer ended the connection with an alert of its own).
  struct Failure {
    base::Error error;
    std::uint8_t alert;
  };
  // The longest post-handshake message taken: the largest session ticket there can be.
  static constexpr std::size_t kMaxHandshakeMessage = 132 * 1024;

  // A key update the peer asks for is owed by `answers`. Only a client takes session tickets.
  TlsOpener(TlsRecordKeys keys, TlsSealer& answers, bool is_client)
      : keys_(std::move(keys)), answers_(answers), is_client_(is_client) {}

  // Opens the whole records among the `unopened` bytes at `at` in `ring` (a ring buffer: what
  // passes its end goes on at its start), lists them in `listed` and moves `at` and `unopened`
  // past them. Session tickets are passed over and key updates followed. A failure ends the
  // stream: a record that does not authenticate or should not be there, or an alert other
  // than the TLS close.
  std::optional<Failure> open_received(std::span<std::uint8_t> ring, std::size_t& at, std::size_t& unopened,
                                       std::vector<Opened>& listed);

 private:
  std::optional<Failure> take_handshake(ByteView content);

  TlsRecordKeys keys_;
  TlsSealer& answers_;
  const bool is_client_;
  Bytes handshake_;  // post-handshake messages, until whole
};

}  // namespace crypto
