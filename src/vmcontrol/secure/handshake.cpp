/*
 * Runs the server's half of the secure channel's handshake over a WebSocket, then seals and opens
 * the frames that follow. new_secure_conn_server() arms a Watchdog on the shared deadlines thread,
 * lets handshake_server() read the client's hello, answer it, check its signature and derive the
 * keys, and then stops the Watchdog to learn whether time ran out. The keys and starting nonces
 * become two CipherHalf values, one to seal and one to open, handed to SecureConn::create(). A
 * CipherHalf moves its counter with every frame, so frames must be opened in the order in which
 * the peer sealed them.
 */
#include "vmcontrol/secure/handshake.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/time.h"
#include "crypto/aes_gcm.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/secure/detail/deadlines.h"
#include "vmcontrol/secure/nonce.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"

namespace vmcontrol {

namespace {

using secure_conn_detail::Deadlines;

// Sent in the server's answer and demanded of the client: any other number is refused, a higher
// one as well as a lower one.
constexpr std::uint8_t kVersion = 0;

base::Error wrap(std::string context, const base::Error& cause) {
  return wrapf(std::move(context) + ": " + cause.text(), cause);
}

// Closes the socket when the handshake is not over in time.
class Watchdog {
 public:
  // The action holds its own reference to the socket, so the socket lives until the action has run
  // or been cancelled.
  Watchdog(std::shared_ptr<WebSocketConn> conn, std::chrono::milliseconds limit)
      : at_(Deadlines::Clock::now() + limit),
        id_(Deadlines::get().add(at_, [conn = std::move(conn)] { conn->close(); })) {}
  ~Watchdog() { stop(); }

  // True when it fired.
  bool stop() {
    // Deadlines::cancel() also gives true for an id it no longer knows, so a second call after a
    // successful cancel would report a timeout that never came. The first outcome is kept, and the
    // destructor may call stop() again.
    if (!stopped_) {
      stopped_ = true;
      // If the action is running now, this waits until its close() has returned.
      fired_ = Deadlines::get().cancel(at_, id_);
    }
    return fired_;
  }

 private:
  // Declared before id_ because members are initialised in this order and id_ is made from at_.
  // cancel() needs exactly this time again, as it is part of the map's key.
  const Deadlines::Clock::time_point at_;
  const std::uint64_t id_;
  bool stopped_ = false;
  bool fired_ = false;
};

// Whole seconds are written as such: 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

base::Result<std::shared_ptr<SecureConn>> handshake_server(const std::shared_ptr<WebSocketConn>& conn,
                                                           std::uint64_t id, const ServerOpts& opts) {
  // 1-4
  const base::Time started = base::Time::now();
  // A new key pair for each handshake; with the random salt below it gives each connection its own
  // AES keys.
  auto ephemeral = generate_key();
  if (!ephemeral) return base::fail(ephemeral.error());
  auto signed_key = encode_and_sign_pubkey(opts.signing_key, ephemeral->public_key);
  if (!signed_key) return base::fail(signed_key.error());
  // The sending counter may start at zero each time because the key it counts under is new for
  // each connection.
  const base::Bytes server_nonce(kNonceSize, 0);

  // 5-7
  conn->set_read_limit(opts.handshake_read_limit);
  auto first = conn->read_message();
  // Set before the result is looked at, so the small limit of the hello is lifted whether or not
  // the read succeeded.
  conn->set_read_limit(kFrameReadLimit);
  if (!first) return base::fail(first.error());
  if (first->type != kBinaryMessage) return base::fail("expected binary peer handshake, got text message");
  ClientHandshake hello;
  if (auto decoded = msgpack_handle().decode(first->data, hello); !decoded) return base::fail(decoded.error());
  if (hello.authentication.version != kVersion) {
    conn->close();
    return base::fail("mismatched client/server versions (client: " + std::to_string(hello.authentication.version) +
                      ", server: " + std::to_string(kVersion) + ")");
  }

  // 8-9: the answer goes out before the user is known.
  auto salt = random_bytes(16);
  if (!salt) return base::fail(salt.error());
  ServerHandshake answer;
  answer.authentication = Handshake{kVersion, signed_key->der, signed_key->signature, 0, server_nonce};
  // The client must derive with this same count, so it has to be the value given to
  // derive_encryption_keys() below.
  answer.iterations = opts.pbkdf2_iterations;
  answer.salt = *salt;
  auto encoded = msgpack_handle().encode(answer);
  if (!encoded) return base::fail(encoded.error());
  if (auto written = conn->write_message(kBinaryMessage, *encoded); !written) return base::fail(written.error());

  // 10
  if (!opts.owner) return base::fail("getSecureConn: no owner");
  std::shared_ptr<UserInfo> user;
  if (hello.user == opts.owner->id) {
    user = std::make_shared<UserInfo>(*opts.owner);
  } else {
    if (!opts.store) return base::fail("getSecureConn: error getting users");
    auto users = opts.store->get_users();
    if (!users) return base::fail("getSecureConn: error getting users");
    for (const auto& u : *users) {
      // A stored user without an id is passed over, so a hello with an empty user name cannot
      // match one.
      if (!u.id.empty() && u.id == hello.user) {
        user = std::make_shared<UserInfo>(u);
        break;
      }
    }
    if (!user) return base::fail("unregistered user [" + hello.user + "]");
  }

  // 11-12
  auto peer_key = verify_and_extract_peer_key(user->public_key_der, hello.authentication);
  if (!peer_key) return base::fail(peer_key.error());
  if (opts.admit) {
    if (auto admitted = opts.admit(*user); !admitted) return base::fail(admitted.error());
  }
  // The costly PBKDF2 run comes after the signature check and opts.admit, so a peer refused by
  // either does not cause it.
  auto keys = derive_encryption_keys(ephemeral->private_key, *peer_key, *salt, opts.pbkdf2_iterations);
  if (!keys) return base::fail(keys.error());

  // 13-14
  auto client = new_platform_client(opts.host);
  if (!client) return base::fail(wrap("failed to create new varnic client", client.error()));
  auto session_id = random_uuid();
  if (!session_id) return base::fail(wrap("failed to generate session ID", session_id.error()));

  // 15: the owner may act for another user, but never with more than the owner holds.
  if (hello.proxy_user) {
    // Compares the name whose signature was checked above, not anything in the proxied record.
    if (hello.user != opts.owner->id) return base::fail("peer is not owner and cannot act on behalf of other users");
    auto proxied = std::make_shared<UserInfo>(*hello.proxy_user);
    // Only what both records grant remains: permission bits 6 and 3 leave 2. The role is likewise
    // the lower of the two, so 3 under an owner's 2 becomes 2.
    proxied->permissions = proxied->permissions & opts.owner->permissions;
    proxied->role = std::min(proxied->role, opts.owner->role);
    user = std::move(proxied);
  }

  // 16
  if (hello.authentication.nonce.size() != kNonceSize) {
    return base::fail("invalid client nonce length " + std::to_string(hello.authentication.nonce.size()) +
                      ": must be 12 bytes");
  }
  auto session = std::make_shared<Session>();
  session->id = *session_id;
  session->connected = started;
  session->last_action = started;
  session->user = std::move(user);
  SecureConn::Handover handover;
  // The server seals with server_key from its own nonce and opens with client_key from the
  // client's nonce. Swapping the halves would make every frame fail to open at either end.
  handover.sealer = CipherHalf{keys->server_key, server_nonce};
  handover.opener = CipherHalf{keys->client_key, hello.authentication.nonce};
  handover.id = id;
  handover.handlers = opts.handlers;
  handover.session = std::move(session);
  handover.conn = conn;
  handover.client = std::move(*client);
  handover.whitelist = opts.request_whitelist;
  handover.blacklist = opts.request_blacklist;
  handover.idle_deadline = opts.idle_deadline;
  return SecureConn::create(std::move(handover));
}

}  // namespace

std::string to_string(MessageTag tag) {
  // The enum names no enumerators and holds any byte, so the default is reachable: tag 7 gives
  // "messageTag(7)".
  switch (static_cast<unsigned>(tag)) {
    case 0: return "requestTag";
    case 1: return "replyTag";
    case 2: return "streamTag";
    default: return "messageTag(" + std::to_string(static_cast<unsigned>(tag)) + ")";
  }
}

namespace {

base::Error exhausted_error(const CipherHalf& half) {
  return base::Error("exhausted nonce of " + std::to_string(half.nonce.size()) + " bytes");
}

// Moves the counter on; one that cannot move marks the half exhausted for good.
base::Result<void> advance(CipherHalf& half) {
  if (auto moved = increment_nonce(half.nonce); !moved) {
    half.exhausted = true;
    return moved;
  }
  return {};
}

}  // namespace

base::Result<SealedMessage> CipherHalf::seal(crypto::ByteView plaintext) {
  if (exhausted) return base::fail(exhausted_error(*this));
  auto sealed = encrypt_aes_gcm(key, nonce, plaintext);
  if (!sealed) return base::fail(sealed.error());
  // The cipher text already made is dropped when the counter cannot move, so the last counter
  // value never yields a frame.
  if (auto moved = advance(*this); !moved) return base::fail(moved.error());
  return SealedMessage{std::move(sealed->ciphertext), std::move(sealed->tag)};
}

base::Result<base::Bytes> CipherHalf::open(const SealedMessage& sealed) {
  if (exhausted) return base::fail(exhausted_error(*this));
  auto plain = decrypt_aes_gcm(key, nonce, sealed.cipher_text, sealed.tag);
  // A frame that fails to open returns before advance(), so the counter still stands at the same
  // value.
  if (!plain) return base::fail(plain.error());
  if (auto moved = advance(*this); !moved) return base::fail(moved.error());
  return plain;
}

namespace {

// The MessagePack form of a SealedMessage as the codec writes it: a map of two entries, the
// cipher text under "cipherText" as bin 8, 16 or 32, then the 16-byte tag under "tag".
constexpr std::uint8_t kCipherTextKey[] = {0x82, 0xaa, 'c', 'i', 'p', 'h', 'e', 'r', 'T', 'e', 'x', 't'};
// The last two bytes are the header of a 16-byte bin 8, so the tag's length is fixed here and
// needs no header of its own.
constexpr std::uint8_t kTagKey[] = {0xa3, 't', 'a', 'g', 0xc4, 0x10};

// The limits must match those in write_bin_header(): 255 bytes take a 2-byte header, 256 to 65535
// take 3, and 65536 take 5.
std::size_t bin_header_size(std::size_t n) { return n < 0x100 ? 2 : n < 0x10000 ? 3 : 5; }

void write_bin_header(std::uint8_t* p, std::size_t n) {
  if (n < 0x100) {
    p[0] = 0xc4;
    p[1] = static_cast<std::uint8_t>(n);
  } else if (n < 0x10000) {
    p[0] = 0xc5;
    // The length is big-endian, as MessagePack wants it: 300 is written as c5 01 2c.
    base::store_be16(p + 1, static_cast<std::uint16_t>(n));
  } else {
    p[0] = 0xc6;
    base::store_be32(p + 1, static_cast<std::uint32_t>(n));
  }
}

// The cipher text and tag of `frame` when it has exactly the codec's layout.
bool split_plain_layout(std::span<std::uint8_t> frame, std::span<std::uint8_t>& cipher, std::span<std::uint8_t>& tag) {
  constexpr std::size_t key = sizeof kCipherTextKey;
  // The least a frame can be: 12 + 2 + 6 + 16 = 36 bytes, with an empty cipher text. It also makes
  // the header reads below stay inside the frame.
  if (frame.size() < key + 2 + sizeof kTagKey + crypto::kGcmTagSize) return false;
  if (!std::equal(std::begin(kCipherTextKey), std::end(kCipherTextKey), frame.begin())) return false;
  const std::uint8_t* p = frame.data() + key;
  std::size_t n = 0, head = 0;
  switch (p[0]) {
    case 0xc4: n = p[1]; head = 2; break;
    case 0xc5: n = base::load_be16(p + 1); head = 3; break;
    case 0xc6:
      if (frame.size() < key + 5) return false;
      n = base::load_be32(p + 1);
      head = 5;
      break;
    default: return false;
  }
  // The stated length must account for the frame to the byte: with n = 300 that is 12 + 3 + 300 +
  // 6 + 16 = 337. This keeps the subspans below within the frame. A length written in a wider
  // header than it needs still passes.
  if (frame.size() != key + head + n + sizeof kTagKey + crypto::kGcmTagSize) return false;
  const auto tail = frame.subspan(key + head + n);
  if (!std::equal(std::begin(kTagKey), std::end(kTagKey), tail.begin())) return false;
  cipher = frame.subspan(key + head, n);
  tag = tail.subspan(sizeof kTagKey);
  return true;
}

}  // namespace

// The header states these sizes as plain numbers, 17 and 22, since the arrays are private to this
// file. A change to either array must be carried over there.
static_assert(kSealRoom == sizeof kCipherTextKey + 5 && kSealTrailer == sizeof kTagKey + crypto::kGcmTagSize);

base::Result<base::Bytes> CipherHalf::seal_frame(crypto::ByteView plaintext) {
  const std::size_t n = plaintext.size();
  const std::size_t head = sizeof kCipherTextKey + bin_header_size(n);
  base::Bytes out;
  // Room for the trailer too, so that seal_in_place() need not move the buffer when it grows it.
  out.reserve(head + n + kSealTrailer);
  out.resize(head);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  // The space in front is exactly the header's size, so the record starts at byte 0 and the whole
  // of `out` is the frame.
  auto sealed = seal_in_place(out, head);
  if (!sealed) return base::fail(sealed.error());
  return out;
}

base::Result<std::span<std::uint8_t>> CipherHalf::seal_in_place(base::Bytes& buf, std::size_t start) {
  if (exhausted) return base::fail(exhausted_error(*this));
  const std::size_t n = buf.size() - start;
  // The header's size depends on the plaintext's, so the record may start after the buffer does.
  // With start = 17 and n = 100 the header takes 12 + 2 bytes and the record begins at offset 3.
  const std::size_t head = sizeof kCipherTextKey + bin_header_size(n);
  if (start < head) return base::fail("message sealing needs room before the plaintext");
  const std::size_t from = start - head;
  std::memcpy(buf.data() + from, kCipherTextKey, sizeof kCipherTextKey);
  write_bin_header(buf.data() + from + sizeof kCipherTextKey, n);
  // May move the buffer, so the spans are taken only after this. The span returned is likewise
  // good only until the caller next resizes `buf`.
  buf.resize(buf.size() + kSealTrailer);
  std::memcpy(buf.data() + start + n, kTagKey, sizeof kTagKey);
  const std::span<std::uint8_t> all(buf);
  const std::span<std::uint8_t> plain = all.subspan(start, n);
  // Input and output are the same bytes: the plaintext is gone afterwards, and the tag fills the
  // last 16 bytes.
  if (auto sealed = gcm.encrypt_into(key, nonce, plain, plain, all.last(crypto::kGcmTagSize)); !sealed) {
    return base::fail(sealed.error());
  }
  if (auto moved = advance(*this); !moved) return base::fail(moved.error());
  return all.subspan(from);
}

base::Result<std::span<std::uint8_t>> CipherHalf::open_frame(std::span<std::uint8_t> frame) {
  if (exhausted) return base::fail(exhausted_error(*this));
  std::span<std::uint8_t> cipher, tag;
  // Another layout is no error here: the codec gets to decode it, at the price of copies.
  if (!split_plain_layout(frame, cipher, tag)) {
    SealedMessage sealed;
    if (auto decoded = msgpack_handle().decode(frame, sealed); !decoded) return base::fail(decoded.error());
    auto plain = open(sealed);
    if (!plain) return base::fail(plain.error());
    // It fits, because GCM plaintext is as long as its cipher text, which came out of this frame.
    // open() has already moved the counter, so this path must not call advance() again.
    std::copy(plain->begin(), plain->end(), frame.begin());
    return frame.first(plain->size());
  }
  if (auto opened = gcm.decrypt_into(key, nonce, cipher, tag, cipher); !opened) {
    return base::fail(opened.error());
  }
  if (auto moved = advance(*this); !moved) return base::fail(moved.error());
  return cipher;
}

base::Result<SignedKey> encode_and_sign_pubkey(const crypto::PrivateKey& signer, const crypto::PublicKey& pub) {
  auto der = key_to_der(pub);
  if (!der) return base::fail(der.error());
  const base::Bytes digest = sha256(*der);
  set_fips_mode_off();
  auto sig = sign_pss(signer, digest);
  // Comes before the result is checked, so a failed signature also leaves FIPS mode switched on
  // again.
  set_fips_mode();
  if (!sig) return base::fail(sig.error());
  return SignedKey{std::move(*der), std::move(*sig)};
}

base::Result<crypto::PublicKey> verify_and_extract_peer_key(crypto::ByteView user_key_der, const Handshake& peer) {
  auto user_key = key_from_der(user_key_der);
  if (!user_key) return base::fail(wrap("failed to decode user public key from DER", user_key.error()));
  const base::Bytes digest = sha256(peer.key);
  // The signature covers the DER bytes as received, and they are parsed as a key only once it
  // holds.
  if (auto ok = verify_pss(*user_key, digest, peer.signature); !ok) {
    return base::fail(wrap("signature verification failed", ok.error()));
  }
  auto key = public_ecdh_key_from_der(peer.key);
  if (!key) return base::fail(wrap("failed to decode received key from DER", key.error()));
  return key;
}

base::Result<EncryptionKeys> derive_encryption_keys(const crypto::PrivateKey& own, const crypto::PublicKey& peer,
                                                    crypto::ByteView salt, int iterations) {
  auto secret = vmcontrol::derive_shared_secret(own, peer);
  if (!secret) return base::fail(secret.error());
  // One run gives both keys: bytes 0 to 31 are the server's and 32 to 63 the client's. The client
  // must split them the same way.
  const base::Bytes material = pbkdf2_sha256(*secret, salt, iterations, 64);
  return EncryptionKeys{base::Bytes(material.begin(), material.begin() + 32),
                        base::Bytes(material.begin() + 32, material.end())};
}

base::Result<std::shared_ptr<SecureConn>> new_secure_conn_server(std::shared_ptr<WebSocketConn> conn,
                                                                 std::uint64_t id, const ServerOpts& opts) {
  Watchdog watchdog(conn, opts.handshake_timeout);
  auto made = handshake_server(conn, id, opts);
  // Asked before `made` is looked at: a timeout closes the socket, so the read error that causes
  // is replaced by the timeout's text, and a connection finished just too late is dropped as well.
  if (watchdog.stop()) {
    return base::fail("handshake failed: handshake timed out after " + seconds_text(opts.handshake_timeout));
  }
  if (made) return made;
  if (close_error_code(made.error()) == kCloseAbnormalClosure) return base::fail(made.error());
  return base::fail(wrap("handshake failed", made.error()));
}

}  // namespace vmcontrol
