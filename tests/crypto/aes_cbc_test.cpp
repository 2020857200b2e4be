#include "crypto/aes_cbc.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/pkcs7.h"
#include "openssl_cli.h"
#include "support.h"

namespace {

using crypto::Bytes;
using crypto_test::hex;
using crypto_test::ScratchDir;
using crypto_test::view;

// Deterministic filler so that every run checks the same bytes.
Bytes pattern(std::size_t n, unsigned seed) { return test_support::byte_pattern<Bytes>(n, seed); }

TEST(AesCbc, MatchesOpensslEncByteForByte) {
  ScratchDir dir;
  const Bytes iv = pattern(16, 99);
  struct Case {
    std::size_t key_size;
    const char* cipher;
  };
  for (Case c : {Case{16, "aes-128-cbc"}, Case{24, "aes-192-cbc"}, Case{32, "aes-256-cbc"}}) {
    const Bytes key = pattern(c.key_size, static_cast<std::uint8_t>(c.key_size));
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 4097u}) {
      SCOPED_TRACE(std::string(c.cipher) + " n=" + std::to_string(n));
      const Bytes plain = pattern(n, static_cast<std::uint8_t>(n));
      dir.write("plain.bin", plain);
      ASSERT_EQ(dir.openssl(std::string("enc -") + c.cipher + " -K " + hex(key) + " -iv " +
                            hex(iv) + " -in plain.bin -out theirs.bin"),
                0)
          << dir.output();
      const Bytes theirs = dir.read("theirs.bin");

      auto ours = crypto::encrypt_aes_cbc_with_iv(plain, key, iv);
      ASSERT_TRUE(ours.has_value()) << ours.error().text();
      EXPECT_EQ(hex(*ours), hex(theirs));

      auto back = crypto::decrypt_aes_cbc_with_iv(theirs, key, iv);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(*back, plain);

      // The chunk form is the same chain behind a random IV, which openssl decrypts too.
      auto chunk = crypto::encrypt_aes_cbc_with_rand_iv(plain, key);
      ASSERT_TRUE(chunk.has_value());
      ASSERT_EQ(chunk->size(), 16 + crypto::pkcs7_padded_len(n));
      dir.write("chunk_body.bin", crypto::ByteView(*chunk).subspan(16));
      ASSERT_EQ(dir.openssl(std::string("enc -d -") + c.cipher + " -K " + hex(key) + " -iv " +
                            hex(crypto::ByteView(*chunk).first(16)) +
                            " -in chunk_body.bin -out chunk_plain.bin"),
                0)
          << dir.output();
      EXPECT_EQ(dir.read("chunk_plain.bin"), plain);
    }
  }
}

TEST(AesCbc, ChunkFormSizesAndFreshIv) {
  const Bytes key = pattern(32, 1);
  struct Case {
    std::size_t plain, chunk;
  };
  for (Case c : {Case{0, 32}, Case{15, 32}, Case{16, 48}, Case{100, 128}}) {
    auto out = crypto::encrypt_aes_cbc_with_rand_iv(pattern(c.plain, 2), key);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.chunk) << c.plain;
  }
  const Bytes plain = pattern(1 << 20 | 3, 3);
  auto a = crypto::encrypt_aes_cbc_with_rand_iv(plain, key);
  auto b = crypto::encrypt_aes_cbc_with_rand_iv(plain, key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
  EXPECT_NE(Bytes(a->begin() + 16, a->begin() + 48), Bytes(b->begin() + 16, b->begin() + 48));
  auto back = crypto::decrypt_aes_cbc(*a, key);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, plain);

  // Into a kept buffer: the plaintext length comes back, the rest of the buffer is scratch.
  Bytes buffer(a->size() - 16, 0xEE);
  auto len = crypto::decrypt_aes_cbc_into(buffer, *a, key);
  ASSERT_TRUE(len.has_value()) << len.error().text();
  ASSERT_EQ(*len, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
  Bytes small(a->size() - 17);
  EXPECT_FALSE(crypto::decrypt_aes_cbc_into(small, *a, key));
  // A wrong key's garbage passes the padding check about once in 256 IVs, so that check is made
  // on a chunk with a fixed IV, whose outcome is always the same.
  const Bytes fixed_iv = pattern(16, 8);
  auto fixed_body = crypto::encrypt_aes_cbc_with_iv(plain, key, fixed_iv);
  ASSERT_TRUE(fixed_body.has_value());
  Bytes fixed = fixed_iv;
  fixed.insert(fixed.end(), fixed_body->begin(), fixed_body->end());
  ASSERT_TRUE(crypto::decrypt_aes_cbc_into(buffer, fixed, key));
  EXPECT_FALSE(crypto::decrypt_aes_cbc_into(buffer, fixed, pattern(32, 9)));

  // A zero IV makes the given-IV form deterministic and leaves the IV out.
  const Bytes zero_iv(16, 0);
  auto d1 = crypto::encrypt_aes_cbc_with_iv(plain, key, zero_iv);
  auto d2 = crypto::encrypt_aes_cbc_with_iv(plain, key, zero_iv);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  EXPECT_EQ(d1->size(), crypto::pkcs7_padded_len(plain.size()));
}

TEST(AesCbc, WrongKeyOrDamagedChunkIsAnErrorNotPlaintext) {
  const Bytes key = pattern(32, 7);
  const Bytes iv = pattern(16, 8);
  int wrong_key_accepted = 0;
  int damage_accepted = 0;
  for (int i = 0; i < 64; ++i) {
    const Bytes plain = pattern(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    auto chunk = crypto::encrypt_aes_cbc_with_iv(plain, key, iv);
    ASSERT_TRUE(chunk.has_value());
    const Bytes other_key = crypto::sha256(pattern(40, static_cast<std::uint8_t>(100 + i)));
    if (crypto::decrypt_aes_cbc_with_iv(*chunk, other_key, iv)) ++wrong_key_accepted;
    Bytes damaged = *chunk;
    damaged[damaged.size() - 1 - static_cast<std::size_t>(i % 16)] ^= 0x5A;
    if (crypto::decrypt_aes_cbc_with_iv(damaged, key, iv)) ++damage_accepted;
  }
  // Garbage ending in a single 0x01 byte is valid padding, so about one in 256 attempts gets
  // through; a check of the last byte alone would let nearly all of them through.
  EXPECT_LE(wrong_key_accepted, 2);
  EXPECT_LE(damage_accepted, 2);
}

TEST(AesCbc, RefusesBadKeysIvsAndTruncatedInput) {
  const Bytes plain = pattern(40, 4);
  const Bytes key31 = pattern(31, 5);
  const Bytes key = pattern(32, 5);
  const Bytes iv = pattern(16, 6);
  const std::string bad_key = "invalid AES key: invalid key size 31";

  Bytes dest(48);
  auto e1 = crypto::encrypt_aes_cbc(dest, plain, key31, iv);
  auto e2 = crypto::encrypt_aes_cbc_with_iv(plain, key31, iv);
  auto e3 = crypto::encrypt_aes_cbc_with_rand_iv(plain, key31);
  auto good = crypto::encrypt_aes_cbc_with_rand_iv(plain, key);
  ASSERT_TRUE(good.has_value());
  auto e4 = crypto::decrypt_aes_cbc(*good, key31);
  ASSERT_FALSE(e1 || e2 || e3 || e4);
  for (const base::Error* e : {&e1.error(), &e2.error(), &e3.error(), &e4.error()}) {
    EXPECT_EQ(e->text(), bad_key);
    ASSERT_NE(e->cause(), nullptr);
    EXPECT_EQ(e->cause()->text(), "invalid key size 31");
  }

  EXPECT_FALSE(crypto::encrypt_aes_cbc_with_iv(plain, key, pattern(15, 1)));
  Bytes small(47);
  EXPECT_FALSE(crypto::encrypt_aes_cbc(small, plain, key, iv));
  EXPECT_FALSE(crypto::decrypt_aes_cbc(Bytes(15, 0), key));
  EXPECT_FALSE(crypto::decrypt_aes_cbc(Bytes(16, 0), key));  // an IV and nothing after it
  EXPECT_FALSE(crypto::decrypt_aes_cbc(Bytes(good->begin(), good->end() - 1), key));

  // In place: destination and data start at the same address.
  Bytes buf(crypto::pkcs7_padded_len(plain.size()));
  std::copy(plain.begin(), plain.end(), buf.begin());
  ASSERT_TRUE(crypto::encrypt_aes_cbc(buf, crypto::ByteView(buf).first(plain.size()), key, iv));
  EXPECT_EQ(buf, *crypto::encrypt_aes_cbc_with_iv(plain, key, iv));
}

}  // namespace
