// Form key texts and encrypted submissions: the form's key is made by the openssl command, and
// the submission is opened with a secret that `openssl pkeyutl -derive` agrees from the form's
// private key and the one-time key the body carries.
#include <gtest/gtest.h>

#include "apiclient/client_impl.h"
#include "base/base64.h"
#include "base/bytes.h"
#include "base/hex.h"
#include "crypto/ec.h"
#include "apiclient/test_support.h"

namespace apiclient {
namespace {

using apiclient_test::FakePlatform;
using apiclient_test::read_file;
using apiclient_test::run;
using apiclient_test::TempDir;
using apiclient_test::write_file;

// openssl takes the values of -K and -iv as hex digits.
std::string hex(std::string_view b) { return base::to_hex(base::to_bytes(b)); }

// Brings a fixed 32-byte coordinate into the shape used in the key text, a big-endian number
// without leading zero bytes. A coordinate 00 5A ... is therefore written with 31 bytes.
base::Bytes strip_zeros(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return base::to_bytes(b.substr(i));
}

// The way back: a coordinate of 31 bytes gets one zero byte in front. The argument must not be
// longer than 32 bytes, because the subtraction is unsigned.
std::string pad32(const base::Bytes& b) { return std::string(32 - b.size(), '\0') + base::to_string(b); }

TEST(FormKeys, TextForms) {
  auto pair = crypto::gen_key_ec();
  ASSERT_TRUE(pair);
  auto text = encode_form_pub_key(pair->public_key);
  ASSERT_TRUE(text);
  // 32 bytes need 43 characters without padding, so two coordinates and the bar make 43 + 1 + 43 =
  // 87. It is an upper limit, as a coordinate with leading zero bytes is shorter.
  EXPECT_LE(text->size(), 87u);
  EXPECT_EQ(text->find('='), std::string::npos);
  auto back = decode_form_pub_key(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->equals(pair->public_key));

  // The two halves of a good key are the material for the broken texts below, so each row differs
  // from a valid text in one respect.
  const std::string x = text->substr(0, text->find('|'));
  const std::string y = text->substr(text->find('|') + 1);
  struct Case {
    std::string text, error;
  };
  // Two rows have the wrong number of bars. "=" is refused because the parts are unpadded, and "+"
  // because it is not in the URL alphabet; its position 0 is counted within the y part. The last
  // row decodes well, but x used twice is no point of the curve.
  for (const Case& c : std::vector<Case>{
           {x + y, "Quillet key format mismatch"},
           {x + "|" + y + "|", "Quillet key format mismatch"},
           {x + "=|" + y, "error decoding x part: illegal base64 data at input byte"},
           {x + "|+" + y.substr(1), "error decoding y part: illegal base64 data at input byte 0"},
           {x + "|" + x, "form public key is not a point of P-256: "},
       }) {
    SCOPED_TRACE(c.text);
    auto r = decode_form_pub_key(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // A default-constructed key gives no coordinates, so encoding reports the key type instead of
  // returning a text.
  auto rsa = encode_form_pub_key(crypto::PublicKey());
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().text(), "failed to extract X and Y from public key: invalid key type");
}

// openssl holds the private half and the client sees just the public text. If the secret agreed
// from the other side opens everything in the body, then key agreement, cipher and layout are
// confirmed by a second implementation.
TEST(FormSubmission, DataAndAttachmentsOpenWithTheFormsKey) {
  TempDir dir;
  FakePlatform fake;
  ASSERT_TRUE(fake.ok());
  run(dir.path(), "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out form.pem");
  run(dir.path(), "openssl pkey -in form.pem -pubout -outform DER -out form.pub.der");
  const std::string der = read_file(dir.file("form.pub.der"));
  // The DER of a public key ends with its uncompressed point: one marker byte and two coordinates
  // of 32 bytes, 65 in all. The check of the marker shows that the cut is at the right place.
  const std::string point = der.substr(der.size() - 65);  // 04 || X || Y
  ASSERT_EQ(point[0], '\x04');
  const std::string form_pub = base::base64_encode(strip_zeros(point.substr(1, 32)), base::Base64::raw_url) + "|" +
                               base::base64_encode(strip_zeros(point.substr(33, 32)), base::Base64::raw_url);

  Options o;
  o.base_url = fake.base_url();
  auto client = new_client(o);
  ASSERT_TRUE(client);
  SubmitFormDataWithTokenOpts sub;
  sub.token = "tok-1";
  sub.form_pub = form_pub;
  sub.data = base::to_bytes("twenty bytes of data");
  sub.attachments["b.txt"] = base::to_bytes("ten bytes!");
  // Added after "b.txt" and empty on purpose: it tests the order of the names in the body and the
  // sealing of no data.
  sub.attachments["a.txt"] = {};
  auto r = (*client)->encrypt_and_submit_form_data_with_token(sub);
  ASSERT_TRUE(r) << r.error().text();

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("path")->as_string(), "/forms/submit");
  const std::string& body = log[0].find("body")->as_string();
  // Order is visible in the raw text alone; looking up names in the parsed object would not show
  // it.
  EXPECT_LT(body.find("\"a.txt\""), body.find("\"b.txt\""));
  auto forms = fake.control("GET", "/_test/forms");
  ASSERT_EQ(forms.as_array().size(), 1u);
  const base::json::Value& sent = forms.as_array()[0];
  EXPECT_EQ(sent.find("token")->as_string(), "tok-1");

  // The one-time key as SubjectPublicKeyInfo DER, for openssl to agree the secret.
  const std::string& eph = sent.find("publicKey")->as_string();
  // The one-time key has the same text form as the form's key: two unpadded base64url numbers
  // around a bar.
  auto ex = base::base64_decode(eph.substr(0, eph.find('|')), base::Base64::raw_url);
  auto ey = base::base64_decode(eph.substr(eph.find('|') + 1), base::Base64::raw_url);
  ASSERT_TRUE(ex && ey);
  static constexpr char kPrefix[] =
      "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00";
  // The length is passed because the prefix contains a zero byte, at which a C string would end;
  // the 1 taken off is the literal's own terminator.
  const std::string spki_prefix(kPrefix, sizeof kPrefix - 1);
  // The coordinates are padded again, since the fixed prefix fits a point of exactly 65 bytes and
  // leading zeros may have been dropped from the text.
  write_file(dir.file("eph.der"), spki_prefix + "\x04" + pad32(*ex) + pad32(*ey));
  run(dir.path(), "openssl pkeyutl -derive -inkey form.pem -peerkey eph.der -peerform DER -out secret.bin");
  const std::string secret = read_file(dir.file("secret.bin"));
  // The agreed 32 bytes are used as the AES-256 key as they are, with no derivation in between.
  ASSERT_EQ(secret.size(), 32u);

  auto data = base::base64_decode(sent.find("data")->as_string());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 32u);  // 20 bytes and their padding, no IV
  write_file(dir.file("data.bin"), base::to_string(*data));
  // The form data carries no IV, so openssl is given one of 16 zero bytes, written as 32 hex
  // digits.
  run(dir.path(), "openssl enc -d -aes-256-cbc -K " + hex(secret) + " -iv " + std::string(32, '0') +
                      " -in data.bin -out data.txt");
  EXPECT_EQ(read_file(dir.file("data.txt")), "twenty bytes of data");

  const base::json::Value* attachments = sent.find("attachments");
  ASSERT_NE(attachments, nullptr);
  // 44 characters are 32 bytes in base64: the IV of 16 and one block of 16.
  EXPECT_EQ(attachments->find("b.txt")->as_string().size(), 44u);
  for (const std::string name : {"a.txt", "b.txt"}) {
    auto sealed = base::base64_decode(attachments->find(name)->as_string());
    ASSERT_TRUE(sealed);
    // Both attachments have the same size: 10 bytes take 6 of padding, and 0 bytes take a whole
    // block of 16.
    ASSERT_EQ(sealed->size(), 32u);  // a random IV and one block
    const std::string s = base::to_string(*sealed);
    // The first 16 bytes are the IV and go to the command line; the rest is the ciphertext.
    write_file(dir.file("att.bin"), s.substr(16));
    run(dir.path(), "openssl enc -d -aes-256-cbc -K " + hex(secret) + " -iv " + hex(s.substr(0, 16)) +
                        " -in att.bin -out att.txt");
    EXPECT_EQ(read_file(dir.file("att.txt")), base::to_string(sub.attachments[name]));
  }

  // Without attachments the key is left out; a bad form key sends nothing.
  fake.reset_log();
  sub.attachments.clear();
  ASSERT_TRUE((*client)->encrypt_and_submit_form_data_with_token(sub));
  log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("body")->as_string().find("attachments"), std::string::npos);
  fake.reset_log();
  // The text has no "|", so it fails to decode. The empty log shows that this happens before the
  // submission is sent.
  sub.form_pub = "no bar";
  auto bad = (*client)->encrypt_and_submit_form_data_with_token(sub);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "error decoding ECDH form public: Quillet key format mismatch");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace apiclient
