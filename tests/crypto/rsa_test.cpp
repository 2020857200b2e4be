#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include "crypto/ec.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "openssl_cli.h"

namespace {

using crypto::Bytes;
using crypto_test::ScratchDir;
using crypto_test::view;

// One key per test process: generation is the slow part.
const crypto::PrivateKey& test_key() {
  static const crypto::PrivateKey key = [] {
    auto k = crypto::gen_key_rsa();
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

// Writes our key as "priv.pem" (PKCS#8) and "pub.pem" (PKIX) for the openssl command.
void write_keys(const ScratchDir& dir) {
  auto priv = crypto::private_key_to_pkcs8_pem(test_key());
  auto pub = crypto::pub_key_to_pem(crypto::rsa_pub_from_key(test_key()));
  ASSERT_TRUE(priv && pub);
  dir.write("priv.pem", *priv);
  dir.write("pub.pem", *pub);
}

const std::string kPss =
    " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_mgf1_md:sha256";
const std::string kOaep =
    " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";

TEST(Rsa, GeneratedKeyShapeAndPkixDer) {
  crypto::PublicKey pub = crypto::rsa_pub_from_key(test_key());
  EXPECT_EQ(pub.native(), test_key().native());  // the same object, not a copy
  auto numbers = crypto::rsa_public_numbers(pub);
  ASSERT_TRUE(numbers.has_value());
  ASSERT_EQ(numbers->modulus.size(), 256u);
  EXPECT_GE(numbers->modulus[0], 0x80);
  EXPECT_EQ(numbers->exponent, (Bytes{0x01, 0x00, 0x01}));

  auto der = crypto::pub_key_to_der(pub);
  ASSERT_TRUE(der.has_value());
  ScratchDir dir;
  dir.write("pub.der", *der);
  ASSERT_EQ(dir.openssl("pkey -pubin -inform DER -in pub.der -noout -text"), 0) << dir.output();
  EXPECT_NE(dir.output().find("Public-Key: (2048 bit)"), std::string::npos) << dir.output();

  auto parsed = crypto::public_key_from_der(*der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind(), crypto::KeyKind::rsa);
  EXPECT_TRUE(parsed->equals(pub));
  auto rebuilt = crypto::rsa_public_from_numbers(numbers->modulus, numbers->exponent);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt->equals(pub));

  Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(crypto::public_key_from_der(trailing));
  EXPECT_FALSE(crypto::public_key_from_der(Bytes(der->begin(), der->end() - 1)));
}

TEST(Rsa, PssInteroperatesWithOpenssl) {
  ScratchDir dir;
  write_keys(dir);
  const Bytes digest = crypto::sha256(view("server token and client token"));
  dir.write("digest.bin", digest);

  struct Case {
    int salt_length;
    const char* openssl_salt;  // what openssl must accept
    const char* openssl_wrong;  // what openssl must refuse, or nullptr
  };
  for (Case c : {Case{32, "32", "20"}, Case{crypto::kPssSaltLengthEqualsHash, "32", "20"},
                 Case{crypto::kPssSaltLengthAuto, "32", nullptr}, Case{20, "20", "32"}}) {
    SCOPED_TRACE(c.salt_length);
    auto sig = crypto::sign_pss_sha256(test_key(), digest, c.salt_length);
    ASSERT_TRUE(sig.has_value()) << sig.error().text();
    EXPECT_EQ(sig->size(), 256u);
    dir.write("sig.bin", *sig);
    EXPECT_EQ(dir.openssl("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin" +
                          kPss + " -pkeyopt rsa_pss_saltlen:" + c.openssl_salt),
              0)
        << dir.output();
    if (c.openssl_wrong != nullptr) {
      EXPECT_NE(dir.openssl("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin" +
                            kPss + " -pkeyopt rsa_pss_saltlen:" + c.openssl_wrong),
                0);
    }
  }

  // A signature made by openssl with a 32-byte salt, and one with a 20-byte salt.
  crypto::PublicKey pub = crypto::rsa_pub_from_key(test_key());
  ASSERT_EQ(dir.openssl("pkeyutl -sign -inkey priv.pem -in digest.bin -out s32.bin" + kPss +
                        " -pkeyopt rsa_pss_saltlen:32"),
            0)
      << dir.output();
  ASSERT_EQ(dir.openssl("pkeyutl -sign -inkey priv.pem -in digest.bin -out s20.bin" + kPss +
                        " -pkeyopt rsa_pss_saltlen:20"),
            0)
      << dir.output();
  const Bytes s32 = dir.read("s32.bin");
  const Bytes s20 = dir.read("s20.bin");
  EXPECT_TRUE(crypto::verify_pss_sha256(pub, digest, s32, 32));
  EXPECT_TRUE(crypto::verify_pss_sha256(pub, digest, s32, crypto::kPssSaltLengthEqualsHash));
  EXPECT_FALSE(crypto::verify_pss_sha256(pub, digest, s20, crypto::kPssSaltLengthEqualsHash));
  EXPECT_TRUE(crypto::verify_pss_sha256(pub, digest, s20, 20));
  EXPECT_TRUE(crypto::verify_pss_sha256(pub, digest, s20, crypto::kPssSaltLengthAuto));
  Bytes other = digest;
  other[0] ^= 1;
  auto bad = crypto::verify_pss_sha256(pub, other, s32, 32);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("verification error", 0), 0u) << bad.error().text();

  EXPECT_FALSE(crypto::sign_pss_sha256(test_key(), Bytes(31, 0), 32));  // not a SHA-256 digest
  EXPECT_FALSE(crypto::sign_pss_sha256(test_key(), digest, -2));
}

TEST(Rsa, OaepWrapsAndUnwrapsBothWays) {
  ScratchDir dir;
  write_keys(dir);
  crypto::PublicKey pub = crypto::rsa_pub_from_key(test_key());
  for (std::size_t n : {1u, 32u, 190u}) {
    SCOPED_TRACE(n);
    const Bytes key_bytes(n, static_cast<std::uint8_t>(n));
    auto wrapped = crypto::encrypt_oaep_sha256(pub, key_bytes);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text();
    EXPECT_EQ(wrapped->size(), 256u);
    dir.write("wrapped.bin", *wrapped);
    ASSERT_EQ(dir.openssl("pkeyutl -decrypt -inkey priv.pem -in wrapped.bin -out unwrapped.bin" +
                          kOaep),
              0)
        << dir.output();
    EXPECT_EQ(dir.read("unwrapped.bin"), key_bytes);

    dir.write("plain.bin", key_bytes);
    ASSERT_EQ(dir.openssl("pkeyutl -encrypt -pubin -inkey pub.pem -in plain.bin -out theirs.bin" +
                          kOaep),
              0)
        << dir.output();
    auto unwrapped = crypto::decrypt_oaep_sha256(test_key(), dir.read("theirs.bin"));
    ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().text();
    EXPECT_EQ(*unwrapped, key_bytes);
  }
  auto a = crypto::encrypt_oaep_sha256(pub, Bytes(32, 1));
  auto b = crypto::encrypt_oaep_sha256(pub, Bytes(32, 1));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh seed each time
  EXPECT_FALSE(crypto::encrypt_oaep_sha256(pub, Bytes(191, 1)));
}

TEST(Rsa, Pkcs1v15InteroperatesWithOpensslDgst) {
  ScratchDir dir;
  write_keys(dir);
  const std::string message = "configuration bytes\n[ENDCONFIGURATION]";
  dir.write("msg.bin", message);
  auto sig = crypto::sign_pkcs1v15_sha256(test_key(), view(message));
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  dir.write("sig.bin", *sig);
  ASSERT_EQ(dir.openssl("dgst -sha256 -verify pub.pem -signature sig.bin msg.bin"), 0)
      << dir.output();
  EXPECT_NE(dir.output().find("Verified OK"), std::string::npos);

  ASSERT_EQ(dir.openssl("dgst -sha256 -sign priv.pem -out theirs.bin msg.bin"), 0) << dir.output();
  crypto::PublicKey pub = crypto::rsa_pub_from_key(test_key());
  EXPECT_TRUE(crypto::verify_pkcs1v15_sha256(pub, view(message), dir.read("theirs.bin")));
  EXPECT_FALSE(crypto::verify_pkcs1v15_sha256(pub, view(message + " "), dir.read("theirs.bin")));
  // The digest form accepts openssl's signature of the message through the message's digest.
  EXPECT_TRUE(crypto::verify_pkcs1v15_sha256_digest(pub, crypto::sha256(view(message)), dir.read("theirs.bin")));
  EXPECT_FALSE(crypto::verify_pkcs1v15_sha256_digest(pub, crypto::sha256(view(message + " ")), dir.read("theirs.bin")));
  EXPECT_FALSE(crypto::verify_pkcs1v15_sha256_digest(pub, Bytes(31, 0), dir.read("theirs.bin")));
}

TEST(Rsa, PrivateKeyFormsReadAndWrittenWithOpenssl) {
  ScratchDir dir;
  ASSERT_EQ(dir.openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out theirs.pem"), 0)
      << dir.output();
  ASSERT_EQ(dir.openssl("rsa -in theirs.pem -traditional -outform DER -out theirs_pkcs1.der"), 0)
      << dir.output();
  ASSERT_EQ(dir.openssl("rsa -in theirs.pem -traditional -out theirs_pkcs1.pem"), 0)
      << dir.output();
  ASSERT_EQ(dir.openssl("pkcs8 -topk8 -nocrypt -in theirs.pem -outform DER -out theirs_pkcs8.der"), 0)
      << dir.output();
  ASSERT_EQ(dir.openssl("pkey -in theirs.pem -pubout -outform DER -out theirs_pub.der"), 0)
      << dir.output();
  ASSERT_EQ(dir.openssl("pkey -in theirs.pem -aes256 -passout pass:secret -out locked.pem"), 0)
      << dir.output();

  auto pub = crypto::public_key_from_der(dir.read("theirs_pub.der"));
  ASSERT_TRUE(pub.has_value());
  std::vector<crypto::PrivateKey> keys;
  for (const char* pem : {"theirs.pem", "theirs_pkcs1.pem"}) {
    auto k = crypto::private_key_from_pem(dir.read_text(pem));
    ASSERT_TRUE(k.has_value()) << pem << ": " << k.error().text();
    keys.push_back(*k);
  }
  for (const char* der : {"theirs_pkcs1.der", "theirs_pkcs8.der"}) {
    auto k = crypto::private_key_from_der(dir.read(der));
    ASSERT_TRUE(k.has_value()) << der << ": " << k.error().text();
    keys.push_back(*k);
  }
  for (const auto& k : keys) {
    EXPECT_EQ(k.kind(), crypto::KeyKind::rsa);
    EXPECT_TRUE(k.public_key().equals(*pub));
  }
  // An encrypted key is refused without asking for a pass phrase.
  EXPECT_FALSE(crypto::private_key_from_pem(dir.read_text("locked.pem")));

  // Our PKCS#1 and PKCS#8 forms read back with openssl as the same key.
  auto pkcs1 = crypto::private_key_to_pkcs1_pem(keys[0]);
  auto pkcs1_der = crypto::private_key_to_pkcs1_der(keys[0]);
  auto pkcs8_der = crypto::private_key_to_pkcs8_der(keys[0]);
  ASSERT_TRUE(pkcs1 && pkcs1_der && pkcs8_der);
  EXPECT_EQ(pkcs1->rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(*pkcs1_der, dir.read("theirs_pkcs1.der"));
  EXPECT_EQ(*pkcs8_der, dir.read("theirs_pkcs8.der"));
  dir.write("ours_pkcs1.pem", *pkcs1);
  ASSERT_EQ(dir.openssl("rsa -in ours_pkcs1.pem -check -noout"), 0) << dir.output();
}

TEST(Rsa, RefusesKeysOfAnotherKind) {
  auto ec = crypto::gen_key_ec();
  ASSERT_TRUE(ec.has_value());
  const Bytes digest(32, 7);
  auto sig = crypto::sign_pss_sha256(ec->private_key, digest, 32);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(), "not an RSA private key: EC");
  EXPECT_FALSE(crypto::verify_pss_sha256(ec->public_key, digest, Bytes(256, 0), 32));
  EXPECT_FALSE(crypto::encrypt_oaep_sha256(ec->public_key, digest));
  EXPECT_FALSE(crypto::rsa_public_numbers(ec->public_key));
  EXPECT_FALSE(crypto::private_key_to_pkcs1_der(ec->private_key));
  EXPECT_FALSE(crypto::sign_pss_sha256(crypto::PrivateKey(), digest, 32));
  EXPECT_FALSE(crypto::pub_key_to_der(crypto::PublicKey()));
}

}  // namespace
