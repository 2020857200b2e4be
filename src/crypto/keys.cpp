/*
 * Wraps OpenSSL keys in shared, reference-counted handles and converts them to and from DER and
 * PEM. The readers parse with OpenSSL and pass the new EVP_PKEY to adopt(), which takes over its
 * reference. The writers turn away an empty or unsuitable key first, then encode into a memory BIO
 * or a buffer OpenSSL allocates, and copy the result out. Private keys are written unencrypted,
 * and encrypted PEM input fails instead of asking for a pass phrase.
 */
#include "crypto/keys.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

// Takes over one reference to `pkey`, which is dropped when the last copy of the shared_ptr goes.
// Null gives an empty pointer, which the classes treat as having no key.
std::shared_ptr<evp_pkey_st> share(EVP_PKEY* pkey) {
  if (pkey == nullptr) return nullptr;
  return std::shared_ptr<evp_pkey_st>(pkey, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// Only RSA and EC have kinds of their own; an Ed25519 key, for example, is `other`, and
// type_name_of() tells such keys apart.
KeyKind kind_of(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return KeyKind::none;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: return KeyKind::rsa;
    case EVP_PKEY_EC: return KeyKind::ec;
    default: return KeyKind::other;
  }
}

// Asks the key for its name first and falls back on OpenSSL's object table. An empty key gives
// "none", so error messages can name the type without a null check.
std::string type_name_of(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return "none";
  if (const char* name = EVP_PKEY_get0_type_name(pkey); name != nullptr) return name;
  if (const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey)); sn != nullptr) return sn;
  return "unknown";
}

// Refuses to prompt on the terminal for the pass phrase of an encrypted PEM key.
int no_passphrase(char*, int, int, void*) { return -1; }

base::Result<detail::BioPtr> mem_bio() {
  detail::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return base::fail(detail::openssl_error("out of memory"));
  return bio;
}

// The BIO reads `text` in place, so the text must outlive it; the PEM readers finish parsing
// before they return.
base::Result<detail::BioPtr> read_bio(std::string_view text) {
  // BIO_new_mem_buf() takes an int, and a negative length would make it look for a terminating
  // zero, which a string_view need not have.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("PEM text too long");
  detail::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return base::fail(detail::openssl_error("out of memory"));
  return bio;
}

// Finishes an i2d call that was given a null buffer pointer and so allocated the output itself:
// copies `len` bytes out and frees the buffer. A length of zero or less is that call's failure.
base::Result<Bytes> der_out(int len, unsigned char* buf, std::string_view what) {
  if (len <= 0 || buf == nullptr) return base::fail(detail::openssl_error(what));
  Bytes out(buf, buf + len);
  // Cleared as well as freed, since private_key_to_pkcs1_der() passes private key bytes through
  // here.
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  return out;
}

}  // namespace

KeyKind PublicKey::kind() const { return kind_of(pkey_.get()); }
std::string PublicKey::type_name() const { return type_name_of(pkey_.get()); }
bool PublicKey::equals(const PublicKey& other) const {
  // Two empty keys are equal; an empty one differs from any real key.
  if (!pkey_ || !other.pkey_) return !pkey_ && !other.pkey_;
  // Only 1 means equal. 0 is a different key, and negative values (different types, or a
  // comparison not supported) count as unequal too.
  const bool eq = EVP_PKEY_eq(pkey_.get(), other.pkey_.get()) == 1;
  // A failed comparison may leave entries in OpenSSL's error queue, which must not turn up in the
  // report of a later, unrelated failure.
  detail::clear_openssl_errors();
  return eq;
}
// The caller gives up its reference and must not free `pkey` afterwards.
PublicKey PublicKey::adopt(evp_pkey_st* pkey) {
  PublicKey k;
  k.pkey_ = share(pkey);
  return k;
}

KeyKind PrivateKey::kind() const { return kind_of(pkey_.get()); }
std::string PrivateKey::type_name() const { return type_name_of(pkey_.get()); }
// Makes no copy: the result refers to the same EVP_PKEY, private part included. The public key
// writers below encode just the public part of it.
PublicKey PrivateKey::public_key() const {
  if (!pkey_) return {};
  // adopt() takes over a reference, so one is added for it first. Without this, the two handles
  // would both free the single reference `pkey_` holds.
  EVP_PKEY_up_ref(pkey_.get());
  return PublicKey::adopt(pkey_.get());
}
PrivateKey PrivateKey::adopt(evp_pkey_st* pkey) {
  PrivateKey k;
  k.pkey_ = share(pkey);
  return k;
}

base::Result<Bytes> pub_key_to_der(const PublicKey& key) {
  if (!key) return base::fail("no public key");
  // Null makes i2d_PUBKEY() allocate the buffer, which der_out() then frees.
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key.native(), &buf);
  return der_out(len, buf, "failed to encode public key");
}

base::Result<std::string> pub_key_to_pem(const PublicKey& key) {
  if (!key) return base::fail("no public key");
  auto bio = mem_bio();
  if (!bio) return base::fail(bio.error());
  if (PEM_write_bio_PUBKEY(bio->get(), key.native()) != 1) {
    return base::fail(detail::openssl_error("failed to encode public key"));
  }
  return detail::bio_text(bio->get());
}

base::Result<PublicKey> public_key_from_der(ByteView der) {
  // d2i_PUBKEY() takes the length as a long, so a larger size must not reach the cast.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("DER too long");
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return base::fail(detail::openssl_error("invalid public key DER"));
  PublicKey key = PublicKey::adopt(pkey);
  // Parsing moved `p` past the bytes it used, so anything short of the end is left over: a 91-byte
  // key in 92 bytes of input fails. The key is already adopted and is freed on this return.
  if (p != der.data() + der.size()) return base::fail("trailing data after public key DER");
  return key;
}

base::Result<PublicKey> public_key_from_pem(std::string_view pem) {
  auto bio = read_bio(pem);
  if (!bio) return base::fail(bio.error());
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio->get(), nullptr, no_passphrase, nullptr);
  if (pkey == nullptr) return base::fail(detail::openssl_error("invalid public key PEM"));
  return PublicKey::adopt(pkey);
}

base::Result<PrivateKey> private_key_from_der(ByteView der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return base::fail("DER too long");
  const unsigned char* p = der.data();
  // Works out the key type from the structure and takes PKCS#8 as well as the traditional forms,
  // so it reads what both DER writers below produce.
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return base::fail(detail::openssl_error("invalid private key DER"));
  PrivateKey key = PrivateKey::adopt(pkey);
  if (p != der.data() + der.size()) return base::fail("trailing data after private key DER");
  return key;
}

base::Result<PrivateKey> private_key_from_pem(std::string_view pem) {
  auto bio = read_bio(pem);
  if (!bio) return base::fail(bio.error());
  // Takes PKCS#8 and traditional PEM blocks alike. For an encrypted one OpenSSL calls
  // no_passphrase(), whose -1 makes the read return null.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio->get(), nullptr, no_passphrase, nullptr);
  if (pkey == nullptr) return base::fail(detail::openssl_error("invalid private key PEM"));
  return PrivateKey::adopt(pkey);
}

base::Result<Bytes> private_key_to_pkcs8_der(const PrivateKey& key) {
  if (!key) return base::fail("no private key");
  auto bio = mem_bio();
  if (!bio) return base::fail(bio.error());
  // The null cipher means no encryption, which leaves the pass phrase arguments after it unused.
  if (i2d_PKCS8PrivateKey_bio(bio->get(), key.native(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(detail::openssl_error("failed to encode private key"));
  }
  return detail::bio_bytes(bio->get());
}

base::Result<std::string> private_key_to_pkcs8_pem(const PrivateKey& key) {
  if (!key) return base::fail("no private key");
  auto bio = mem_bio();
  if (!bio) return base::fail(bio.error());
  if (PEM_write_bio_PKCS8PrivateKey(bio->get(), key.native(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return base::fail(detail::openssl_error("failed to encode private key"));
  }
  return detail::bio_text(bio->get());
}

// The kind check is needed because i2d_PrivateKey() writes each type's own traditional form, which
// is PKCS#1 only for RSA. It also stops an empty key, reported as "none".
base::Result<Bytes> private_key_to_pkcs1_der(const PrivateKey& key) {
  if (key.kind() != KeyKind::rsa) return base::fail("not an RSA private key: " + key.type_name());
  unsigned char* buf = nullptr;
  int len = i2d_PrivateKey(key.native(), &buf);
  return der_out(len, buf, "failed to encode private key");
}

base::Result<std::string> private_key_to_pkcs1_pem(const PrivateKey& key) {
  if (key.kind() != KeyKind::rsa) return base::fail("not an RSA private key: " + key.type_name());
  auto bio = mem_bio();
  if (!bio) return base::fail(bio.error());
  // The _traditional call is what gives an "RSA PRIVATE KEY" block; plain
  // PEM_write_bio_PrivateKey() would write PKCS#8.
  if (PEM_write_bio_PrivateKey_traditional(bio->get(), key.native(), nullptr, nullptr, 0,
                                           nullptr, nullptr) != 1) {
    return base::fail(detail::openssl_error("failed to encode private key"));
  }
  return detail::bio_text(bio->get());
}

}  // namespace crypto
