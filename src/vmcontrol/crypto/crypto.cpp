/*
 * Wraps the crypto library's primitives and adds the checks it puts in front of them: key kind,
 * P-256 curve and DER shape. A small DER reader splits a SubjectPublicKeyInfo into algorithm,
 * curve and point, and a matching writer puts it together again. Importing an ECDH key runs
 * through both, so that a key under an id-ecDH identifier reaches the library's parser as an
 * ordinary EC key, and the curve is then read from the rewritten bytes. Errors travel back as
 * results, and the functions share no mutable state.
 */
#include "vmcontrol/crypto/crypto.h"

#include <array>
#include <cstdint>

#include "base/hex.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/rsa.h"

namespace vmcontrol {
namespace {

using crypto::ByteView;

// Contents of the object identifiers, without tag and length.
constexpr std::array<std::uint8_t, 7> kOidEcPublicKey = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};  // 1.2.840.10045.2.1
constexpr std::array<std::uint8_t, 5> kOidIdEcdh = {0x2b, 0x81, 0x04, 0x01, 0x0c};                     // 1.3.132.1.12
constexpr std::array<std::uint8_t, 4> kOidIdEcdhFirefox = {0x2b, 0x81, 0x04, 0x70};                    // 1.3.132.112
constexpr std::array<std::uint8_t, 8> kOidP256 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};     // 1.2.840.10045.3.1.7

constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;

// Passing both end iterators makes std::equal compare lengths too, so an identifier that is only a
// prefix of another does not match.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// One DER element at the front of `in`, which then holds what follows it. Only definite,
// minimal lengths are DER.
base::Result<ByteView> read_element(ByteView& in, std::uint8_t tag, const char* what) {
  // Even an empty element needs a tag byte and a length byte.
  if (in.size() < 2) return base::fail("data truncated");
  if (in[0] != tag) return base::fail(std::string("expected ") + what);
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len == 0x80) return base::fail("indefinite length found (not DER)");
  if (len > 0x80) {
    // In the long form the low seven bits count the length bytes that follow: 82 01 2c gives n =
    // 2, a length of 300 and a header of 4 bytes.
    const std::size_t n = len & 0x7f;
    if (n > 4) return base::fail("length too large");
    if (in.size() < 2 + n) return base::fail("data truncated");
    if (in[2] == 0) return base::fail("superfluous leading zeros in length");
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    // A length below 128 has to use the one-byte form, so 81 05 is refused where 05 is accepted.
    if (len < 0x80) return base::fail("non-minimal length");
    header += n;
  }
  // The header is known to lie within the input by now, so the subtraction cannot wrap; adding
  // header and length instead could overflow where std::size_t is narrow.
  if (in.size() - header < len) return base::fail("data truncated");
  // The content is a view into the caller's buffer, not a copy.
  ByteView content = in.subspan(header, len);
  in = in.subspan(header + len);
  return content;
}

// The arcs of an object identifier's content; a non-minimal or cut-off arc fails.
base::Result<std::vector<std::uint64_t>> oid_arcs(ByteView content) {
  if (content.empty()) return base::fail("zero length OBJECT IDENTIFIER");
  std::vector<std::uint64_t> arcs;
  std::uint64_t v = 0;
  bool fresh = true;
  for (std::uint8_t b : content) {
    // A first byte of 0x80 contributes only leading zero bits, so the same arc would have a
    // shorter encoding.
    if (fresh && b == 0x80) return base::fail("non-minimal OBJECT IDENTIFIER arc");
    // The next step shifts left by seven, which would push any of the top seven bits out of the
    // 64-bit value.
    if (v >> 57 != 0) return base::fail("OBJECT IDENTIFIER arc too large");
    v = v << 7 | (b & 0x7f);
    fresh = (b & 0x80) == 0;
    if (fresh) {
      if (arcs.empty()) {
        // The first encoded number packs two arcs as 40 * first + second. 0x2a is 42 and gives
        // 1.2; 0x2b is 43 and gives 1.3. From 80 up the first arc is 2, whose second arc may
        // exceed 39.
        const std::uint64_t first = v < 80 ? v / 40 : 2;
        arcs.push_back(first);
        arcs.push_back(v - first * 40);
      } else {
        arcs.push_back(v);
      }
      v = 0;
    }
  }
  // The last byte still had its continuation bit set, so the final arc is incomplete.
  if (!fresh) return base::fail("truncated OBJECT IDENTIFIER");
  return arcs;
}

// The fields borrow from the DER given to parse_spki, so that buffer has to outlive them.
struct Spki {
  ByteView algorithm;  // object identifier content
  ByteView curve;      // object identifier content
  ByteView point;      // BIT STRING content, unused-bits byte first
};

// SEQUENCE { SEQUENCE { OBJECT IDENTIFIER, OBJECT IDENTIFIER }, BIT STRING }, as the id-ecDH
// forms are written. What follows the outer SEQUENCE, or the last field of one, is not read.
base::Result<Spki> parse_spki(ByteView der) {
  Spki out;
  auto outer = read_element(der, kTagSequence, "SEQUENCE");
  if (!outer) return base::fail(outer.error());
  auto ids = read_element(*outer, kTagSequence, "SEQUENCE");
  if (!ids) return base::fail(ids.error());
  auto algorithm = read_element(*ids, kTagOid, "OBJECT IDENTIFIER");
  if (!algorithm) return base::fail(algorithm.error());
  auto curve = read_element(*ids, kTagOid, "OBJECT IDENTIFIER (named curve)");
  if (!curve) return base::fail(curve.error());
  auto point = read_element(*outer, kTagBitString, "BIT STRING");
  if (!point) return base::fail(point.error());
  // The arcs are thrown away here; decoding them only rejects malformed identifiers, so callers
  // can compare or copy the raw bytes.
  for (ByteView oid : {*algorithm, *curve}) {
    if (auto arcs = oid_arcs(oid); !arcs) return base::fail(arcs.error());
  }
  if (point->empty()) return base::fail("zero length BIT STRING");
  const std::uint8_t unused = (*point)[0];
  // The first content byte says how many low bits of the last byte are unused, and DER wants those
  // to be zero: with 3 unused bits the mask is 7. A string with no data bytes can have no unused
  // bits.
  if (unused > 7 || (point->size() == 1 && unused != 0) ||
      (point->size() > 1 && (point->back() & ((1u << unused) - 1)) != 0)) {
    return base::fail("invalid padding bits in BIT STRING");
  }
  out.algorithm = *algorithm;
  out.curve = *curve;
  out.point = *point;
  return out;
}

// Appends tag, length and content in the shortest length form. 89 bytes of content get the single
// length byte 59, while 300 bytes get 82 01 2c. The content is copied, so nested elements are
// built from the inside out.
void append_element(base::Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  const std::size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    std::array<std::uint8_t, sizeof(std::size_t)> be{};
    std::size_t n = 0;
    // The length bytes are collected lowest first and written out in reverse, which gives
    // big-endian order without leading zeros.
    for (std::size_t v = len; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n > 0) out.push_back(be[--n]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

// Used for error texts. A curve outside the table is shown as dotted numbers, and an identifier
// that does not decode gives an empty string.
std::string curve_name(ByteView curve) {
  struct Known {
    std::array<std::uint8_t, 8> oid;
    // Shorter identifiers are padded with zeros in the fixed array, so the real length has to be
    // kept beside them.
    std::size_t size;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 8, "P-256"},
      {{0x2b, 0x81, 0x04, 0x00, 0x21}, 5, "P-224"},
      {{0x2b, 0x81, 0x04, 0x00, 0x22}, 5, "P-384"},
      {{0x2b, 0x81, 0x04, 0x00, 0x23}, 5, "P-521"},
      {{0x2b, 0x81, 0x04, 0x00, 0x0a}, 5, "secp256k1"},
  };
  for (const Known& k : kKnown) {
    if (same(curve, ByteView(k.oid.data(), k.size))) return k.name;
  }
  std::string dotted;
  if (auto arcs = oid_arcs(curve)) {
    for (std::uint64_t a : *arcs) {
      if (!dotted.empty()) dotted += '.';
      dotted += std::to_string(a);
    }
  }
  return dotted;
}

base::Result<void> need_p256(ByteView curve) {
  if (same(curve, kOidP256)) return {};
  return base::fail("unsupported curve " + curve_name(curve) + ": P-256 required");
}

// The named curve of an EC key, read from its own DER.
base::Result<void> need_p256_key(const crypto::PublicKey& key) {
  auto der = crypto::pub_key_to_der(key);
  if (!der) return base::fail(der.error());
  auto spki = parse_spki(*der);
  // parse_spki insists on a named curve, so a key whose DER has none is reported as having the
  // wrong curve and not as a parse error.
  if (!spki) return base::fail("unsupported curve: P-256 required");
  return need_p256(spki->curve);
}

}  // namespace

base::Result<base::Bytes> random_bytes(std::size_t n) {
  auto b = crypto::random_bytes(n);
  if (!b) return std::unexpected(b.error());
  return base::Bytes(b->begin(), b->end());
}

// Fills the caller's buffer directly, without the temporary copy of the overload above.
base::Result<void> random_bytes(std::span<std::uint8_t> where) { return crypto::random_bytes(where); }

base::Result<std::string> random_uuid() {
  auto b = random_bytes(16);
  if (!b) return std::unexpected(b.error());
  base::Bytes& u = *b;
  // Sets version 4 in the high nibble of byte 6 and the variant bits 10 at the top of byte 8; the
  // other 122 bits stay random.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  // 8-4-4-4-12 digits.
  std::string out = base::to_hex(u);
  // Inserting from the back keeps the earlier positions valid: each offset counts hex digits in
  // the text before any hyphen was added.
  for (std::size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

base::Result<std::string> random_alphanumeric_string(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // 248 is the largest multiple of 62 a byte holds: bytes from 248 up would favour the start.
  constexpr std::uint8_t kLimit = 248;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Eight spare bytes make a second draw unlikely, since about one byte in 32 is rejected. The
    // loop condition keeps the subtraction from wrapping, and a length of zero returns without
    // drawing.
    auto b = random_bytes(length - out.size() + 8);
    if (!b) return base::fail(b.error());
    for (std::uint8_t x : *b) {
      // Once the string is full, the spare bytes are skipped. An accepted byte maps by remainder,
      // so 62 gives 'a' again and 247 gives '9'.
      if (x >= kLimit || out.size() == length) continue;
      out += kAlphabet[x % kAlphabet.size()];
    }
  }
  return out;
}

base::Result<crypto::KeyPair> generate_key() { return crypto::gen_key_ec(); }

base::Result<base::Bytes> key_to_der(const crypto::PublicKey& key) { return crypto::pub_key_to_der(key); }

base::Result<crypto::PublicKey> key_from_der(ByteView der_bits) { return crypto::public_key_from_der(der_bits); }

// Rebuilds the structure from its three parsed fields, so bytes trailing the input are not carried
// over. Only the algorithm can change; curve and point are copied as they came, and whether the
// point lies on the curve is not checked here.
base::Result<base::Bytes> convert_ecdh_to_ec_pub(ByteView der) {
  auto spki = parse_spki(der);
  if (!spki) return base::fail(base::Error::wrap(spki.error(), "invalid DER"));
  ByteView algorithm = spki->algorithm;
  if (same(algorithm, kOidIdEcdh) || same(algorithm, kOidIdEcdhFirefox)) algorithm = kOidEcPublicKey;
  base::Bytes ids, body, out;
  append_element(ids, kTagOid, algorithm);
  append_element(ids, kTagOid, spki->curve);
  append_element(body, kTagSequence, ids);
  append_element(body, kTagBitString, spki->point);
  append_element(out, kTagSequence, body);
  return out;
}

base::Result<crypto::PublicKey> public_ecdh_key_from_der(ByteView key) {
  auto der = convert_ecdh_to_ec_pub(key);
  if (!der) return base::fail(der.error());
  auto pub = crypto::public_key_from_der(*der);
  if (!pub) return base::fail(pub.error());
  // The rewrite leaves unfamiliar algorithms alone, so the kind still has to be checked on the
  // parsed key.
  if (pub->kind() != crypto::KeyKind::ec) return base::fail("Unsupported public key type " + pub->type_name());
  auto spki = parse_spki(*der);
  if (!spki) return base::fail(base::Error::wrap(spki.error(), "invalid DER"));
  if (auto ok = need_p256(spki->curve); !ok) return base::fail(ok.error());
  return pub;
}

base::Bytes sha256(ByteView data) { return crypto::sha256(data); }

// `hashed` is the digest itself; the kind check comes first so that another key type gets an error
// naming it.
base::Result<base::Bytes> sign_pss(const crypto::PrivateKey& key, ByteView hashed) {
  if (key.kind() != crypto::KeyKind::rsa) {
    return base::fail("SignPSS: expected an RSA private key, got " + key.type_name());
  }
  return crypto::sign_pss_sha256(key, hashed, crypto::kPssSaltLengthEqualsHash);
}

base::Result<void> verify_pss(const crypto::PublicKey& key, ByteView hashed, ByteView signature) {
  if (key.kind() != crypto::KeyKind::rsa) {
    return base::fail("VerifyPSS: expected an RSA public key, got " + key.type_name());
  }
  return crypto::verify_pss_sha256(key, hashed, signature, crypto::kPssSaltLengthEqualsHash);
}

base::Result<base::Bytes> derive_shared_secret(const crypto::PrivateKey& key, const crypto::PublicKey& pubkey) {
  if (key.kind() != crypto::KeyKind::ec) return base::fail("Unsupported private key type " + key.type_name());
  if (pubkey.kind() != crypto::KeyKind::ec) return base::fail("Unsupported public key type " + pubkey.type_name());
  // Kind ec alone does not fix the curve, so both keys are written to DER and their curve
  // identifiers compared with P-256 before the derivation.
  if (auto ok = need_p256_key(key.public_key()); !ok) return base::fail(ok.error());
  if (auto ok = need_p256_key(pubkey); !ok) return base::fail(ok.error());
  return crypto::derive_shared_secret(key, pubkey);
}

base::Bytes pbkdf2_sha256(ByteView secret, ByteView salt, int iterations, std::size_t keylen) {
  return crypto::pbkdf2_sha256(secret, salt, iterations, keylen);
}

base::Result<crypto::GcmSealed> encrypt_aes_gcm(ByteView key, ByteView nonce, ByteView msg) {
  return crypto::encrypt_aes_gcm(key, nonce, msg);
}

base::Result<base::Bytes> decrypt_aes_gcm(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag) {
  return crypto::decrypt_aes_gcm(key, nonce, ciphertext, tag);
}

// Both switches do nothing, so callers may use them in any order.
void set_fips_mode() {}
void set_fips_mode_off() {}

}  // namespace vmcontrol
