/*
 * Seals and opens TLS 1.3 records with keys derived from a traffic secret by HKDF. TlsRecordKeys
 * makes each nonce from its own count of records, so records have to be opened in the order they
 * were sealed. TlsSealer cuts plaintext into records in a buffer of its own and changes key near
 * the record limit. TlsOpener walks a ring buffer, decrypts whole records in place and acts on the
 * handshake messages and alerts among them. The two share one atomic flag: the opener notes a key
 * update the peer asks for, and the sealer puts it before its next batch.
 */
#include "crypto/tls_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/openssl_util.h"

namespace crypto {
namespace {

using detail::wipe;

// The cipher and digest are the names OpenSSL fetches by; the sizes are in bytes. hash_size is
// also the length a traffic secret of the suite must have.
struct Suite {
  std::uint16_t id;
  const char* cipher;
  const char* digest;
  std::size_t key_size;
  std::size_t hash_size;
};

constexpr Suite kSuites[] = {
    {0x1301, "AES-128-GCM", "SHA256", 16, 32},
    {0x1302, "AES-256-GCM", "SHA384", 32, 48},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32},
};

const Suite* find_suite(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The suite's index in kSuites picks the cipher, so `s` must be an element of that table, as
// find_suite() returns it, and not a copy. The fetches run once, on the first call; one that
// failed stays null, which ready() checks for.
const EVP_CIPHER* cipher_of(const Suite& s) {
  static const EVP_CIPHER* const ciphers[] = {
      EVP_CIPHER_fetch(nullptr, kSuites[0].cipher, nullptr),
      EVP_CIPHER_fetch(nullptr, kSuites[1].cipher, nullptr),
      EVP_CIPHER_fetch(nullptr, kSuites[2].cipher, nullptr),
  };
  return ciphers[&s - kSuites];
}

// HKDF-Expand-Label(secret, label, "", length) of section 7.1.
base::Result<Bytes> expand_label(const Suite& s, ByteView secret, std::string_view label, std::size_t length) {
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (hkdf == nullptr) return base::fail(detail::openssl_error("HKDF unavailable"));
  const std::string full = "tls13 " + std::string(label);
  // The info is the output length in two bytes, the label's length in one, the label, then a
  // zero-length context. For a 16-byte key, "tls13 key" is 9 characters, so it is 00 10 09, those
  // characters and 00: 13 bytes.
  Bytes info(3);
  base::store_be16(info.data(), static_cast<std::uint16_t>(length));
  info[2] = static_cast<std::uint8_t>(full.size());
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // no context

  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(hkdf), EVP_KDF_CTX_free);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The parameters point at `mode`, `info` and the secret without copying them, so these must stay
  // unchanged until the derivation below is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(s.digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (!kctx || EVP_KDF_derive(kctx.get(), out.data(), out.size(), params) != 1) {
    return base::fail(detail::openssl_error("TLS key derivation failed"));
  }
  return out;
}

}  // namespace

void TlsRecordKeys::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

bool TlsRecordKeys::supports(std::uint16_t suite) { return find_suite(suite) != nullptr; }

base::Result<TlsRecordKeys> TlsRecordKeys::make(std::uint16_t suite, ByteView traffic_secret) {
  const Suite* s = find_suite(suite);
  if (s == nullptr) return base::fail("unsupported TLS 1.3 cipher suite " + std::to_string(suite));
  // HKDF would take a secret of another length and give keys that the peer does not have, so a
  // mismatch with the suite's hash is refused here.
  if (traffic_secret.size() != s->hash_size) return base::fail("invalid TLS traffic secret");
  TlsRecordKeys keys;
  keys.suite_ = suite;
  keys.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!keys.ctx_) return base::fail(detail::openssl_error("failed to make cipher context"));
  if (auto ok = keys.set_secret(traffic_secret); !ok) return base::fail(ok.error());
  return keys;
}

TlsRecordKeys::TlsRecordKeys(TlsRecordKeys&&) noexcept = default;
// The old secret and key are wiped first, because the vector moves below would free their memory
// with the contents still in it.
TlsRecordKeys& TlsRecordKeys::operator=(TlsRecordKeys&& other) noexcept {
  if (this != &other) {
    wipe(secret_);
    wipe(key_);
    suite_ = other.suite_;
    ctx_ = std::move(other.ctx_);
    direction_ = other.direction_;
    secret_ = std::move(other.secret_);
    key_ = std::move(other.key_);
    iv_ = other.iv_;
    records_ = other.records_;
  }
  return *this;
}

// A moved-from object still has its IV, as an array is copied by a move, so this clears it there
// too.
TlsRecordKeys::~TlsRecordKeys() {
  wipe(secret_);
  wipe(key_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// Both derivations come before any member changes: if one fails, the old secret, key and count are
// still whole. The new secret is copied before secret_ is wiped, so `secret` may even be a view of
// secret_.
base::Result<void> TlsRecordKeys::set_secret(ByteView secret) {
  const Suite& s = *find_suite(suite_);
  auto key = expand_label(s, secret, "key", s.key_size);
  if (!key) return base::fail(key.error());
  auto iv = expand_label(s, secret, "iv", iv_.size());
  if (!iv) return base::fail(iv.error());
  Bytes kept(secret.begin(), secret.end());
  wipe(secret_);
  wipe(key_);
  secret_ = std::move(kept);
  key_ = std::move(*key);
  std::memcpy(iv_.data(), iv->data(), iv_.size());
  wipe(*iv);
  records_ = 0;
  direction_ = -1;  // the context takes the new key with the next record
  return {};
}

// The next secret is derived from the current one alone, so both ends get the same keys as long as
// they update at the same record. The temporary copy is wiped whether or not set_secret()
// succeeded.
base::Result<void> TlsRecordKeys::update() {
  const Suite& s = *find_suite(suite_);
  auto next = expand_label(s, secret_, "traffic upd", s.hash_size);
  if (!next) return base::fail(next.error());
  auto ok = set_secret(*next);
  wipe(*next);
  return ok;
}

// The cipher and key are set up only when the direction differs from the last call's or
// set_secret() has reset it; otherwise just the nonce changes, which is much cheaper per record.
// The count is not advanced here: seal() and open() do that once the record has gone through.
base::Result<EVP_CIPHER_CTX*> TlsRecordKeys::ready(int direction) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  if (direction_ != direction) {
    const EVP_CIPHER* cipher = cipher_of(*find_suite(suite_));
    if (cipher == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, key_.data(), nullptr, direction) != 1) {
      return base::fail(detail::openssl_error("cipher setup failed"));
    }
    direction_ = direction;
  }
  // The record number, big-endian, mixed into the last eight bytes of the IV.
  std::array<std::uint8_t, 12> nonce = iv_;
  // With records_ at 0x0102, nonce[11] is mixed with 0x02 and nonce[10] with 0x01; the first four
  // bytes stay the IV's. A nonce used twice under one key would break these ciphers, hence the
  // count restarts only together with a new key.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(records_ >> (8 * i));
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), direction) != 1) {
    return base::fail(detail::openssl_error("cipher setup failed"));
  }
  return ctx;
}

base::Result<std::size_t> TlsRecordKeys::seal(std::uint8_t type, ByteView content, std::uint8_t* out) {
  if (content.size() > kTlsMaxPlaintext) return base::fail("TLS record too long");
  auto ctx = ready(1);
  if (!ctx) return base::fail(ctx.error());
  // For 100 bytes of content the body is 100 + 1 + 16 = 117, so the header is 17 03 03 00 75 and
  // the record takes 122 bytes.
  const std::size_t body = content.size() + 1 + kTlsTagSize;
  // The outer type and version are fixed once the handshake is over (section 5.2).
  out[0] = kTlsApplicationData;
  out[1] = 0x03;
  out[2] = 0x03;
  base::store_be16(out + 3, static_cast<std::uint16_t>(body));
  std::uint8_t* sealed = out + kTlsRecordHeader;
  int len = 0;
  // The order is fixed by the record's format: the header goes in without output, as data that is
  // authenticated but not encrypted, then the content, then its type as the last encrypted byte,
  // and the tag can be read only after the final call. Empty content is skipped, since its pointer
  // may be null.
  if (EVP_CipherUpdate(*ctx, nullptr, &len, out, kTlsRecordHeader) != 1 ||
      (!content.empty() &&
       EVP_CipherUpdate(*ctx, sealed, &len, content.data(), static_cast<int>(content.size())) != 1) ||
      EVP_CipherUpdate(*ctx, sealed + content.size(), &len, &type, 1) != 1 ||
      EVP_CipherFinal_ex(*ctx, sealed + content.size() + 1, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_AEAD_GET_TAG, kTlsTagSize, sealed + content.size() + 1) != 1) {
    return base::fail(detail::openssl_error("TLS record sealing failed"));
  }
  ++records_;
  return kTlsRecordHeader + body;
}

base::Result<TlsOpened> TlsRecordKeys::open(std::span<const std::uint8_t, kTlsRecordHeader> header,
                                            std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
  const std::size_t body = first.size() + second.size();
  // The smallest body is 17 bytes: a content type and the tag, with no content.
  if (body < 1 + kTlsTagSize || body > kTlsMaxCiphertext) return base::fail("bad TLS record");
  const std::size_t inner = body - kTlsTagSize;
  auto at = [&](std::size_t i) -> std::uint8_t& { return i < first.size() ? first[i] : second[i - first.size()]; };
  std::array<std::uint8_t, kTlsTagSize> tag;
  // The tag is copied out because it may lie across both pieces. With a body of 100 bytes and 90
  // of them in `first`, the encrypted part is 84 bytes, and the tag has 6 bytes in `first` and 10
  // in `second`.
  for (std::size_t i = 0; i < kTlsTagSize; ++i) tag[i] = at(inner + i);
  auto ctx = ready(0);
  if (!ctx) return base::fail(ctx.error());
  const std::size_t in_first = std::min(inner, first.size());
  int len = 0;
  // Decryption writes over the ciphertext before the tag is checked in the final call, so until
  // that succeeds the bytes in the pieces must not be used.
  if (EVP_CipherUpdate(*ctx, nullptr, &len, header.data(), kTlsRecordHeader) != 1 ||
      EVP_CipherUpdate(*ctx, first.data(), &len, first.data(), static_cast<int>(in_first)) != 1 ||
      (inner > in_first &&
       EVP_CipherUpdate(*ctx, second.data(), &len, second.data(), static_cast<int>(inner - in_first)) != 1) ||
      EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_AEAD_SET_TAG, kTlsTagSize, tag.data()) != 1 ||
      EVP_CipherFinal_ex(*ctx, tag.data(), &len) != 1) {
    // The failure is reported in this function's own words; errors left in OpenSSL's queue could
    // be taken for those of a later call on the same thread.
    detail::clear_openssl_errors();
    return base::fail("bad TLS record: it does not authenticate");
  }
  ++records_;
  // The content type is the last byte that is not padding.
  std::size_t end = inner;
  while (end > 0 && at(end - 1) == 0) --end;
  // Content of 2 bytes, its type and 3 zeros of padding make `inner` 6; the scan stops at `end` 3,
  // so the type is at index 2 and the size is 2. The scan cannot eat into content that ends in
  // zeros, as the nonzero type stops it.
  if (end == 0) return base::fail("bad TLS record: no content type");
  // The limit on the body leaves room for padding, so up to 16624 decrypted bytes can get this far
  // and the content needs a check of its own.
  if (end - 1 > kTlsMaxPlaintext) {
    return base::fail_code(std::string(kTlsErrRecordOverflow), "bad TLS record: too long");
  }
  return TlsOpened{at(end - 1), end - 1};
}

TlsSealer::TlsSealer(TlsRecordKeys keys)
    : keys_(std::move(keys)),
      // Room for a key update and a batch of whole records.
      sealed_(std::make_unique_for_overwrite<std::uint8_t[]>((kBatchRecords + 1) * kTlsMaxSealedRecord)) {}

// The record is written at the start of the buffer that seal_batch() uses too, so it replaces a
// batch still held there.
base::Result<ByteView> TlsSealer::seal_one(std::uint8_t type, ByteView content) {
  auto n = keys_.seal(type, content, sealed_.get());
  if (!n) return base::fail(n.error());
  return ByteView(sealed_.get(), *n);
}

base::Result<ByteView> TlsSealer::seal_batch(ByteView data, std::size_t& taken) {
  std::uint8_t* to = sealed_.get();
  std::size_t filled = 0;
  // The flag is cleared as it is read, so several requests before a batch get one update, and a
  // request that comes later is kept for the next batch. By count, the update comes from record
  // 16777184 on. At 16777183 a full batch still fits and leaves 16777215, so the update is the
  // last of the 2^24 records.
  if (update_owed_.exchange(false, std::memory_order_relaxed) || keys_.records() + kBatchRecords >= kRecordsPerKey) {
    auto n = seal_key_update(to);
    if (!n) return base::fail(n.error());
    filled += *n;
  }
  const ByteView batch = data.first(std::min(kBatch, data.size()));
  auto sealed = seal_records(batch, to + filled);
  if (!sealed) return base::fail(sealed.error());
  filled += *sealed;
  taken = batch.size();
  return ByteView(to, filled);
}

base::Result<std::size_t> TlsSealer::seal_records(ByteView content, std::uint8_t* to) {
  std::size_t written = 0;
  // 40000 bytes become records of 16384, 16384 and 7232 bytes, 40066 bytes sealed. Empty content
  // writes nothing. The caller sees to the room at `to`.
  for (std::size_t i = 0; i < content.size(); i += kTlsMaxPlaintext) {
    auto n = keys_.seal(kTlsApplicationData, content.subspan(i, std::min(kTlsMaxPlaintext, content.size() - i)),
                        to + written);
    if (!n) return n;
    written += *n;
  }
  return written;
}

base::Result<std::size_t> TlsSealer::seal_key_update(std::uint8_t* to) {
  // KeyUpdate, update_not_requested (RFC 8446, section 4.6.3), under the old key.
  const std::uint8_t message[] = {24, 0, 0, 1, 0};
  // The update is sealed before the keys move on, since the peer changes its key only after
  // reading it. It takes 27 bytes. If the new key cannot be derived, the call fails and the record
  // is not handed out.
  auto n = keys_.seal(kTlsHandshake, message, to);
  if (!n) return n;
  if (auto next = keys_.update(); !next) return base::fail(next.error());
  return n;
}

// Messages may be split over records or share one, so the bytes are gathered first and each whole
// message is then taken off. `at` passes over those handled; the buffer itself is not changed
// inside the loop, which keeps `m` valid.
std::optional<TlsOpener::Failure> TlsOpener::take_handshake(ByteView content) {
  handshake_.insert(handshake_.end(), content.begin(), content.end());
  std::size_t at = 0;
  while (handshake_.size() - at >= 4) {
    const std::uint8_t* m = handshake_.data() + at;
    const std::size_t len = std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3];
    // Checked before waiting for the rest: the 24-bit length could otherwise have this buffer grow
    // to 16 MB for one message.
    if (len > kMaxHandshakeMessage) {
      return Failure{base::Error("read: TLS handshake message too long"), kTlsDecodeError};
    }
    if (handshake_.size() - at - 4 < len) break;
    if (m[0] == 24) {  // key_update
      if (len != 1) return Failure{base::Error("read: bad TLS key update"), kTlsDecodeError};
      // update_not_requested or update_requested (section 4.6.3).
      if (m[4] > 1) {
        return Failure{base::Error("read: bad TLS key update request " + std::to_string(m[4])), kTlsIllegalParameter};
      }
      // It changes the key of the records after it, so it ends its record (section 5.1).
      if (at + 5 != handshake_.size()) {
        return Failure{base::Error("read: TLS key update not at the end of its record"), kTlsUnexpectedMessage};
      }
      // The key changes at once, so the next record open_received() opens is number 0 under the
      // new key. Only the peer's direction moves here; this end's own keys belong to the sealer,
      // which is told through its flag.
      if (auto next = keys_.update(); !next) return Failure{base::Error::wrap(next.error(), "read"), 0};
      if (m[4] == 1) answers_.owe_key_update();
    } else if (m[0] != 4 || !is_client_) {  // a client passes session tickets over: it resumes none
      return Failure{base::Error("read: unexpected TLS handshake message " + std::to_string(m[0])),
                     kTlsUnexpectedMessage};
    }
    at += 4 + len;
  }
  // An unfinished message moves to the front. While it is there, open_received() refuses records
  // of other types.
  handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(at));
  return std::nullopt;
}

// `at` and `unopened` move only past records that were handled in full, so an incomplete one is
// looked at again from its header on the next call. On a failure the records before it are already
// in `listed`. The ring must hold the largest record, header included, or that record could never
// be complete.
std::optional<TlsOpener::Failure> TlsOpener::open_received(std::span<std::uint8_t> ring, std::size_t& at,
                                                           std::size_t& unopened, std::vector<Opened>& listed) {
  auto byte = [&ring](std::size_t i) { return ring[i % ring.size()]; };
  while (unopened >= kTlsRecordHeader) {
    std::array<std::uint8_t, kTlsRecordHeader> header;
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = byte(at + i);
    const std::size_t body = base::load_be16(&header[3]);
    // After the handshake every record is sealed application data on the outside. Its version
    // is ignored (section 5.1): it takes part only as the authenticated header.
    if (header[0] != kTlsApplicationData) {
      return Failure{base::Error("read: bad TLS record"), kTlsUnexpectedMessage};
    }
    if (body > kTlsMaxCiphertext) return Failure{base::Error("read: bad TLS record"), kTlsRecordOverflow};
    if (unopened < kTlsRecordHeader + body) break;
    // The header itself may cross the ring's end, so the body's start is wrapped on its own. In a
    // ring of 100 bytes with `at` 90 and a body of 40, it starts at 95: 5 bytes lie at the end and
    // 35 at the front.
    const std::size_t start = (at + kTlsRecordHeader) % ring.size();
    const std::size_t first = std::min(body, ring.size() - start);
    auto record = keys_.open(header, ring.subspan(start, first), ring.first(body - first));
    if (!record) {
      const bool overflow = record.error().code() == kTlsErrRecordOverflow;
      return Failure{base::Error::wrap(record.error(), "read"), overflow ? kTlsRecordOverflow : kTlsBadRecordMac};
    }
    // The size stays 0 for handshake messages and alerts. They are listed all the same, because
    // their span is ring space that has to be given back, as are the header, type, padding and tag
    // of application data.
    Opened o{start, 0, kTlsRecordHeader + body};
    // Nothing may come between the pieces of a handshake message (section 5.1).
    if (record->type != kTlsHandshake && !handshake_.empty()) {
      return Failure{base::Error("read: TLS record inside a handshake message"), kTlsUnexpectedMessage};
    }
    switch (record->type) {
      case kTlsApplicationData:
        o.size = record->size;
        break;
      case kTlsHandshake: {
        if (record->size == 0) return Failure{base::Error("read: empty TLS handshake record"), kTlsUnexpectedMessage};
        // A handshake message is short: one that crosses the ring's end is put together.
        Bytes joined(record->size);
        for (std::size_t i = 0; i < joined.size(); ++i) joined[i] = byte(start + i);
        if (auto failed = take_handshake(joined)) return failed;
        break;
      }
      case kTlsAlert: {
        if (record->size != 2) return Failure{base::Error("read: bad TLS alert"), kTlsDecodeError};
        // The first byte, the alert's level, is not looked at: the description alone decides.
        const std::uint8_t description = byte(start + 1);
        constexpr std::uint8_t kCloseNotify = 0, kUserCanceled = 90;
        if (description == kCloseNotify) {
          o.end = true;
        } else if (description != kUserCanceled) {  // a close ought to follow that one
          const std::string why = "read: the peer ended the connection with TLS alert " + std::to_string(description);
          return Failure{base::Error(why), 0};
        }
        break;
      }
      default:
        return Failure{base::Error("read: unexpected TLS record"), kTlsUnexpectedMessage};
    }
    listed.push_back(o);
    at = (at + o.span) % ring.size();
    unopened -= o.span;
    // Bytes received after the peer's close stay unopened.
    if (o.end) break;
  }
  return std::nullopt;
}

}  // namespace crypto
