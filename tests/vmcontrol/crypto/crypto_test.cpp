// What the VM-control layer adds to the crypto library, checked against keys and signatures
// made by the openssl command: the id-ecDH identifiers, P-256 only, PSS with a 32-byte salt, the
// key-kind texts, and AES-GCM with the tag apart.
#include "vmcontrol/crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "crypto/ec.h"
#include "support.h"

namespace vmcontrol {
namespace {

// Fixture for the tests that need the openssl command. gtest builds a new fixture object for each
// test, so each one works in its own scratch folder, and the helpers hand data to openssl and back
// as files named relative to that folder.
class VmCrypto : public ::testing::Test {
 protected:
  // Runs openssl inside the scratch folder; true when it succeeded.
  bool openssl(const std::string& args) {
    // Only the folder is quoted; `args` reaches the shell as written, so a caller must quote
    // anything the shell would treat specially.
    auto r = test_support::run_command("cd " + test_support::shell_quote(dir_.str()) + " && openssl " + args);
    // A failure is recorded here together with openssl's output but doesn't stop the test, so
    // callers check the returned bool before they read the files the command should have made.
    EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
    return r.status == 0;
  }
  // A file that can't be opened gives empty bytes rather than an error, so a wrong name shows up
  // later as a parse or size failure.
  base::Bytes read(const std::string& name) {
    std::ifstream in(dir_.file(name), std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const base::Bytes& b) {
    test_support::write_file(dir_.file(name), base::to_string(b));
  }
  // The DER public key and PEM private key of a new EC key on `curve`.
  std::pair<base::Bytes, std::string> ec_key(const std::string& curve) {
    // The private key is written first because the second command derives the public half from it.
    // Both use fixed file names, so a second call overwrites the first pair. If either command
    // fails, both halves come back empty.
    if (!openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out ec.pem") ||
        !openssl("pkey -in ec.pem -pubout -outform DER -out ec.der")) {
      return {};
    }
    return {read("ec.der"), test_support::read_file(dir_.file("ec.pem"))};
  }

  test_support::TempDir dir_{"vmcrypto-test"};
};

// The SubjectPublicKeyInfo with its algorithm identifier replaced and both lengths fixed.
base::Bytes with_algorithm(const base::Bytes& der, const base::Bytes& oid) {
  // 30 59 | 30 13 | 06 07 <id-ecPublicKey> | 06 08 <P-256> | 03 42 <point>
  const std::size_t shrink = 9 - oid.size();
  // Both enclosing lengths count the identifier, so both drop by the bytes saved. A 7-byte
  // identifier saves 2, turning 0x59 into 0x57 and 0x13 into 0x11; a 6-byte one saves 3, giving
  // 0x56 and 0x10.
  base::Bytes out = {0x30, static_cast<std::uint8_t>(der[1] - shrink), 0x30, static_cast<std::uint8_t>(der[3] - shrink)};
  out.insert(out.end(), oid.begin(), oid.end());
  // Skips the 4 header bytes and the 9-byte id-ecPublicKey identifier, then keeps the curve
  // identifier and the point as they were.
  out.insert(out.end(), der.begin() + 4 + 9, der.end());
  return out;
}

TEST_F(VmCrypto, EcdhIdentifiersParseToTheSameKey) {
  auto [der, pem] = ec_key("prime256v1");
  // with_algorithm works with fixed offsets, which hold only for this layout: 2 header bytes plus
  // 0x59 (89) bytes of content make 91.
  ASSERT_EQ(der.size(), 91u);
  auto original = key_from_der(der);
  ASSERT_TRUE(original);
  for (const base::Bytes& oid : {base::Bytes{0x06, 0x05, 0x2b, 0x81, 0x04, 0x01, 0x0c},  // 1.3.132.1.12
                                 base::Bytes{0x06, 0x04, 0x2b, 0x81, 0x04, 0x70}}) {     // 1.3.132.112
    const base::Bytes patched = with_algorithm(der, oid);
    auto converted = convert_ecdh_to_ec_pub(patched);
    ASSERT_TRUE(converted) << converted.error().text();
    // The conversion has to give back openssl's encoding byte for byte, which also proves that
    // both lengths were restored.
    EXPECT_EQ(*converted, der);
    auto key = public_ecdh_key_from_der(patched);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_TRUE(key->equals(*original));
    // Encoding the key again gives the id-ecPublicKey form, so the identifier it was read with
    // leaves no trace.
    EXPECT_EQ(key_to_der(*key).value_or(base::Bytes{}), der);
  }
  // The plain form passes through unchanged.
  auto same = public_ecdh_key_from_der(der);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->equals(*original));

  // In order: no input, bytes that form no sequence, a key cut off after 40 of its 91 bytes, and
  // an indefinite length (0x80), which DER forbids.
  for (const base::Bytes& garbage : {base::Bytes{}, base::Bytes{0x01, 0x02, 0x03},
                                     base::Bytes(der.begin(), der.begin() + 40), base::Bytes{0x30, 0x80, 0x00, 0x00}}) {
    auto r = public_ecdh_key_from_der(garbage);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("invalid DER: ")) << r.error().text();
  }
}

TEST_F(VmCrypto, OnlyP256AndPointsOnTheCurve) {
  auto [p384, p384_pem] = ec_key("secp384r1");
  ASSERT_FALSE(p384.empty());
  auto refused = public_ecdh_key_from_der(p384);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsupported curve P-384: P-256 required");
  auto p384_key = crypto::private_key_from_pem(p384_pem);
  auto p384_pub = key_from_der(p384);
  ASSERT_TRUE(p384_key && p384_pub);
  auto mine = generate_key();
  ASSERT_TRUE(mine);
  // Here the two curves differ; in the next call both keys are P-384 and would match, yet the
  // answer must be the same refusal.
  EXPECT_EQ(vmcontrol::derive_shared_secret(mine->private_key, *p384_pub).error().text(), "unsupported curve P-384: P-256 required");
  EXPECT_EQ(vmcontrol::derive_shared_secret(*p384_key, *p384_pub).error().text(), "unsupported curve P-384: P-256 required");

  // Y changed in its last byte: no longer on the curve, refused by the parser before any use.
  auto [der, pem] = ec_key("prime256v1");
  base::Bytes off = der;
  // The encoding ends with Y, so the structure and lengths stay valid and only the curve equation
  // can give the change away.
  off.back() ^= 1;
  EXPECT_FALSE(public_ecdh_key_from_der(off));
  EXPECT_FALSE(key_from_der(off));

  // Both ends agree with a key of openssl's; the secret never starts with a zero byte.
  auto theirs = crypto::private_key_from_pem(pem);
  auto their_pub = public_ecdh_key_from_der(der);
  ASSERT_TRUE(theirs && their_pub);
  auto ours = vmcontrol::derive_shared_secret(mine->private_key, *their_pub);
  ASSERT_TRUE(ours);
  // If the second derivation fails, value_or turns it into empty bytes, which then fail the
  // comparison.
  EXPECT_EQ(*ours, vmcontrol::derive_shared_secret(*theirs, mine->public_key).value_or(base::Bytes{}));
  // A P-256 secret is a 32-byte coordinate, and with leading zeros dropped it can be shorter, so
  // an exact size check would fail now and then.
  EXPECT_LE(ours->size(), 32u);
  EXPECT_NE(ours->front(), 0);
}

TEST_F(VmCrypto, PssSaltIsExactly32) {
  ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"));
  ASSERT_TRUE(openssl("pkey -in rsa.pem -pubout -outform DER -out rsa.der"));
  const base::Bytes digest = sha256(crypto::bytes_of("the key bytes"));
  // pkeyutl signs its input as a ready digest and does not hash it again, so the file holds the
  // SHA-256 value and not the message.
  write("digest.bin", digest);
  // The salt length is left out so that each command below adds its own.
  const std::string pss = "pkeyutl -inkey rsa.pem -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss "
                          "-pkeyopt rsa_mgf1_md:sha256 -in digest.bin ";
  ASSERT_TRUE(openssl(pss + "-sign -pkeyopt rsa_pss_saltlen:20 -out sig20.bin"));
  ASSERT_TRUE(openssl(pss + "-sign -pkeyopt rsa_pss_saltlen:32 -out sig32.bin"));
  auto pub = key_from_der(read("rsa.der"));
  ASSERT_TRUE(pub);
  // Key, digest and padding are the same for both signatures, so the salt length alone accounts
  // for the refusal.
  EXPECT_FALSE(verify_pss(*pub, digest, read("sig20.bin")));
  EXPECT_TRUE(verify_pss(*pub, digest, read("sig32.bin")));

  auto priv = crypto::private_key_from_pem(test_support::read_file(dir_.file("rsa.pem")));
  ASSERT_TRUE(priv);
  auto ours = sign_pss(*priv, digest);
  ASSERT_TRUE(ours);
  write("ours.bin", *ours);
  // openssl is told to expect 32 bytes of salt, so this fails if sign_pss uses another length.
  EXPECT_TRUE(openssl(pss + "-verify -pkeyopt rsa_pss_saltlen:32 -sigfile ours.bin"));

  // Wrong key kinds, each with its own text.
  auto ec = generate_key();
  ASSERT_TRUE(ec);
  EXPECT_EQ(sign_pss(ec->private_key, digest).error().text(), "SignPSS: expected an RSA private key, got EC");
  EXPECT_EQ(verify_pss(ec->public_key, digest, *ours).error().text(), "VerifyPSS: expected an RSA public key, got EC");
  // First a usable private key meets an RSA peer, then an RSA private key meets a usable peer, so
  // the check on each side is reached by itself.
  EXPECT_EQ(vmcontrol::derive_shared_secret(ec->private_key, *pub).error().text(), "Unsupported public key type RSA");
  EXPECT_EQ(vmcontrol::derive_shared_secret(*priv, ec->public_key).error().text(), "Unsupported private key type RSA");
  auto rsa_as_ecdh = public_ecdh_key_from_der(read("rsa.der"));
  ASSERT_FALSE(rsa_as_ecdh);  // RSA parameters are no named curve
  EXPECT_TRUE(rsa_as_ecdh.error().text().starts_with("invalid DER: ")) << rsa_as_ecdh.error().text();
}

TEST(VmCryptoPlain, AesGcmWithTheTagApart) {
  const base::Bytes key(32, 7), nonce(12, 1);
  // With nothing to encrypt, the tag is still made and must still verify.
  auto empty = encrypt_aes_gcm(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ciphertext.empty());
  EXPECT_EQ(empty->tag.size(), 16u);
  EXPECT_TRUE(decrypt_aes_gcm(key, nonce, empty->ciphertext, empty->tag));

  const base::Bytes msg = base::to_bytes("sealed frame");
  auto sealed = encrypt_aes_gcm(key, nonce, msg);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->ciphertext.size(), msg.size());
  EXPECT_EQ(decrypt_aes_gcm(key, nonce, sealed->ciphertext, sealed->tag).value_or(base::Bytes{}), msg);
  base::Bytes flipped = sealed->tag;
  // One changed bit in the tag is enough for decryption to fail, though the ciphertext is
  // untouched.
  flipped[5] ^= 0x10;
  EXPECT_FALSE(decrypt_aes_gcm(key, nonce, sealed->ciphertext, flipped));

  // AES keys have 16, 24 or 32 bytes, so 20 must be refused.
  EXPECT_FALSE(encrypt_aes_gcm(base::Bytes(20, 7), nonce, msg));
  EXPECT_EQ(encrypt_aes_gcm(key, base::Bytes(11, 1), msg).error().text(), "invalid GCM nonce length 11: must be 12 bytes");
  set_fips_mode();
  set_fips_mode_off();
}

TEST(VmCryptoPlain, AlphanumericStrings) {
  auto a = random_alphanumeric_string(32);
  auto b = random_alphanumeric_string(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  })) << *a;
  EXPECT_NE(*a, *b);
  // The fallback "x" tells a failure apart from the empty string that a length of zero should
  // give.
  EXPECT_EQ(random_alphanumeric_string(0).value_or("x"), "");

  std::array<std::uint8_t, 64> buf{};
  ASSERT_TRUE(random_bytes(std::span<std::uint8_t>(buf)));
  // The buffer starts as zeros, so a call that reports success without filling it is caught; 64
  // random bytes that are all zero are not a practical concern.
  EXPECT_TRUE(std::any_of(buf.begin(), buf.end(), [](std::uint8_t x) { return x != 0; }));
}

}  // namespace
}  // namespace vmcontrol
