/*
 * Makes P-256 key pairs, agrees on ECDH secrets, and turns public points into bare X and Y and
 * back, through OpenSSL's EVP calls. Coordinates that come in are stripped of leading zeros, then
 * padded to 32 bytes for the point OpenSSL parses. A new EVP_PKEY goes to adopt() before anything
 * else can fail, so an early return afterwards still releases it. Keys of another kind are turned
 * away before their native handle reaches OpenSSL.
 */
#include "crypto/ec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

// A P-256 coordinate is a 256-bit number: 256 / 8 = 32 bytes.
constexpr std::size_t kCoordinateSize = 32;

}  // namespace

base::Result<KeyPair> gen_key_ec() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return base::fail(detail::openssl_error("EC key generation failed"));
  PrivateKey priv = PrivateKey::adopt(pkey);
  // Taken before `priv` is moved from on the next line; it shares the EVP_PKEY rather than copying
  // it.
  PublicKey pub = priv.public_key();
  return KeyPair{std::move(priv), std::move(pub)};
}

base::Result<Bytes> derive_shared_secret(const PrivateKey& key, const PublicKey& pubkey) {
  // An empty key has kind none, so it stops here too, with a message ending in "none".
  if (key.kind() != KeyKind::ec) return base::fail("Unsupported private key type " + key.type_name());
  if (pubkey.kind() != KeyKind::ec) {
    return base::fail("Unsupported public key type " + pubkey.type_name());
  }
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.native(), nullptr));
  size_t len = 0;
  // validate_peer = 1: a point off the curve must never be multiplied by our scalar.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), pubkey.native(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return base::fail(detail::openssl_error("ECDH failed"));
  }
  // The call with a null buffer gave only the size needed; the next one writes the secret and sets
  // `len` to what it wrote.
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    return base::fail(detail::openssl_error("ECDH failed"));
  }
  secret.resize(len);
  // OpenSSL pads X to the field size; the agreed form has no leading zero bytes.
  ByteView x = detail::strip_leading_zeros(secret);
  if (x.size() != secret.size()) {
    // `x` is a view into `secret`, so its bytes are copied out before the wipe. A secret that
    // starts 00 00 7f leaves here as 30 bytes.
    Bytes shortened(x.begin(), x.end());
    detail::wipe(secret);
    return shortened;
  }
  return secret;
}

base::Result<PublicKey> marshal_xy_to_ec_pub(ByteView x_bytes, ByteView y_bytes) {
  ByteView x = detail::strip_leading_zeros(x_bytes);
  ByteView y = detail::strip_leading_zeros(y_bytes);
  // Measured after stripping: 33 bytes with a zero on top pass, 33 significant bytes do not. The
  // offsets below rely on this, as a longer value would start before its own field.
  if (x.size() > kCoordinateSize || y.size() > kCoordinateSize) {
    return base::fail("point is not on the P-256 curve");
  }
  // Uncompressed SEC 1 point: 0x04 ‖ X ‖ Y, each padded to 32 bytes.
  std::array<std::uint8_t, 1 + 2 * kCoordinateSize> point{};
  point[0] = 0x04;
  // Right-aligned in bytes 1 to 32: a 30-byte X starts at 1 + 32 - 30 = 3, and bytes 1 and 2 stay
  // zero from the initializer. An empty value is skipped because memcpy must not be given a null
  // pointer, even for no bytes.
  if (!x.empty()) std::memcpy(point.data() + 1 + kCoordinateSize - x.size(), x.data(), x.size());
  if (!y.empty()) {
    std::memcpy(point.data() + 1 + 2 * kCoordinateSize - y.size(), y.data(), y.size());
  }

  char group[] = "P-256";
  // The parameters only point at `group` and `point`, so both must live until EVP_PKEY_fromdata()
  // is done. The size 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    detail::clear_openssl_errors();
    return base::fail("point is not on the P-256 curve");
  }
  // Adopted before the check, so that a key that fails it is freed on return.
  PublicKey key = PublicKey::adopt(pkey);
  detail::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    detail::clear_openssl_errors();
    return base::fail("point is not on the P-256 curve");
  }
  return key;
}

base::Result<EcCoordinates> extract_ec_pub_coordinates(const PublicKey& key) {
  if (key.kind() != KeyKind::ec) return base::fail("invalid key type");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                  EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Owned before `ok` is looked at: when X was read and Y was not, X still has to be freed.
  detail::BnPtr x_owner(x), y_owner(y);
  if (!ok) return base::fail(detail::openssl_error("cannot read EC public point"));
  return EcCoordinates{detail::bn_bytes(x), detail::bn_bytes(y)};
}

}  // namespace crypto
