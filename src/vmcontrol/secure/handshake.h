// The server side of the secure channel's handshake and the sealed frames that follow it.
//
// The client's first message names a user and carries an ephemeral P-256 key signed with that
// user's RSA key (RSA-PSS, SHA-256, 32-byte salt); the server answers with its own ephemeral
// key signed by its RSA key, a 16-byte salt and the PBKDF2 iteration count, before it looks
// the user up. Both sides derive one AES-256-GCM key per direction from the ECDH secret. Every
// later WebSocket message is a sealed frame: one tag byte and one MessagePack record, sealed
// under a 12-byte counter per direction that moves by one per frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "crypto/aes_gcm.h"
#include "crypto/keys.h"
#include "vmcontrol/conn/connection_budget.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/users/secure_conn_store.h"

namespace vmcontrol {

class PlatformClient;
class SecureConn;
class WebSocketConn;

// The part of the handshake both sides send.
struct Handshake {
  std::uint8_t version = 0;
  // PKIX DER of the sender's ephemeral P-256 public key.
  base::Bytes key;
  // RSA-PSS over SHA-256 of `key`.
  base::Bytes signature;
  // Sent as 0 by the server; the signatures always use 32.
  int salt_length = 0;
  // The starting value of the sender's sending counter, 12 bytes.
  base::Bytes nonce;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("version", &Handshake::version), field("key", &Handshake::key),
                        field("sig", &Handshake::signature), field("saltLen", &Handshake::salt_length),
                        field("nonce", &Handshake::nonce)};
  }
};

struct ClientHandshake {
  Handshake authentication;
  // The id of the user the client acts as.
  std::string user;
  // The owner only: the user the session acts for instead.
  std::shared_ptr<UserInfo> proxy_user;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("auth", &ClientHandshake::authentication), field("user", &ClientHandshake::user),
                        field("proxyUser", &ClientHandshake::proxy_user)};
  }
};

struct ServerHandshake {
  Handshake authentication;
  int iterations = 0;
  base::Bytes salt;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("auth", &ServerHandshake::authentication),
                        field("iterations", &ServerHandshake::iterations), field("salt", &ServerHandshake::salt)};
  }
};

struct SealedMessage {
  base::Bytes cipher_text;
  base::Bytes tag;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("cipherText", &SealedMessage::cipher_text), field("tag", &SealedMessage::tag)};
  }
};

// The first plaintext byte of every frame: what record follows.
enum class MessageTag : std::uint8_t {};
inline constexpr MessageTag requestTag{0};
inline constexpr MessageTag replyTag{1};
inline constexpr MessageTag streamTag{2};
// "requestTag", "replyTag", "streamTag", else "messageTag(N)".
std::string to_string(MessageTag tag);

inline constexpr std::size_t kNonceSize = 12;

// Room seal_in_place() needs before the plaintext, and after it.
inline constexpr std::size_t kSealRoom = 12 + 5;
inline constexpr std::size_t kSealTrailer = 6 + 16;

// One direction's cipher state: the AES-256 key and the counter of the next frame. Not
// thread-safe: each half belongs to one thread (the sender seals, the reader opens).
struct CipherHalf {
  CipherHalf() = default;
  CipherHalf(base::Bytes key_bytes, base::Bytes counter) : key(std::move(key_bytes)), nonce(std::move(counter)) {}

  base::Bytes key;
  base::Bytes nonce;
  // The counter has run out: from then on every seal and open fails, so that no nonce is used
  // twice under the key.
  bool exhausted = false;
  // The key as set up for the in-place seals and opens.
  crypto::GcmContext gcm;

  // Seals under the current counter, then moves it; a counter that cannot move fails the seal
  // ("exhausted nonce of 12 bytes") and the frame must not be sent; so does every later seal.
  base::Result<SealedMessage> seal(crypto::ByteView plaintext);
  // Opens cipherText ‖ tag under the current counter; on success moves the counter, and a
  // counter that cannot move fails the open without giving the plaintext.
  base::Result<base::Bytes> open(const SealedMessage& sealed);

  // As seal(), giving the MessagePack form of the SealedMessage that goes on the wire, made in
  // one buffer without the record's own copies.
  base::Result<base::Bytes> seal_frame(crypto::ByteView plaintext);
  // As seal_frame(), in place: the plaintext is `buf` from `start` on, with at least
  // kSealRoom bytes before it; the record is written around it and the plaintext sealed where
  // it lies. Returns the part of `buf` that goes on the wire.
  base::Result<std::span<std::uint8_t>> seal_in_place(base::Bytes& buf, std::size_t start);
  // Opens the MessagePack form of a SealedMessage in place: the plaintext returned lies inside
  // `frame`. Any encoding of the record is accepted; the one seal_frame() writes needs no copy.
  base::Result<std::span<std::uint8_t>> open_frame(std::span<std::uint8_t> frame);
};

// An authenticated connection that holds nothing for its peer (no request, stream, reply or
// outgoing request) and has been sent no message for this long is ended: it holds a place of
// the door, and pings alone keep it no longer.
inline constexpr std::chrono::milliseconds kIdleDeadline = std::chrono::minutes(5);
// A frame whose bytes stop coming for this long once it has begun ends its connection: what
// it holds is not held for a peer that stopped half way.
inline constexpr std::chrono::milliseconds kFrameProgressDeadline = std::chrono::seconds(5);

struct ServerOpts {
  // Signs the server's ephemeral key.
  crypto::PrivateKey signing_key;
  int pbkdf2_iterations = 100000;
  // The platform's host; the connection's platform client is made for it.
  std::string host;
  // The VM's owner: the only user who need not be in the store and who may act for another.
  std::shared_ptr<const UserInfo> owner;
  std::shared_ptr<SecureConnStore> store;
  HandlerMap handlers;
  // Carried for callers; the handshake makes its own client from `host`.
  std::shared_ptr<PlatformClient> varnic_client;
  // When not empty, only the request types mapped to true are served.
  std::map<std::string, bool, std::less<>> request_whitelist;
  // Request types mapped to true are refused.
  std::map<std::string, bool, std::less<>> request_blacklist;
  // The whole handshake must be over by then; the socket is closed when it is not.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // An authenticated connection that holds nothing and has been sent no message (pings are
  // none) for this long is ended.
  std::chrono::milliseconds idle_deadline = kIdleDeadline;
  // Largest client handshake message; frames after the handshake get the socket's own limit.
  std::size_t handshake_read_limit = std::size_t{64} << 10;
  // When set, called once the peer's hello has shown whose it is (its signature checked with
  // that user's key; the user as the store holds it, before any act for another), before the
  // keys are derived: an error ends the handshake with it.
  std::function<base::Result<void>(const UserInfo& user)> admit;
};

// The socket's read limit for frames after the handshake: a frame longer than a connection's
// whole budget could never be held, so it is refused at its head (the connection sets its own
// budget's limit once it serves).
inline constexpr std::size_t kFrameReadLimit = ConnectionBudget::kDefaultBytes;

struct SignedKey {
  base::Bytes der;
  base::Bytes signature;
};
// The PKIX DER of `pub` and the RSA-PSS signature of its SHA-256 made with `signer`.
base::Result<SignedKey> encode_and_sign_pubkey(const crypto::PrivateKey& signer, const crypto::PublicKey& pub);
// Checks the handshake's signature against the user's RSA key (PKIX DER) and returns the
// ephemeral P-256 key it carries.
base::Result<crypto::PublicKey> verify_and_extract_peer_key(crypto::ByteView user_key_der, const Handshake& peer);

struct EncryptionKeys {
  base::Bytes server_key;  // the server seals with it
  base::Bytes client_key;  // the client seals with it
};
// PBKDF2-HMAC-SHA-256 (64 bytes) over the ECDH secret without its leading zero bytes.
base::Result<EncryptionKeys> derive_encryption_keys(const crypto::PrivateKey& own, const crypto::PublicKey& peer,
                                                    crypto::ByteView salt, int iterations);

// Runs the server side of the handshake on `conn` and builds the connection with id `id`.
// A peer that went away without a close frame gives the 1006 close error unchanged; every other
// failure is "handshake failed: ...". The socket is closed by the handshake only on a version
// mismatch or a timeout; otherwise the caller closes it after a failure.
base::Result<std::shared_ptr<SecureConn>> new_secure_conn_server(std::shared_ptr<WebSocketConn> conn,
                                                                 std::uint64_t id, const ServerOpts& opts);

}  // namespace vmcontrol
