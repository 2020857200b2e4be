#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "openssl_cli.h"

namespace {

using crypto::Bytes;
using crypto_test::hex;
using crypto_test::view;

TEST(Hash, KnownDigestsPartsAndIncremental) {
  EXPECT_EQ(hex(crypto::sha256(view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(crypto::sha1(view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(crypto::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto parts = crypto::hash_sha256({view("ab"), view("c")});
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, crypto::sha256(view("abc")));
  auto none = crypto::hash_sha256({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, crypto::sha256({}));

  auto data = crypto::random_bytes(10000);
  ASSERT_TRUE(data.has_value());
  for (auto alg : {crypto::Hasher::Algorithm::sha1, crypto::Hasher::Algorithm::sha256}) {
    crypto::Hasher h(alg);
    for (std::size_t off = 0; off < data->size(); off += 777) {
      h.update(crypto::ByteView(*data).subspan(off, std::min<std::size_t>(777, data->size() - off)));
    }
    Bytes whole = alg == crypto::Hasher::Algorithm::sha1 ? crypto::sha1(*data) : crypto::sha256(*data);
    EXPECT_EQ(h.finish(), whole);
    // finish() starts the hasher over.
    h.update(view("abc"));
    EXPECT_EQ(h.finish(), alg == crypto::Hasher::Algorithm::sha1 ? crypto::sha1(view("abc"))
                                                                 : crypto::sha256(view("abc")));
  }
}

TEST(Hash, Pbkdf2MatchesOpensslKdf) {
  crypto_test::ScratchDir dir;
  struct Case {
    std::string secret;
    std::string salt;
    int iterations;
    std::size_t length;
  };
  // Key lengths within one block, at its edges and over several; a secret longer than a
  // SHA-256 block (hashed first) and one exactly a block long; empty secrets and salts.
  const std::string block(64, 'k');
  for (const Case& c : {Case{"passwd", "salt", 1, 64}, Case{"a secret", "0123456789abcdef", 1000, 64},
                        Case{"x", "s", 2, 7}, Case{"x", "s", 3, 32}, Case{"x", "s", 3, 33},
                        Case{block, "salt", 5, 100}, Case{block + "!", "salt", 5, 64},
                        Case{std::string(200, 'q'), "s", 2, 1}, Case{"", "salt", 4, 48},
                        Case{"p", "", 4, 48}, Case{"", "", 1, 16}}) {
    Bytes ours = crypto::pbkdf2_sha256(view(c.secret), view(c.salt), c.iterations, c.length);
    ASSERT_EQ(dir.openssl("kdf -keylen " + std::to_string(c.length) + " -kdfopt digest:SHA256 -kdfopt hexpass:" +
                          hex(view(c.secret)) + " -kdfopt hexsalt:" + hex(view(c.salt)) + " -kdfopt iter:" +
                          std::to_string(c.iterations) + " PBKDF2"),
              0)
        << dir.output();
    std::string theirs = dir.output();
    std::erase_if(theirs, [](char ch) { return ch == ':' || ch == '\n'; });
    for (char& ch : theirs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(hex(ours), theirs) << c.secret.size() << " " << c.salt << " " << c.length;
  }
  EXPECT_TRUE(crypto::pbkdf2_sha256(view("x"), view("s"), 1, 0).empty());
  // A count below one is one round.
  EXPECT_EQ(crypto::pbkdf2_sha256(view("x"), view("s"), 0, 16), crypto::pbkdf2_sha256(view("x"), view("s"), 1, 16));
  // RFC 7914's first PBKDF2-HMAC-SHA-256 vector.
  EXPECT_EQ(hex(crypto::pbkdf2_sha256(view("passwd"), view("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Random, FreshBytesEachCall) {
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(crypto::random_bytes(0).has_value());
}

}  // namespace
