#include "crypto/ec.h"

#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "openssl_cli.h"

namespace {

using crypto::Bytes;
using crypto_test::hex;
using crypto_test::ScratchDir;
using crypto_test::unhex;

TEST(Ec, SharedSecretIsSymmetricAndMatchesOpensslDerive) {
  // Look for a pair whose secret has a leading zero byte (about one in 256), so that both the
  // common 32-byte case and the shortened one are compared with openssl.
  std::optional<crypto::KeyPair> a_short, b_short;
  crypto::KeyPair a_full, b_full;
  bool have_full = false;
  for (int i = 0; i < 4000 && !a_short; ++i) {
    auto a = crypto::gen_key_ec();
    auto b = crypto::gen_key_ec();
    ASSERT_TRUE(a && b);
    auto ab = crypto::derive_shared_secret(a->private_key, b->public_key);
    auto ba = crypto::derive_shared_secret(b->private_key, a->public_key);
    ASSERT_TRUE(ab && ba);
    ASSERT_EQ(*ab, *ba);
    ASSERT_FALSE(ab->empty());
    ASSERT_NE((*ab)[0], 0);
    if (ab->size() < 32) {
      a_short = *a;
      b_short = *b;
    } else if (!have_full) {
      a_full = *a;
      b_full = *b;
      have_full = true;
    }
  }
  ASSERT_TRUE(have_full);
  ASSERT_TRUE(a_short.has_value()) << "no shortened secret in 4000 derivations";

  ScratchDir dir;
  for (const auto& [a, b] : {std::pair{a_full, b_full}, std::pair{*a_short, *b_short}}) {
    auto a_pem = crypto::private_key_to_pkcs8_pem(a.private_key);
    auto b_pem = crypto::pub_key_to_pem(b.public_key);
    ASSERT_TRUE(a_pem && b_pem);
    dir.write("a.pem", *a_pem);
    dir.write("b_pub.pem", *b_pem);
    ASSERT_EQ(dir.openssl("pkeyutl -derive -inkey a.pem -peerkey b_pub.pem -out secret.bin"), 0)
        << dir.output();
    Bytes theirs = dir.read("secret.bin");
    ASSERT_EQ(theirs.size(), 32u);  // openssl pads X to the field size
    auto ours = crypto::derive_shared_secret(a.private_key, b.public_key);
    ASSERT_TRUE(ours.has_value());
    const std::size_t zeros = 32 - ours->size();
    EXPECT_EQ(hex(theirs), std::string(2 * zeros, '0') + hex(*ours));
  }
}

TEST(Ec, DeriveRefusesOtherKeyKinds) {
  auto ec = crypto::gen_key_ec();
  auto rsa = crypto::gen_key_rsa();
  ASSERT_TRUE(ec && rsa);
  auto priv = crypto::derive_shared_secret(*rsa, ec->public_key);
  ASSERT_FALSE(priv.has_value());
  EXPECT_EQ(priv.error().text(), "Unsupported private key type RSA");
  auto pub = crypto::derive_shared_secret(ec->private_key, crypto::rsa_pub_from_key(*rsa));
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error().text(), "Unsupported public key type RSA");
  auto coords = crypto::extract_ec_pub_coordinates(crypto::rsa_pub_from_key(*rsa));
  ASSERT_FALSE(coords.has_value());
  EXPECT_EQ(coords.error().text(), "invalid key type");
}

TEST(Ec, CoordinatesRoundTripIncludingLeadingZero) {
  std::optional<crypto::KeyPair> short_x;
  for (int i = 0; i < 5000 && !short_x; ++i) {
    auto k = crypto::gen_key_ec();
    ASSERT_TRUE(k.has_value());
    auto c = crypto::extract_ec_pub_coordinates(k->public_key);
    ASSERT_TRUE(c.has_value());
    ASSERT_LE(c->x.size(), 32u);
    ASSERT_LE(c->y.size(), 32u);
    if (c->x.size() < 32) short_x = *k;
  }
  ASSERT_TRUE(short_x.has_value()) << "no key with a leading zero in X in 5000 keys";
  auto c = crypto::extract_ec_pub_coordinates(short_x->public_key);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->x[0], 0);
  auto back = crypto::marshal_xy_to_ec_pub(c->x, c->y);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(back->equals(short_x->public_key));
  // Extra leading zeros are allowed on input.
  Bytes padded_x(40 - c->x.size(), 0);
  padded_x.insert(padded_x.end(), c->x.begin(), c->x.end());
  auto padded = crypto::marshal_xy_to_ec_pub(padded_x, c->y);
  ASSERT_TRUE(padded.has_value());
  EXPECT_TRUE(padded->equals(short_x->public_key));

  // The PKIX form parses with openssl as a P-256 key with the same point.
  auto der = crypto::pub_key_to_der(*back);
  ASSERT_TRUE(der.has_value());
  ScratchDir dir;
  dir.write("pub.der", *der);
  ASSERT_EQ(dir.openssl("pkey -pubin -inform DER -in pub.der -noout -text"), 0) << dir.output();
  EXPECT_NE(dir.output().find("P-256"), std::string::npos) << dir.output();
  auto parsed = crypto::public_key_from_der(*der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind(), crypto::KeyKind::ec);
  EXPECT_TRUE(parsed->equals(*back));
}

TEST(Ec, PointsOffTheCurveAreRefused) {
  // The P-256 generator, then variants of it that are not curve points.
  const Bytes gx = unhex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  const Bytes gy = unhex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  const Bytes p = unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  ASSERT_TRUE(crypto::marshal_xy_to_ec_pub(gx, gy).has_value());
  Bytes gy_off = gy;
  gy_off.back() ^= 1;
  Bytes too_long(33, 0x01);
  struct Case {
    const char* what;
    Bytes x, y;
  };
  const Case bad[] = {
      {"y changed", gx, gy_off},
      {"origin", {}, {}},
      {"x is the field prime", p, gy},
      {"x longer than 32 bytes", too_long, gy},
  };
  for (const Case& c : bad) {
    auto r = crypto::marshal_xy_to_ec_pub(c.x, c.y);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), "point is not on the P-256 curve") << c.what;
  }
}

}  // namespace
