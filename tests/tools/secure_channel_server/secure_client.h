// The client side of the secure channel, for the tests and the benchmark: the handshake as a
// peer runs it, with switches that make it misbehave on purpose, and sealed frames after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/keys.h"
#include "vmcontrol/secure/handshake.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/records.h"

namespace secure_channel_test {

struct ClientOptions {
  std::string user;
  crypto::PrivateKey user_key;
  // When set, the server's signature is checked against it.
  crypto::PublicKey server_key;
  std::shared_ptr<vmcontrol::UserInfo> proxy_user;
  std::uint8_t version = 0;
  base::Bytes nonce = base::Bytes(12, 0);
  // A text message goes first instead of the handshake.
  bool text_first = false;
  // The signature is made over other bytes than the key.
  bool bad_signature = false;
  // Sent in place of the ephemeral key's DER (the signature covers it).
  base::Bytes key_override;
};

struct ClientFrame {
  vmcontrol::MessageTag tag{};
  base::Bytes body;
};

class SecureClient {
 public:
  // Runs the handshake. Without an answer (or with one that does not check out) it fails.
  static base::Result<std::unique_ptr<SecureClient>> connect(std::shared_ptr<vmcontrol::WebSocketConn> conn,
                                                             const ClientOptions& opts);
  // Only up to the server's answer: what the server sent.
  static base::Result<vmcontrol::ServerHandshake> hello_only(const std::shared_ptr<vmcontrol::WebSocketConn>& conn,
                                                             const ClientOptions& opts);

  template <typename T>
  base::Result<void> send(vmcontrol::MessageTag tag, const T& record) {
    auto body = vmcontrol::msgpack_handle().encode(record);
    if (!body) return base::fail(body.error());
    base::Bytes plain{static_cast<std::uint8_t>(tag)};
    plain.insert(plain.end(), body->begin(), body->end());
    return send_plain(plain);
  }
  base::Result<void> send_plain(crypto::ByteView plaintext);
  // Sends already sealed bytes as they are.
  base::Result<void> send_raw(const vmcontrol::SealedMessage& sealed);
  base::Result<ClientFrame> read();
  // As read(), without copying the body: it lies in a buffer the next read replaces.
  struct FrameView {
    vmcontrol::MessageTag tag{};
    crypto::ByteView body;
  };
  base::Result<FrameView> read_view();
  // A request of the client's own; returns the reply to it, skipping other frames into `skipped`.
  base::Result<vmcontrol::Reply> call(const std::string& type, crypto::ByteView payload,
                                      std::vector<ClientFrame>* skipped = nullptr);

  vmcontrol::CipherHalf& sealer() { return sealer_; }
  vmcontrol::CipherHalf& opener() { return opener_; }
  const std::shared_ptr<vmcontrol::WebSocketConn>& conn() const { return conn_; }
  const vmcontrol::ServerHandshake& answer() const { return answer_; }

 private:
  SecureClient() = default;
  std::shared_ptr<vmcontrol::WebSocketConn> conn_;
  vmcontrol::ServerHandshake answer_;
  vmcontrol::CipherHalf sealer_;
  vmcontrol::CipherHalf opener_;
  std::uint32_t next_id_ = 0;
  base::Bytes last_;  // the message read_view() read last
};

}  // namespace secure_channel_test
