/*
 * Performs the client half of the handshake over a WebSocket connection and then exchanges sealed
 * frames on it. Both hello_only() and connect() go through start(), which sends the signed hello
 * and returns the ephemeral key pair with the server's answer; connect() goes on to derive a key
 * for each direction. From then on outgoing records pass through send_plain() and sealer_,
 * incoming ones through read_view() and opener_. A frame's plaintext is one tag byte followed by
 * the body. call() matches replies to requests on top of these.
 */
#include "secure_client.h"

#include "vmcontrol/crypto/crypto.h"

namespace secure_channel_test {

namespace {

// The key pair is kept with the answer because connect() needs its private half to derive the
// session keys.
struct Started {
  crypto::KeyPair ephemeral;
  vmcontrol::ServerHandshake answer;
};

base::Result<Started> start(const std::shared_ptr<vmcontrol::WebSocketConn>& conn, const ClientOptions& opts) {
  if (opts.text_first) {
    const std::string_view hi = "hello";
    if (auto w = conn->write_message(vmcontrol::kTextMessage, crypto::bytes_of(hi)); !w) return base::fail(w.error());
  }
  auto eph = vmcontrol::generate_key();
  if (!eph) return base::fail(eph.error());
  auto der = vmcontrol::key_to_der(eph->public_key);
  if (!der) return base::fail(der.error());
  vmcontrol::ClientHandshake hello;
  hello.authentication.version = opts.version;
  // An override changes only what is sent and signed; connect() still derives from the ephemeral
  // private key.
  hello.authentication.key = opts.key_override.empty() ? *der : opts.key_override;
  base::Bytes signed_bytes = hello.authentication.key;
  // The extra byte changes the digest but not the key that is sent, so the signature is well
  // formed and still does not match.
  if (opts.bad_signature) signed_bytes.push_back(0);
  auto sig = vmcontrol::sign_pss(opts.user_key, vmcontrol::sha256(signed_bytes));
  if (!sig) return base::fail(sig.error());
  hello.authentication.signature = *sig;
  hello.authentication.salt_length = 32;
  // connect() gives sealer_ this same nonce, so the hello tells the server what the client's
  // frames are sealed with.
  hello.authentication.nonce = opts.nonce;
  hello.user = opts.user;
  hello.proxy_user = opts.proxy_user;
  auto encoded = vmcontrol::msgpack_handle().encode(hello);
  if (!encoded) return base::fail(encoded.error());
  if (auto w = conn->write_message(vmcontrol::kBinaryMessage, *encoded); !w) return base::fail(w.error());
  auto msg = conn->read_message();
  if (!msg) return base::fail(msg.error());
  Started s{*eph, {}};
  if (auto d = vmcontrol::msgpack_handle().decode(msg->data, s.answer); !d) return base::fail(d.error());
  if (opts.server_key) {
    // The server signs the SHA-256 of its key bytes as encoded, the same form the client signs in
    // its hello.
    auto ok = vmcontrol::verify_pss(opts.server_key, vmcontrol::sha256(s.answer.authentication.key),
                                    s.answer.authentication.signature);
    if (!ok) return base::fail(base::Error::wrap(ok.error(), "server signature"));
  }
  return s;
}

}  // namespace

base::Result<vmcontrol::ServerHandshake> SecureClient::hello_only(
    const std::shared_ptr<vmcontrol::WebSocketConn>& conn, const ClientOptions& opts) {
  auto s = start(conn, opts);
  if (!s) return base::fail(s.error());
  return s->answer;
}

base::Result<std::unique_ptr<SecureClient>> SecureClient::connect(std::shared_ptr<vmcontrol::WebSocketConn> conn,
                                                                  const ClientOptions& opts) {
  auto s = start(conn, opts);
  if (!s) return base::fail(s.error());
  auto server_key = vmcontrol::public_ecdh_key_from_der(s->answer.authentication.key);
  if (!server_key) return base::fail(server_key.error());
  auto keys = vmcontrol::derive_encryption_keys(s->ephemeral.private_key, *server_key, s->answer.salt,
                                                s->answer.iterations);
  if (!keys) return base::fail(keys.error());
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<SecureClient> c(new SecureClient());
  c->conn_ = std::move(conn);
  c->answer_ = s->answer;
  // Each direction pairs its own key with the nonce its sender announced. Swapping the halves
  // would leave both sides unable to open frames.
  c->sealer_ = vmcontrol::CipherHalf{keys->client_key, opts.nonce};
  c->opener_ = vmcontrol::CipherHalf{keys->server_key, s->answer.authentication.nonce};
  return c;
}

base::Result<void> SecureClient::send_plain(crypto::ByteView plaintext) {
  auto sealed = sealer_.seal_frame(plaintext);
  if (!sealed) return base::fail(sealed.error());
  return conn_->write_message(vmcontrol::kBinaryMessage, *sealed);
}

base::Result<void> SecureClient::send_raw(const vmcontrol::SealedMessage& sealed) {
  // sealer_ is not involved, so whatever it keeps between frames stays as it was.
  auto encoded = vmcontrol::msgpack_handle().encode(sealed);
  if (!encoded) return base::fail(encoded.error());
  return conn_->write_message(vmcontrol::kBinaryMessage, *encoded);
}

base::Result<SecureClient::FrameView> SecureClient::read_view() {
  auto msg = conn_->read_message();
  if (!msg) return base::fail(msg.error());
  // The message moves into the member before it is opened because the returned view must outlive
  // this call; a local buffer would be gone.
  last_ = std::move(msg->data);
  auto plain = opener_.open_frame(last_);
  if (!plain) return base::fail(plain.error());
  // Byte 0 is the tag, so an empty plaintext has none to read. A single byte is valid and gives an
  // empty body.
  if (plain->empty()) return base::fail("empty frame");
  return FrameView{vmcontrol::MessageTag{(*plain)[0]}, plain->subspan(1)};
}

base::Result<ClientFrame> SecureClient::read() {
  auto f = read_view();
  if (!f) return base::fail(f.error());
  return ClientFrame{f->tag, base::Bytes(f->body.begin(), f->body.end())};
}

base::Result<vmcontrol::Reply> SecureClient::call(const std::string& type, crypto::ByteView payload,
                                                  std::vector<ClientFrame>* skipped) {
  vmcontrol::Request req;
  // Incremented first, so the ids of a new client start at 1.
  req.id = ++next_id_;
  if (auto t = req.type.unmarshal_text(type); !t) return base::fail(t.error());
  req.payload.assign(payload.begin(), payload.end());
  if (auto s = send(vmcontrol::requestTag, req); !s) return base::fail(s.error());
  while (true) {
    auto f = read_view();
    if (!f) return base::fail(f.error());
    if (f->tag == vmcontrol::replyTag) {
      vmcontrol::Reply r;
      if (auto d = vmcontrol::msgpack_handle().decode(f->body, r); !d) return base::fail(d.error());
      // A reply to another request falls through and counts as skipped. While waiting for id 2, a
      // late reply to id 1 lands in `skipped` and the loop reads on, until the match arrives or a
      // read or decode fails.
      if (r.request_id == req.id) return r;
    }
    if (skipped) skipped->push_back(ClientFrame{f->tag, base::Bytes(f->body.begin(), f->body.end())});
  }
}

}  // namespace secure_channel_test
