#include "vmcontrol/secure/handshake.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/time.h"
#include "vmcontrol/crypto.h"
#include "vmcontrol/paths.h"
#include "vmcontrol/platform_client.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

namespace {

constexpr std::uint8_t kVersion = 0;

base::Error wrap(std::string context, const base::Error& cause) {
  return wrapf(std::move(context) + ": " + cause.text(), cause);
}

// Closes the socket when the handshake is not over in time.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<WebSocketConn> conn, std::chrono::milliseconds limit)
      : thread_([this, conn = std::move(conn), limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            fired_ = true;
            lock.unlock();
            conn->close();
          }
        }) {}
  ~Watchdog() { stop(); }

  // True when it fired.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;  // guards done_ and fired_
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

base::Result<std::shared_ptr<SecureConn>> handshake_server(const std::shared_ptr<WebSocketConn>& conn,
                                                           std::uint64_t id, const ServerOpts& opts) {
  // 1-4
  const base::Time started = base::Time::now();
  auto ephemeral = generate_key();
  if (!ephemeral) return base::fail(ephemeral.error());
  auto signed_key = encode_and_sign_pubkey(opts.signing_key, ephemeral->public_key);
  if (!signed_key) return base::fail(signed_key.error());
  const base::Bytes server_nonce(kNonceSize, 0);

  // 5-7
  conn->set_read_limit(opts.handshake_read_limit);
  auto first = conn->read_message();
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
  auto keys = derive_encryption_keys(ephemeral->private_key, *peer_key, *salt, opts.pbkdf2_iterations);
  if (!keys) return base::fail(keys.error());

  // 13-14
  auto client = new_platform_client(opts.host);
  if (!client) return base::fail(wrap("failed to create new varnic client", client.error()));
  auto session_id = random_uuid();
  if (!session_id) return base::fail(wrap("failed to generate session ID", session_id.error()));

  // 15: the owner may act for another user, but never with more than the owner holds.
  if (hello.proxy_user) {
    if (hello.user != opts.owner->id) return base::fail("peer is not owner and cannot act on behalf of other users");
    auto proxied = std::make_shared<UserInfo>(*hello.proxy_user);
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
  SecureConn::Parts parts;
  parts.sealer = CipherHalf{keys->server_key, server_nonce};
  parts.opener = CipherHalf{keys->client_key, hello.authentication.nonce};
  parts.id = id;
  parts.handlers = opts.handlers;
  parts.session = std::move(session);
  parts.conn = conn;
  parts.client = std::move(*client);
  parts.whitelist = opts.request_whitelist;
  parts.blacklist = opts.request_blacklist;
  return SecureConn::create(std::move(parts));
}

}  // namespace

std::string to_string(MessageTag tag) {
  switch (static_cast<unsigned>(tag)) {
    case 0: return "requestTag";
    case 1: return "replyTag";
    case 2: return "streamTag";
    default: return "messageTag(" + std::to_string(static_cast<unsigned>(tag)) + ")";
  }
}

base::Result<SealedMessage> CipherHalf::seal(crypto::ByteView plaintext) {
  auto sealed = encrypt_aes_gcm(key, nonce, plaintext);
  if (!sealed) return base::fail(sealed.error());
  if (auto moved = increment_nonce(nonce); !moved) return base::fail(moved.error());
  return SealedMessage{std::move(sealed->ciphertext), std::move(sealed->tag)};
}

base::Result<base::Bytes> CipherHalf::open(const SealedMessage& sealed) {
  auto plain = decrypt_aes_gcm(key, nonce, sealed.cipher_text, sealed.tag);
  if (!plain) return base::fail(plain.error());
  if (auto moved = increment_nonce(nonce); !moved) return base::fail(moved.error());
  return plain;
}

base::Result<SignedKey> encode_and_sign_pubkey(const crypto::PrivateKey& signer, const crypto::PublicKey& pub) {
  auto der = key_to_der(pub);
  if (!der) return base::fail(der.error());
  const base::Bytes digest = sha256(*der);
  set_fips_mode_off();
  auto sig = sign_pss(signer, digest);
  set_fips_mode();
  if (!sig) return base::fail(sig.error());
  return SignedKey{std::move(*der), std::move(*sig)};
}

base::Result<crypto::PublicKey> verify_and_extract_peer_key(crypto::ByteView user_key_der, const Handshake& peer) {
  auto user_key = key_from_der(user_key_der);
  if (!user_key) return base::fail(wrap("failed to decode user public key from DER", user_key.error()));
  const base::Bytes digest = sha256(peer.key);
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
  const base::Bytes material = pbkdf2_sha256(*secret, salt, iterations, 64);
  return EncryptionKeys{base::Bytes(material.begin(), material.begin() + 32),
                        base::Bytes(material.begin() + 32, material.end())};
}

base::Result<std::shared_ptr<SecureConn>> new_secure_conn_server(std::shared_ptr<WebSocketConn> conn,
                                                                 std::uint64_t id, const ServerOpts& opts) {
  Watchdog watchdog(conn, opts.handshake_timeout);
  auto made = handshake_server(conn, id, opts);
  if (watchdog.stop()) {
    return base::fail("handshake failed: handshake timed out after " + seconds_text(opts.handshake_timeout));
  }
  if (made) return made;
  if (close_error_code(made.error()) == kCloseAbnormalClosure) return base::fail(made.error());
  return base::fail(wrap("handshake failed", made.error()));
}

}  // namespace vmcontrol
