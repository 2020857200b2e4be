// Platform records: RSAPublicKey (JSON form, DER, fingerprint) checked against values that the
// openssl command and python3 compute from the key's numbers; Timestamp; record JSON shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "apiclient/crypto.h"
#include "apiclient/client.h"
#include "apiclient/types/types.h"
#include "base/json/json.h"
#include "crypto/ec.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "apiclient/test_support.h"

namespace apiclient {
namespace {

using apiclient_test::run;
using apiclient_test::TempDir;
using apiclient_test::write_file;

// Pins the exact JSON and error texts of the platform's records, so a changed key name, field
// order, null rule or message shows up as a string difference. The RSA tests also go outside the
// process: they write inputs to a scratch folder, run openssl or python3 there, and compare what
// the library gives with what the tool prints or reads. The other tests stay in memory, encoding a
// filled or empty record, or decoding text and looking at the fields. The tests share no changing
// state, only the two constants here, so they can run in any order.
constexpr std::string_view kFixedPublicKey = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtxi6/DLhG6qq00s8scX7
9/BejRWySoN36wvlB7knZx0ePt+4UYRguTZJ7T+cW5l70UUUF8AWfQgKJbMm6E65
upAhKMW8nCoVq/s/sLt0UMyR+1G7h+ahfTJ7lW7IDbUxyQO2QCrsOiY4PfAO1Hi0
dGBwN5YDEf0RH9WxvhLTzTz6LjLZHdkM0hbZKVb2Ehyc2wIMoeQ5u2l8jmeBjRep
5Qv/4g3O0I6YH4awE2LVsdgvv5CYIpgMTdOfGAmfMRbjFTlaef/S5pSTl6OL7HPu
OU0OA8iPQdSD89qMM1EEeDQ6nlXmosH7m/xM/QrbnaH2bseru0oYnWWITStNM5gW
ewIDAQAB
-----END PUBLIC KEY-----
)";

// Each input line is "<modulus hex> <exponent>"; prints one base64 fingerprint per line, made
// from the integers with Python's own two's-complement conversion.
constexpr std::string_view kFingerprintScript = R"(
import base64, hashlib, struct, sys
for line in sys.stdin:
    n_hex, e_text = line.split()
    n, e = int(n_hex, 16), int(e_text)
    e_bytes = e.to_bytes(8, "big", signed=True) if e < 0 else e.to_bytes(e.bit_length() // 8 + 1, "big", signed=True)
    n_bytes = n.to_bytes(n.bit_length() // 8 + 1, "big") if n.bit_length() % 8 == 0 else n.to_bytes((n.bit_length() + 7) // 8, "big")
    blob = b""
    for part in (b"vn-rsa", e_bytes, n_bytes):
        blob += struct.pack(">I", len(part)) + part
    print(base64.b64encode(hashlib.sha256(blob).digest()).decode())
)";

// Needed because openssl prints the modulus in upper-case hex while the JSON form uses lower case.
// The lambda takes unsigned char since std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads big-endian hex and keeps leading zero bytes, so "00c0ffee" gives four bytes. With an odd
// number of digits the first digit stands alone as a byte: "abc" gives 0a bc. Empty text gives no
// bytes, and std::stoi throws if a group does not begin with a hex digit.
base::Bytes unhex(std::string_view hex) {
  base::Bytes out;
  if (hex.size() % 2 == 1)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(0, 1)), nullptr, 16)));
  // Starts at 1 when a lone first digit was already taken and at 0 otherwise, so an even number of
  // digits is left and both characters of a pair exist.
  for (std::size_t i = hex.size() % 2; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(RSAPublicKey, JsonAndFingerprintMatchTheKeysNumbers) {
  TempDir dir;
  write_file(dir.file("pub.pem"), std::string(kFixedPublicKey));
  std::string modulus_line = run(dir.path(), "openssl rsa -pubin -in pub.pem -noout -modulus");
  ASSERT_TRUE(modulus_line.starts_with("Modulus="));
  // "Modulus=" is 8 characters long. Subtracting 8 from the newline's position leaves just the
  // digits, without the line end that would break the JSON comparison below.
  std::string modulus = lower(modulus_line.substr(8, modulus_line.find('\n') - 8));
  run(dir.path(), "openssl pkey -pubin -in pub.pem -outform DER -out pub.der");
  std::string der = apiclient_test::read_file(dir.file("pub.der"));

  // The file was read into a std::string, so its chars are viewed as bytes here. The string must
  // outlive the call, since the view owns nothing.
  auto key = rsa_public_from_der(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->e, 65537);
  auto json = base::json::encode(*key);
  ASSERT_TRUE(json);
  // The exponent is written in hex without a prefix: 65537 is 0x10001, hence "10001".
  EXPECT_EQ(*json, R"({"modulus":")" + modulus + R"(","publicExponent":"10001"})");
  // A 2048-bit modulus has 2048 / 4 = 512 hex digits. A shorter text would mean that a leading
  // digit was lost.
  EXPECT_EQ(modulus.size(), 512u);

  RSAPublicKey back;
  ASSERT_TRUE(base::json::decode(*json, back));
  EXPECT_EQ(back, *key);

  // The fixed key and hand-made numbers that reach the mpint edge cases.
  struct Case {
    std::string n_hex;
    std::int64_t e;
  };
  // The hashed numbers are signed, so a value whose top bit fills its byte needs a zero byte in
  // front. 7f stays one byte, while 80 becomes 00 80, and exponents 128 and 255 become 00 80 and
  // 00 ff. Exponent 0 takes one zero byte and -1 takes eight ff bytes. The 2048-bit modulus is
  // hashed as 257 bytes.
  std::vector<Case> cases = {{modulus, 65537}, {"7f", 3}, {"80", 128}, {"00c0ffee", 0}, {"1234", -1}, {"ff", 255}};
  std::ostringstream input;
  for (const auto& c : cases) input << c.n_hex << " " << c.e << "\n";
  write_file(dir.file("input.txt"), input.str());
  write_file(dir.file("fp.py"), std::string(kFingerprintScript));
  // The script prints one line for each input line, so results and cases are matched by order
  // alone. If the script stops early, std::getline leaves the fresh string empty and the
  // comparison fails.
  std::istringstream want(run(dir.path(), "python3 fp.py < input.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_hex + " " + std::to_string(c.e));
    RSAPublicKey k;
    // The modulus is handed over without leading zeros, so 00c0ffee becomes c0 ff ee. The script
    // loses the same zeros by going through int(), and both sides must then add back one zero
    // byte, because the top bit of c0 is set.
    k.n = unhex(c.n_hex);
    while (!k.n.empty() && k.n[0] == 0) k.n.erase(k.n.begin());
    k.e = c.e;
    std::string expected;
    std::getline(want, expected);
    auto fp = k.fingerprint_str();
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, expected);
    // A SHA-256 digest has 32 bytes, which is ten groups of three and two bytes over. Base64 turns
    // that into 11 * 4 = 44 characters, the last of them a single padding sign.
    EXPECT_EQ(fp->size(), 44u);
    EXPECT_EQ(fp->back(), '=');
  }
  // A key with nothing set gives an error, not the hash of an empty number.
  EXPECT_FALSE(RSAPublicKey{}.fingerprint());
}

// The exponent is hex text that must fit a signed 32-bit number, and both numbers need at least
// one digit. The exponent is checked before the modulus, which is why the case with "xyz" and "q"
// names the exponent.
TEST(RSAPublicKey, ReadingRefusesBadNumbers) {
  const std::string prefix = "varnic/types: failed to unmarshal RSAPublicKey from JSON: ";
  struct Case {
    std::string json, error;
  };
  // Hex 80000000 is 2147483648, one above the largest signed 32-bit value, so it is refused. The
  // same digits with a minus sign are exactly the smallest value and are accepted further down.
  for (const auto& c : std::vector<Case>{
           {R"({"modulus":"c0ffee","publicExponent":"0x10001"})", "invalid exponent: 0x10001"},
           {R"({"modulus":"c0ffee","publicExponent":""})", "invalid exponent: "},
           {R"({"modulus":"c0ffee","publicExponent":"80000000"})", "invalid exponent: 80000000"},
           {R"({"modulus":"","publicExponent":"10001"})", "invalid modulus: "},
           {R"({"modulus":"xyz","publicExponent":"q"})", "invalid exponent: q"},
           {R"({"modulus":"g1","publicExponent":"3"})", "invalid modulus: g1"},
       }) {
    // The key starts with known numbers so that a half-done read would show. A refused record must
    // leave both fields as they were, even when only the second one checked was bad.
    RSAPublicKey k;
    k.n = {1, 2};
    k.e = 3;
    RSAPublicKey before = k;
    auto r = base::json::decode(c.json, k);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), prefix + c.error);
    EXPECT_EQ(k, before);
  }
  // Upper-case digits are accepted on reading but written back in lower case, so text does not
  // always survive a round trip while the numbers do.
  RSAPublicKey k;
  ASSERT_TRUE(base::json::decode(R"({"modulus":"C0FFEE","publicExponent":"-80000000"})", k));
  EXPECT_EQ(k.n, (base::Bytes{0xc0, 0xff, 0xee}));
  EXPECT_EQ(k.e, -2147483648LL);
  EXPECT_EQ(*base::json::encode(k), R"({"modulus":"c0ffee","publicExponent":"-80000000"})");
  // An absent key is null both ways.
  std::optional<RSAPublicKey> none;
  EXPECT_EQ(*base::json::encode(none), "null");
}

// Two failures are told apart here: DER that parses well but holds an elliptic-curve key, and
// bytes that are not a key at all. The first has one fixed message. The second puts a prefix
// before the parser's own message and keeps that error as its cause.
TEST(RSAPublicKey, DerOfOtherKindsIsRefused) {
  auto ec = crypto::gen_key_ec();
  ASSERT_TRUE(ec);
  auto der = crypto::pub_key_to_der(ec->public_key);
  ASSERT_TRUE(der);
  EXPECT_EQ(rsa_public_from_der(*der).error().text(), "non-RSA public key decoded from DER");
  auto junk = crypto::random_bytes(64);
  auto r = rsa_public_from_der(*junk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to parse public key DER bytes: ")) << r.error().text();
  ASSERT_NE(r.error().cause(), nullptr);
}

// The library encrypts and openssl decrypts, so a mistake made alike in both directions of the
// library's own code could not hide.
TEST(RSAPublicKey, OaepUnderThePlatformKeyOpensWithOpenssl) {
  TempDir dir;
  auto key = apiclient_test::make_rsa_key(dir, "k");
  auto pub = crypto::public_key_from_pem(key.public_pem);
  ASSERT_TRUE(pub);
  auto wrapped = wrap_rsa_public_key(*pub);
  ASSERT_TRUE(wrapped);
  const std::string secret = "0123456789abcdef0123456789abcdef";
  auto ct = encrypt_oaep_sha256(*wrapped,
                                crypto::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  ASSERT_TRUE(ct) << ct.error().text();
  // RSA output is as long as the modulus, whatever the input length: 2048 bits give 256 bytes for
  // this 32-byte secret.
  EXPECT_EQ(ct->size(), 256u);
  write_file(dir.file("ct.bin"), std::string(ct->begin(), ct->end()));
  // Both hashes are named because OAEP uses one for the label and one inside the MGF1 mask.
  // Decryption fails if either differs from the one used for encrypting. The plaintext comes back
  // on standard output, so it can be compared as a string.
  std::string plain = run(dir.path(),
                          "openssl pkeyutl -decrypt -inkey k.pem -in ct.bin -pkeyopt rsa_padding_mode:oaep "
                          "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256");
  EXPECT_EQ(plain, secret);
}

// A bare integer is milliseconds since 1970, and a quoted string must be an RFC 3339 date-time.
// Fractions and exponents are refused even when the value would be whole, as with 1e3. Parts of a
// millisecond round down, not toward zero: 0.1 ms before 1970 gives -1. The offset is applied on
// reading, so 10:00:00.5+02:00 is 08:00:00.5 in UTC.
TEST(Timestamp, JsonForms) {
  struct Case {
    std::string json;
    std::int64_t want_ms;
    std::string error;  // empty: success
  };
  for (const auto& c : std::vector<Case>{
           {"1700000000123", 1700000000123, ""},
           {"-1", -1, ""},
           {"0", 0, ""},
           {R"("2024-05-01T10:00:00.5+02:00")", 1714550400500, ""},
           {R"("2024-05-01T08:00:00Z")", 1714550400000, ""},
           {R"("1969-12-31T23:59:59.9999Z")", -1, ""},
           {R"("2024-05-01")", 0, "parsing time \"2024-05-01\": not an RFC 3339 date-time"},
           {R"("2024-02-30T00:00:00Z")", 0, "parsing time \"2024-02-30T00:00:00Z\": day out of range"},
           {"1.5", 0, "parsing \"1.5\": invalid syntax"},
           {"1e3", 0, "parsing \"1e3\": invalid syntax"},
           {"99999999999999999999", 0, "parsing \"99999999999999999999\": value out of range"},
           {"null", 0, "varnic: invalid timestamp: null"},
           {"true", 0, "varnic: invalid timestamp: true"},
           {"{}", 0, "varnic: invalid timestamp: {}"},
       }) {
    SCOPED_TRACE(c.json);
    Timestamp t;
    auto r = base::json::decode(c.json, t);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(t.unix_milli(), c.want_ms);
    // Both input forms are written back as the integer, so a date string does not come out as it
    // went in.
    EXPECT_EQ(*base::json::encode(t), std::to_string(c.want_ms));
  }
  // Times before 1970 keep the nanoseconds positive by rounding the seconds down: -1 ms is -1 s
  // plus 999000000 ns.
  Timestamp before;
  ASSERT_TRUE(base::json::decode("-1", before));
  EXPECT_EQ(before.unix_seconds(), -1);
  EXPECT_EQ(before.nanos(), 999000000);

  // An unset Timestamp is the first instant of year 1, not 1970, so JSON 0 is a real time and
  // differs from unset. The large negative number is that instant in milliseconds and must read
  // back as unset.
  Timestamp zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(*base::json::encode(zero), "-62135596800000");
  EXPECT_EQ(zero.to_string(), "0001-01-01T00:00:00Z");
  Timestamp back;
  ASSERT_TRUE(base::json::decode("-62135596800000", back));
  EXPECT_TRUE(back.is_zero());
  EXPECT_EQ(Timestamp::from_unix(1714550400, 500000000).to_string(), "2024-05-01T08:00:00.5Z");
}

TEST(Records, JsonShapes) {
  NewFileSpec new_file;
  new_file.name = "a<b>.txt";
  new_file.mime_type = "text/plain";
  new_file.size = 3;
  EXPECT_EQ(*base::json::encode(new_file),
            R"({"name":"a\u003cb\u003e.txt","mimeType":"text/plain","size":3,"modified":-62135596800000})");

  SystemInfoRequest sys;
  sys.date = 7;
  sys.arch = "amd64";
  sys.hostname = "h";
  EXPECT_EQ(*base::json::encode(sys),
            R"({"Date":7,"Arch":"amd64","OS":"","Version":null,"Subvariant":"","Config":"","Hostname":"h",)"
            R"("Domain":"","CPUs":null,"Memory":null,"Network":null,"DriveStats":null})");
  // Keys match whatever their case: "hostname" and "DOMAIN" both find fields that are written as
  // "Hostname" and "Domain".
  SystemInfo info;
  ASSERT_TRUE(base::json::decode(R"({"hostname":"x","DOMAIN":"d"})", info));
  EXPECT_EQ(info.hostname, "x");
  EXPECT_EQ(info.domain, "d");

  // A reference Timestamp reads null as absent; a plain one refuses null.
  UserInfo user;
  ASSERT_TRUE(base::json::decode(R"({"id":"u","lastLogin":null,"joined":5,"publickey":null})", user));
  EXPECT_FALSE(user.last_login.has_value());
  EXPECT_EQ(user.joined.unix_milli(), 5);
  FileInfo file;
  // The Timestamp's error comes out unchanged from inside the record, with no field name added.
  auto r = base::json::decode(R"({"id":"f","created":null})", file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "varnic: invalid timestamp: null");

  ProxyRegistration proxy;
  ASSERT_TRUE(base::json::decode(R"({"address":{"host":"10.0.0.1","port":4443},"expires":99})", proxy));
  EXPECT_EQ(proxy.address.port, 4443);
}

TEST(Records, RequestBodies) {
  // What each request record is written as: lists, maps and references that may be absent are
  // null when absent, never [] or {}; those marked left out when empty are not written.
  SessionChallengeResponse response;
  response.id = "c1";
  FormAppendWithTokenRequest form;
  form.token = "t";
  FormAppendWithTokenRequest form_with;
  // The attachments go in as z, then a, and must come out sorted by key. An empty attachment is
  // written as "", unlike the absent data of the other form, which is null.
  form_with.data = base::to_bytes("ab");
  form_with.attachments["z"] = base::to_bytes("1");
  form_with.attachments["a"] = {};
  VMRegistrationRequest reg;
  reg.id = "v1";
  AddAuthorizedUsersRequest users;
  AddAuthorizedUsersRequest some_users;
  // A list that is present but empty, to be told from the absent list of the record above it: []
  // against null.
  some_users.users = std::vector<std::string>{};
  NewFileSpec file;
  file.name = "n";
  file.description = "d";
  file.project_id = "p";
  file.modified = Timestamp::from_unix_milli(5);
  struct Case {
    std::string name;
    // Keeps the whole result, so a failed encoding is reported below under the case's name and is
    // not dereferenced while the table is built.
    base::Result<std::string> json;
    std::string want;
  };
  // Records given as {} show the form in which nothing is set: empty strings, zeros, false and
  // null. The log entry is the exception among times: it is written as RFC 3339 text, which keeps
  // its 120 ns as .00000012 where milliseconds would lose it.
  for (const Case& c : std::vector<Case>{
           {"SessionChallengeResponse", base::json::encode(response),
            R"({"challID":"c1","serverToken":"","clientToken":"","signature":"","saltLen":0,"mfaTokens":null})"},
           {"FormAppendWithTokenRequest", base::json::encode(form), R"({"token":"t","publicKey":"","data":null})"},
           {"FormAppendWithTokenRequest with attachments", base::json::encode(form_with),
            R"({"token":"","publicKey":"","data":"YWI=","attachments":{"a":"","z":"MQ=="}})"},
           {"VMRegistrationRequest", base::json::encode(reg), R"({"id":"v1","pubkey":null,"ip":"","protocolVer":0})"},
           {"AddAuthorizedUsersRequest", base::json::encode(users), R"({"users":null,"asManager":false})"},
           {"AddAuthorizedUsersRequest with an empty list", base::json::encode(some_users),
            R"({"users":[],"asManager":false})"},
           {"NewFileSpec", base::json::encode(file),
            R"({"name":"n","mimeType":"","size":0,"description":"d","modified":5,"project":"p"})"},
           {"NewFileKey", base::json::encode(NewFileKey{"User", "u1", "k"}),
            R"({"ownerType":"User","owner":"u1","key":"k"})"},
           {"newDirBody", base::json::encode(newDirBody{"a/b"}), R"({"name":"a/b"})"},
           {"addEntryBody", base::json::encode(addEntryBody{"File", "f1"}), R"({"type":"File","id":"f1"})"},
           {"CreateVMResquest", base::json::encode(CreateVMResquest{}),
            R"({"brick":"","name":"","team":"","project":"","params":null})"},
           {"InitObjectUploadRequest", base::json::encode(InitObjectUploadRequest{}),
            R"({"sizeBytes":0,"expectedSHA256Hex":"","fileType":"","realmID":"","additionalData":null})"},
           {"AttachDriveRequest", base::json::encode(AttachDriveRequest{}), R"({"drive":"","readonly":false})"},
           {"submitBatchJobBody", base::json::encode(submitBatchJobBody{}), R"({"script":"","slurmData":null,"user":""})"},
           {"completedBatchJobBody", base::json::encode(completedBatchJobBody{}), R"({"exitCode":0})"},
           {"preregisterBatchVMBody", base::json::encode(preregisterBatchVMBody{}), R"({"hostID":"","vmID":""})"},
           {"stopBatchJobBody", base::json::encode(stopBatchJobBody{}), R"({"hostID":""})"},
           {"vmLogEntry", base::json::encode(vmLogEntry{Timestamp::from_unix(0, 120), "x"}),
            R"({"ts":"1970-01-01T00:00:00.00000012Z","data":"x"})"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.json) << c.json.error().text();
    EXPECT_EQ(*c.json, c.want);
  }
}

}  // namespace
}  // namespace apiclient
