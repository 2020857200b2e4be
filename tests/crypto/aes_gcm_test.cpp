#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "openssl_cli.h"

namespace {

using crypto::Bytes;
using crypto_test::hex;
using crypto_test::unhex;
using crypto_test::view;

TEST(AesGcm, KnownAnswerAndRoundTrip) {
  // Test case 2 of the original GCM submission: zero key, zero nonce, one zero block.
  auto sealed = crypto::encrypt_aes_gcm(Bytes(16, 0), Bytes(12, 0), Bytes(16, 0));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(hex(sealed->ciphertext), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(sealed->tag), "ab6e47d42cec13bdf53a67b21257bddf");

  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes nonce = unhex("0a0b0c0d0e0f101112131415");
  for (std::size_t n : {0u, 1u, 16u, 1000u}) {
    const Bytes msg(n, 0x5C);
    auto s = crypto::encrypt_aes_gcm(key, nonce, msg, view("header"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ciphertext.size(), n);
    EXPECT_EQ(s->tag.size(), 16u);
    auto opened = crypto::decrypt_aes_gcm(key, nonce, s->ciphertext, s->tag, view("header"));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(*opened, msg);

    // Only ciphertext ‖ tag matters: the whole sealed output with an empty tag opens too.
    Bytes joined = s->ciphertext;
    joined.insert(joined.end(), s->tag.begin(), s->tag.end());
    auto opened_joined = crypto::decrypt_aes_gcm(key, nonce, joined, {}, view("header"));
    ASSERT_TRUE(opened_joined.has_value());
    EXPECT_EQ(*opened_joined, msg);

    Bytes bad_tag = s->tag;
    bad_tag[3] ^= 0x01;
    auto forged = crypto::decrypt_aes_gcm(key, nonce, s->ciphertext, bad_tag, view("header"));
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error().text(), "message authentication failed");
    EXPECT_FALSE(crypto::decrypt_aes_gcm(key, nonce, s->ciphertext, s->tag, view("other")));
  }
}

TEST(AesGcm, RefusesBadParameters) {
  auto bad_key = crypto::encrypt_aes_gcm(Bytes(20, 1), Bytes(12, 0), view("m"));
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().text(), "invalid AES key: invalid key size 20");
  EXPECT_FALSE(crypto::encrypt_aes_gcm(Bytes(32, 1), Bytes(11, 0), view("m")));
  EXPECT_FALSE(crypto::decrypt_aes_gcm(Bytes(32, 1), Bytes(13, 0), Bytes(16, 0), {}));
  EXPECT_FALSE(crypto::decrypt_aes_gcm(Bytes(32, 1), Bytes(12, 0), Bytes(15, 0), {}));
}

TEST(AesGcm, AKeptContextSealsAndOpensAsTheOneShotCalls) {
  const Bytes k1(32, 0x11), k2(32, 0x22), k16(16, 0x33);
  Bytes k1_last = k1, k1_middle = k1;  // k1 but for one bit of its last byte, or of its 13th
  k1_last[31] ^= 1;
  k1_middle[12] ^= 0x80;
  struct Case {
    const Bytes* key;
    std::uint8_t nonce;
    std::size_t size;
  };
  // The same key under new nonces, another key, a key of another length, and back; keys that
  // differ from the one before in a single bit.
  const Case cases[] = {{&k1, 0, 64}, {&k1, 1, 0},       {&k1, 2, 70000}, {&k2, 3, 17},        {&k16, 4, 33},
                        {&k1, 5, 64}, {&k1_last, 6, 64}, {&k1, 7, 64},    {&k1_middle, 8, 64}, {&k1, 9, 64}};
  crypto::GcmContext sealer, opener;
  for (const auto& c : cases) {
    const Bytes nonce(12, c.nonce);
    Bytes msg(c.size);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + c.nonce);
    auto expected = crypto::encrypt_aes_gcm(*c.key, nonce, msg);
    ASSERT_TRUE(expected.has_value());
    Bytes cipher(msg.size()), tag(crypto::kGcmTagSize);
    ASSERT_TRUE(sealer.encrypt_into(*c.key, nonce, msg, cipher, tag));
    EXPECT_EQ(cipher, expected->ciphertext);
    EXPECT_EQ(tag, expected->tag);

    // A forged tag fails and leaves the context fit for the next message.
    Bytes forged = tag;
    forged[0] ^= 1;
    Bytes out(msg.size());
    auto refused = opener.decrypt_into(*c.key, nonce, cipher, forged, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "message authentication failed");
    ASSERT_TRUE(opener.decrypt_into(*c.key, nonce, cipher, tag, out));
    EXPECT_EQ(out, msg);
  }
  // A copy starts afresh and seals alike; bad parameters fail as in the one-shot calls.
  crypto::GcmContext copy = sealer;
  Bytes cipher(3), tag(crypto::kGcmTagSize);
  ASSERT_TRUE(copy.encrypt_into(k2, Bytes(12, 9), view("abc"), cipher, tag));
  EXPECT_EQ(cipher, crypto::encrypt_aes_gcm(k2, Bytes(12, 9), view("abc"))->ciphertext);
  EXPECT_EQ(copy.encrypt_into(Bytes(20, 1), Bytes(12, 0), view("abc"), cipher, tag).error().text(),
            "invalid AES key: invalid key size 20");
  EXPECT_FALSE(copy.encrypt_into(k2, Bytes(11, 0), view("abc"), cipher, tag));
  EXPECT_FALSE(copy.decrypt_into(k2, Bytes(12, 0), cipher, Bytes(15, 0), cipher));
}

// A kept context's nonces: a counter moved on by one (as the secure channel's are), one whose
// last 8 bytes roll over into the first 4, one that goes back or jumps, and one whose first 4
// bytes change. Every frame is sealed as the one-shot call seals it and opens both ways.
TEST(AesGcm, AKeptContextSealsEveryNonceItIsGiven) {
  const Bytes key(32, 0x5a);
  auto nonce = [](std::uint32_t fixed, std::uint64_t counter) {
    Bytes n(12);
    for (int i = 0; i < 4; ++i) n[i] = static_cast<std::uint8_t>(fixed >> (8 * (3 - i)));
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
    return n;
  };
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  const std::vector<Bytes> nonces = {
      nonce(7, 0),        nonce(7, 1),    nonce(7, 2),  // counted on
      nonce(7, kTop - 1), nonce(7, kTop), nonce(8, 0),  // the last 8 bytes roll over
      nonce(8, 1),        nonce(8, 1),    nonce(8, 0),  // the same again, and back
      nonce(8, 1000),     nonce(9, 1001), nonce(0xffffffff, 5), nonce(0, 0),
  };
  crypto::GcmContext sealer, opener;
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    SCOPED_TRACE(hex(nonces[i]));
    Bytes msg(64 + i, static_cast<std::uint8_t>(i));
    auto expected = crypto::encrypt_aes_gcm(key, nonces[i], msg);
    ASSERT_TRUE(expected.has_value());
    Bytes cipher(msg.size()), tag(crypto::kGcmTagSize);
    ASSERT_TRUE(sealer.encrypt_into(key, nonces[i], msg, cipher, tag));
    EXPECT_EQ(cipher, expected->ciphertext);
    EXPECT_EQ(tag, expected->tag);
    Bytes out(msg.size());
    ASSERT_TRUE(opener.decrypt_into(key, nonces[i], cipher, tag, out));
    EXPECT_EQ(out, msg);
    // Under the nonce after it (or before it) the frame does not open, and the context still
    // opens the right one after that.
    const Bytes& other = nonces[(i + 1) % nonces.size()] == nonces[i] ? nonces[(i + 2) % nonces.size()]
                                                                      : nonces[(i + 1) % nonces.size()];
    EXPECT_FALSE(opener.decrypt_into(key, other, cipher, tag, out));
    ASSERT_TRUE(opener.decrypt_into(key, nonces[i], cipher, tag, out));
    EXPECT_EQ(out, msg);
  }
}

}  // namespace
