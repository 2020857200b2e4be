/*
 * Follows an application bundle from its bytes to its place in the cache folder. A bundle is a
 * 256-byte header, a 256-byte signature and then a zip archive, and the tests alter each part to
 * see which check refuses it. The first tests cover the trusted certificate, the signature and the
 * name and version in the header; the next open bundles as file systems. The InstallBundle tests
 * then store bundles whole or in pieces, and after failures compare the folder, its rows and the
 * earlier file. Tests that need bundles signed by the root key begin with SKIP_WITHOUT_ROOT_KEY.
 */
#include "launcher/cache/bundle_store.h"
#include "launcher/trust/trust_root.h"
#include "launcher/bundles/bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <random>

#include "base/log.h"
#include "crypto/rsa.h"
#include "launcher/cache/meta_cache.h"
#include "launcher/varnic_connect.h"
#include "pattern.h"
#include "signed_fixtures.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using launcher::IVersion;
using signed_fixtures::Scratch;

// One genuine bundle whose header the tests rewrite: the header is not signed.
const std::string& sample_bundle() {
  // Built at the first use and kept until the process ends, so the reference can be held by a
  // source from pieces() without copying.
  static const std::string bundle = signed_fixtures::make_bundle(
      {{"index.html", "<html>portal</html>"}, {"js/app.js", "console.log(1)"}}, "portal_4_2_1_rc2");
  return bundle;
}

// Pads the header with blanks, or cuts it, to exactly its size, so the signature and the archive
// stay at their offsets. The bundle is taken by value, which leaves the shared sample unchanged.
std::string with_header(std::string bundle, std::string_view header) {
  std::string h(header);
  h.resize(launcher::kBundleHeaderSize, ' ');
  bundle.replace(0, launcher::kBundleHeaderSize, h);
  return bundle;
}

TEST(TrustRoot, IsASelfSignedRsaCertificateAuthority) {
  crypto::Certificate root = launcher::trust_root_certificate();
  ASSERT_TRUE(root);
  EXPECT_TRUE(launcher::trust_root_pem.starts_with("\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(launcher::trust_root_pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(root.check_signature_from(root)) << "self-signed, CA, may sign certificates";
  auto key = root.public_key();
  ASSERT_TRUE(key);
  auto numbers = crypto::rsa_public_numbers(*key);
  ASSERT_TRUE(numbers) << numbers.error().text();
  // 256 bytes are a 2048-bit modulus. An RSA signature is as long as the modulus, so this is also
  // what makes the signature fill its 256-byte place in a bundle.
  EXPECT_EQ(numbers->modulus.size(), 256u);
  // The exponent is 65537, with the highest byte first.
  EXPECT_EQ(numbers->exponent, (crypto::Bytes{0x01, 0x00, 0x01}));
  // The text the build embedded is the certificate the openssl command sees.
  Scratch s;
  signed_fixtures::write_file(s.file("m.pem"), launcher::trust_root_pem);
  std::string text;
  // The openssl command reads the same text independently of the project's own certificate code.
  ASSERT_EQ(signed_fixtures::run("openssl x509 -noout -text -in " + s.file("m.pem"), &text), 0) << text;
  EXPECT_NE(text.find("Version: 3"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign"),
            std::string::npos)
      << text;
}

TEST(BundleSignature, SizesAndAlteredBytes) {
  SKIP_WITHOUT_ROOT_KEY();
  // 512 bytes are a header and a signature with no archive behind them, so this is the largest
  // input refused for its size.
  EXPECT_EQ(launcher::check_application_signature(std::string(512, 'x')).error().text(), "not-an-application");
  EXPECT_EQ(launcher::check_application_signature("").error().text(), "not-an-application");

  // 513 bytes: a one-byte archive, signed by openssl.
  std::string sig = signed_fixtures::openssl_sign(signed_fixtures::root_key_path(), "Z");
  ASSERT_EQ(sig.size(), 256u);
  std::string tiny = std::string(256, ' ') + sig + "Z";
  EXPECT_TRUE(launcher::check_application_signature(tiny));

  const std::string& good = sample_bundle();
  ASSERT_GT(good.size(), 600u);
  EXPECT_TRUE(launcher::check_application_signature(good));
  // The positions are the first and last byte of the signature and the first, middle and last byte
  // of the archive. The archive starts at 512, so its middle is size / 2 + 256: for 1000 bytes
  // that is 756.
  for (std::size_t pos : {std::size_t{256}, std::size_t{511}, std::size_t{512}, good.size() / 2 + 256, good.size() - 1}) {
    std::string bad = good;
    bad[pos] ^= 0x01;
    auto r = launcher::check_application_signature(bad);
    ASSERT_FALSE(r) << "byte " << pos;
    // The size is fine, so the refusal must come from the signature and not from the length check.
    EXPECT_NE(r.error().text(), "not-an-application");
  }
  std::string header_changed = good;
  header_changed[100] ^= 0x01;
  EXPECT_TRUE(launcher::check_application_signature(header_changed));
  // A bundle signed by another key is not genuine.
  std::string foreign = good;
  // The signature is well formed and covers the right archive. Only the key behind it is wrong.
  foreign.replace(256, 256, signed_fixtures::openssl_sign(signed_fixtures::Chain::get().key("foreign-root"),
                                                         std::string_view(good).substr(512)));
  EXPECT_FALSE(launcher::check_application_signature(foreign));
}

TEST(BundleMetadata, HeaderTokens) {
  SKIP_WITHOUT_ROOT_KEY();
  struct Case {
    std::string header;
    std::optional<launcher::appMeta> want;
  };
  // The name takes as much as it can, so the numbers are the last three that fit: "portal_4_2_1_7"
  // is portal_4 at 2.1.7. With "rc_2" at the end there are no three numbers there, so it becomes
  // the tag. Leading zeros are dropped, and a number may go up to the largest 64-bit value but not
  // past it.
  const Case cases[] = {
      {"portal_4_2_1_rc2 anything after the blank", launcher::appMeta{"portal", {4, 2, 1, "rc2"}}},
      {"portal_4_2_1", launcher::appMeta{"portal", {4, 2, 1, ""}}},
      {"portal_4_2_1_rc_2", launcher::appMeta{"portal", {4, 2, 1, "rc_2"}}},
      {"portal_4_2_1_7", launcher::appMeta{"portal_4", {2, 1, 7, ""}}},
      {"my_app_10_20_30_beta", launcher::appMeta{"my_app", {10, 20, 30, "beta"}}},
      {"p_007_0_9223372036854775807", launcher::appMeta{"p", {7, 0, 9223372036854775807, ""}}},
      {"portal_4_2_1_", std::nullopt},
      {"portal_4_2", std::nullopt},
      {"_4_2_1", std::nullopt},
      {"por-tal_4_2_1", std::nullopt},
      {" portal_4_2_1", std::nullopt},
      {"p_99999999999999999999_1_1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every header goes onto the same signed archive, so the signature passes each time and the
    // token alone decides.
    auto meta = launcher::extract_application_metadata(with_header(sample_bundle(), c.header));
    if (!c.want) {
      ASSERT_FALSE(meta) << c.header;
      EXPECT_EQ(meta.error().text(), "bad-app-meta") << c.header;
      continue;
    }
    ASSERT_TRUE(meta) << c.header << ": " << meta.error().text();
    EXPECT_EQ(meta->name, c.want->name) << c.header;
    EXPECT_EQ(meta->version, c.want->version) << c.header;
  }

  // A token followed by NUL bytes rather than a blank does not match.
  std::string nul = signed_fixtures::make_bundle({{"index.html", "x"}}, "portal_4_2_1_rc2", true);
  EXPECT_EQ(launcher::extract_application_metadata(nul).error().text(), "bad-app-meta");
  // Without any blank the whole header is the token.
  std::string full(250, 'a');
  // 250 letters and the six characters "_1_2_3" fill the 256-byte header exactly, leaving no room
  // for a blank.
  full += "_1_2_3";
  auto whole = launcher::extract_application_metadata(with_header(sample_bundle(), full));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->name, std::string(250, 'a'));
  // Verification comes first.
  std::string bad = sample_bundle();
  bad.back() ^= 0x01;
  EXPECT_NE(launcher::extract_application_metadata(bad).error().text(), "bad-app-meta");
}

// The token reader against the C library's regular-expression matcher, on many small tokens.
TEST(BundleMetadata, AgreesWithABacktrackingMatcher) {
  SKIP_WITHOUT_ROOT_KEY();
  // Group 1 is the name, groups 2 to 4 the numbers and group 6 the tag. Group 5 is the tag with
  // its underscore and is there only so that both can be absent together.
  const std::string re = "^([A-Za-z0-9_]+)_([0-9]+)_([0-9]+)_([0-9]+)(_([A-Za-z0-9_]+))?$";
  // Pieces that make matching tokens likely, and near misses too.
  const std::vector<std::string> pieces = {"a", "rc", "_", "1", "23", "_4", "_5_", "x9", "-", "__"};
  // The fixed seed makes a failing token come back when the test is run again.
  std::mt19937 rng(42);
  std::string bundle = sample_bundle();
  int matched = 0;
  const std::vector<std::string> names = {"a", "a_1", "p_4_2", "x__y", "_", "9"};
  const std::vector<std::string> numbers = {"1", "23", "007", "", "x"};
  const std::vector<std::string> tags = {"", "_rc", "_rc_2", "_9", "_", "_1_2"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int i = 0; i < 2000; ++i) {
    std::string token;
    // Even rounds join two to nine random pieces, which finds odd shapes but seldom a match. Odd
    // rounds build name, numbers and tag in the right order with some bad parts among them, which
    // gives many matches.
    if (i % 2 == 0) {
      std::size_t len = 2 + rng() % 8;
      for (std::size_t j = 0; j < len; ++j) token += pick(pieces);
    } else {
      token = pick(names) + "_" + pick(numbers) + "_" + pick(numbers) + "_" + pick(numbers) + pick(tags);
    }
    auto groups = test_support::regex_groups(token, re, true);
    bool want = groups.has_value();
    auto got = launcher::extract_application_metadata(with_header(bundle, token));
    // Both must agree on whether there is a match before the parts are compared, since the groups
    // exist only if there is one.
    ASSERT_EQ(bool(got), want) << token;
    if (!want) continue;
    ++matched;
    const std::vector<std::string>& m = *groups;
    EXPECT_EQ(got->name, m[1]) << token;
    // stoll cannot overflow here: nine pieces with at most two digits each make 18 digits, and 64
    // bits hold any number of that length.
    EXPECT_EQ(got->version.major, std::stoll(m[2])) << token;
    EXPECT_EQ(got->version.minor, std::stoll(m[3])) << token;
    EXPECT_EQ(got->version.patch, std::stoll(m[4])) << token;
    EXPECT_EQ(got->version.release, m[6]) << token;
  }
  // Guards the test itself: if the generator made hardly any valid tokens, the comparison of the
  // parts would prove little.
  EXPECT_GT(matched, 200);
}

// Reads in blocks until a read returns nothing. A failed open or read fails the test, and what was
// read so far is returned, so the caller's comparison still runs.
std::string read_all(http::FileSystem& fs, std::string_view name) {
  auto f = fs.open(name);
  EXPECT_TRUE(f) << name;
  if (!f) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*f)->read(buf, sizeof buf);
    EXPECT_TRUE(n);
    // A failed read ends the loop as well, or the test would repeat the error for ever.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(BundleFileSystem, OpensGenuineBundlesOnly) {
  SKIP_WITHOUT_ROOT_KEY();
  Scratch s;
  signed_fixtures::write_file(s.file("1.szip"), sample_bundle());
  auto fs = launcher::check_and_open_zip_fs(s.file("1.szip"));
  ASSERT_TRUE(fs) << fs.error().text();
  // Paths are asked for with a leading slash, though the archive's entries were made without one.
  EXPECT_EQ(read_all(**fs, "/index.html"), "<html>portal</html>");
  EXPECT_EQ(read_all(**fs, "/js/app.js"), "console.log(1)");

  auto missing = launcher::check_and_open_zip_fs(s.file("2.szip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + s.file("2.szip") + ": No such file or directory");

  std::string altered = sample_bundle();
  altered[600] ^= 0x20;
  signed_fixtures::write_file(s.file("3.szip"), altered);
  EXPECT_FALSE(launcher::check_and_open_zip_fs(s.file("3.szip")));

  // Genuine but no archive: the archive reader's error.
  std::string sig = signed_fixtures::openssl_sign(signed_fixtures::root_key_path(), "not a zip");
  // The signature is genuine for these bytes, so they get past the signature check and the zip
  // reader is the one to complain.
  signed_fixtures::write_file(s.file("4.szip"), std::string(256, ' ') + sig + "not a zip");
  auto not_zip = launcher::check_and_open_zip_fs(s.file("4.szip"));
  ASSERT_FALSE(not_zip);
  EXPECT_NE(not_zip.error().text().find("zip"), std::string::npos) << not_zip.error().text();
}

TEST(BundleFileSystem, OverrideFolderIsServedWithoutReadingTheBundle) {
  Scratch s;
  signed_fixtures::write_file(s.file("site/index.html"), "from the folder");
  testing::internal::CaptureStderr();
  // The bundle named here does not exist, so opening can succeed only if the folder is used
  // without looking at the bundle.
  auto fs = launcher::check_and_open_application_fs(s.file("missing.szip"), s.file("site"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs) << fs.error().text();
  EXPECT_EQ(read_all(**fs, "/index.html"), "from the folder");
  EXPECT_EQ(err, "DEBUG: checkAndOpenApplicationFS\nOVERRIDE: Serving application files from: " + s.file("site") + "\n");

  testing::internal::CaptureStderr();
  // An empty folder name means no override: the bundle is opened, and it is missing. The OVERRIDE
  // line must not appear then.
  EXPECT_FALSE(launcher::check_and_open_application_fs(s.file("missing.szip"), ""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DEBUG: checkAndOpenApplicationFS\n");
}

// Gives each test a cache folder of its own inside a scratch folder. The cache itself is opened by
// the tests, on `dir_`.
class InstallBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = s_.file("cache");
    // The log lies beside the cache folder and not in it, so folder() lists only what the cache
    // and the installs put there.
    ASSERT_TRUE(base::set_log_file(s_.file("test.log")));
  }
  void TearDown() override { base::reset_log_to_stderr(); }

  // Sorted, because a directory is read in no fixed order. Tests compare the full list, so a
  // forgotten temporary file shows up as an extra name.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Scratch s_;
  std::string dir_;
};

TEST_F(InstallBundle, WritesTheExactBytesWithMode0700AndReusesTheNumber) {
  SKIP_WITHOUT_ROOT_KEY();
  launcher::metaCache cache = launcher::metaCache::open(dir_);
  launcher::appMeta meta{"portal", {4, 2, 1, "rc2"}};
  ::umask(077);  // the mode is set, not left to the umask
  auto path = launcher::install_bundle(cache, meta, sample_bundle());
  ::umask(022);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir_ + "/1.szip");
  EXPECT_EQ(signed_fixtures::read_file(*path), sample_bundle());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, with the set-id and sticky bits
  // among them.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string other = signed_fixtures::make_bundle({{"index.html", "second"}}, "portal_4_2_1_rc2");
  // The name and version are the same as before, so the row and its number are used again and the
  // file gets the new bytes.
  auto again = launcher::install_bundle(cache, meta, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(signed_fixtures::read_file(*path), other);
  EXPECT_EQ(folder(), (std::vector<std::string>{"1.szip", "cache.db"}));
}

TEST_F(InstallBundle, AFailedWriteLeavesNoRowNoTemporaryFileAndTheOldBundle) {
  SKIP_WITHOUT_ROOT_KEY();
  launcher::metaCache cache = launcher::metaCache::open(dir_);
  // A non-empty folder where the new bundle must go: the rename into place fails.
  fs::create_directories(dir_ + "/1.szip/blocker");
  // A file cannot be renamed over a folder, so the install fails at its last step, when the bytes
  // are already written and the number is taken.
  auto failed = launcher::install_bundle(cache, {"portal", {1, 0, 0, ""}}, sample_bundle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), launcher::kBundleWriteFailed);
  auto apps = cache.get_applications();
  ASSERT_TRUE(apps);
  // The row made for the number has to go again, or the cache would name a bundle that was never
  // stored.
  EXPECT_TRUE(apps->empty());
  // The "1.szip" listed here is the blocking folder. No temporary file is left beside it.
  EXPECT_EQ(folder(), (std::vector<std::string>{"1.szip", "cache.db"}));
  fs::remove_all(dir_ + "/1.szip");

  // An installed bundle survives a failed replacement, and keeps its row.
  auto first = launcher::install_bundle(cache, {"portal", {2, 0, 0, ""}}, sample_bundle());
  // The failed attempt used up number 1 although its row is gone, so this one gets 2.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir_ + "/2.szip");  // numbers are never given out twice
  // A file size limit makes the write itself fail, whoever runs the test.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. While it is ignored, the
  // write returns an error instead, and that is the path under test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 100000 bytes against a limit of 4096. The limit holds for every file the process writes, so it
  // is lifted right after this call, before the checks.
  auto second = launcher::install_bundle(cache, {"portal", {2, 0, 0, ""}}, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), launcher::kBundleWriteFailed);
  EXPECT_NE(second.error().text().find("File too large"), std::string::npos) << second.error().text();
  // The old bytes are still whole, so the new ones did not go straight into the installed file.
  EXPECT_EQ(signed_fixtures::read_file(*first), sample_bundle());
  EXPECT_TRUE(cache.find_application_file("portal", {2, 0, 0, ""}));
  EXPECT_EQ(folder(), (std::vector<std::string>{"2.szip", "cache.db"}));
}

// A source that hands the bytes over in pieces of `step`, then fails when `fail_at` is reached.
launcher::BundleSource pieces(const std::string& bytes, std::size_t step,
                              std::size_t fail_at = std::string::npos) {
  // The source holds a reference to `bytes`, so the string must live until the source has been
  // run; a temporary that ends earlier would not do.
  return [&bytes, step, fail_at](const std::function<base::Result<void>(std::string_view)>& sink)
             -> base::Result<std::uint64_t> {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      // Compared with the start of a piece: with a step of 100 and `fail_at` 600, six pieces are
      // delivered, 600 bytes in all, and the seventh is the failure.
      if (at >= fail_at) return base::fail(base::Error::status(400, "body-broken", "client broke off"));
      // A refusal by the receiver stops the source at once and is passed on unchanged, so the test
      // sees the receiver's own error code.
      if (auto ok = sink(std::string_view(bytes).substr(at, step)); !ok) return base::fail(ok.error());
    }
    return bytes.size();
  };
}

TEST_F(InstallBundle, AReceivedBundleIsCheckedOnTheWayAndLeavesNothingWhenItFails) {
  SKIP_WITHOUT_ROOT_KEY();
  launcher::metaCache cache = launcher::metaCache::open(dir_);
  // Pieces that cut the header, the signature and the archive anywhere give the same outcome.
  for (std::size_t step : {1000, 7, 300}) {
    auto got = launcher::receive_bundle(cache, pieces(sample_bundle(), step));
    ASSERT_TRUE(got) << got.error().text();
    // Every round receives the same name and version, so the number stays 1.
    EXPECT_EQ(got->path, dir_ + "/1.szip");
    EXPECT_EQ(got->size, sample_bundle().size());
    EXPECT_EQ(got->meta.name, "portal");
    EXPECT_EQ(signed_fixtures::read_file(got->path), sample_bundle());
  }
  std::string altered = sample_bundle();
  altered[altered.size() - 10] ^= 1;
  // The first 512 bytes alone have no archive. The "-" in front spoils the name but leaves the
  // signed part as it was, so only the header check can refuse it. Breaking off at 600 happens
  // after the signature, with 88 bytes of the archive received.
  struct Case {
    std::string bytes;
    std::size_t fail_at;
    std::string code;
  } cases[] = {
      {altered, std::string::npos, "bad-signature"},
      {sample_bundle().substr(0, 512), std::string::npos, "not-an-application"},
      {"-" + sample_bundle().substr(1), std::string::npos, "bad-app-meta"},
      {sample_bundle(), 600, "body-broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = launcher::receive_bundle(cache, pieces(c.bytes, 100, c.fail_at));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::has_code(got.error(), c.code)) << got.error().text();
    // Each refusal of the bundle itself carries a second, general code. A sender that broke off
    // does not get it, so a caller can tell a bad bundle from a failed transfer.
    EXPECT_EQ(base::has_code(got.error(), launcher::kBundleInvalid), c.code != "body-broken");
    // The bundle from the rounds above must come through each failure, with no temporary file
    // beside it.
    EXPECT_EQ(folder(), (std::vector<std::string>{"1.szip", "cache.db"}));
    EXPECT_EQ(signed_fixtures::read_file(dir_ + "/1.szip"), sample_bundle());
  }
  EXPECT_EQ(cache.get_applications()->size(), 1u);
}

TEST_F(InstallBundle, ALargeBundleIsCheckedWholeWhateverItsPieces) {
  SKIP_WITHOUT_ROOT_KEY();
  // Several megabytes that do not compress, so the archive is larger than what the checker
  // holds at once, handed over in pieces that straddle its chunks in different ways.
  const std::string content = test_support::byte_pattern(3 * 1024 * 1024 + 5, 11);
  const std::string big = signed_fixtures::make_bundle({{"index.html", "<html>big</html>"}, {"data.bin", content}},
                                                       "portal_5_0_0");
  ASSERT_GT(big.size(), content.size());
  launcher::metaCache cache = launcher::metaCache::open(dir_);
  // Pieces of 65539 bytes move three bytes further against any 64 KiB boundary each time, while
  // the powers of two line up with it. The last round hands over everything at once.
  for (std::size_t step : {std::size_t{1} << 20, std::size_t{65536 + 3}, std::size_t{512 * 1024}, big.size()}) {
    SCOPED_TRACE(step);
    auto got = launcher::receive_bundle(cache, pieces(big, step));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size, big.size());
    EXPECT_EQ(got->meta.version.major, 5);
    EXPECT_EQ(signed_fixtures::read_file(got->path), big);
  }
  // One changed bit anywhere in the archive, and one byte missing at its end, are refused.
  for (std::size_t at : {std::size_t{600}, big.size() / 2, big.size() - 1}) {
    SCOPED_TRACE(at);
    std::string altered = big;
    // Flips a single bit, at the start, in the middle and at the very end, so a chunk left out of
    // the check would be noticed.
    altered[at] ^= 0x10;
    auto got = launcher::receive_bundle(cache, pieces(altered, 100000));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::has_code(got.error(), "bad-signature")) << got.error().text();
  }
  // The source reports success for the shorter data, so the missing byte can be noticed only
  // through the signature.
  std::string cut = big.substr(0, big.size() - 1);
  auto got = launcher::receive_bundle(cache, pieces(cut, 300000));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::has_code(got.error(), "bad-signature")) << got.error().text();
  EXPECT_EQ(folder(), (std::vector<std::string>{"1.szip", "cache.db"}));
  // Four refused bundles later, the file is still the one from the last good round.
  EXPECT_EQ(signed_fixtures::read_file(dir_ + "/1.szip"), big);
}

TEST_F(InstallBundle, CleanUpRemovesWhatAnInterruptedInstallLeft) {
  SKIP_WITHOUT_ROOT_KEY();
  launcher::metaCache cache = launcher::metaCache::open(dir_);
  ASSERT_TRUE(launcher::install_bundle(cache, {"portal", {1, 0, 0, ""}}, sample_bundle()));
  // Another process's temporary files, a file no row names, and things that are not ours.
  for (std::string name : {"upload-0011223344556677.szip.tmp-AbC123", "7.szip.tmp-xyz", "2.szip", "launcher.log",
                           "notes.szip", "shell-trace.jsonl"}) {
    // Three of these should go: the two temporary files and "2.szip", which has a bundle's name
    // but no row. The others have to stay; "notes.szip" has the ending but no number.
    signed_fixtures::write_file(dir_ + "/" + name, "left");
  }
  // A folder with a bundle's name is not removed either.
  fs::create_directories(dir_ + "/3.szip");
  // This process's own install still writing: a source that cleans up in its midst.
  int removed = -1;
  // The first 600 bytes go past the header and signature, so the install is under way when the
  // clean-up runs. The rest is sent afterwards.
  auto source = [&](const std::function<base::Result<void>(std::string_view)>& sink) -> base::Result<std::uint64_t> {
    if (auto ok = sink(std::string_view(sample_bundle()).substr(0, 600)); !ok) return base::fail(ok.error());
    auto cleaned = launcher::clean_bundle_folder(cache);
    EXPECT_TRUE(cleaned) << cleaned.error().text();
    removed = cleaned ? *cleaned : -1;
    if (auto ok = sink(std::string_view(sample_bundle()).substr(600)); !ok) return base::fail(ok.error());
    return sample_bundle().size();
  };
  auto got = launcher::receive_bundle(cache, source);
  // The install can finish only if the clean-up left alone the file it was still writing.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(removed, 3);
  // The version in the sample's header is not 1.0.0, so the bundle gets a new row.
  EXPECT_EQ(got->path, dir_ + "/2.szip");  // the leftover "2.szip" was gone before row 2 came
  EXPECT_EQ(folder(), (std::vector<std::string>{"1.szip", "2.szip", "3.szip", "cache.db", "launcher.log", "notes.szip",
                                                "shell-trace.jsonl"}));
  // A second run finds nothing more to remove, and the bundle just installed counts as one with a
  // row.
  EXPECT_EQ(*launcher::clean_bundle_folder(cache), 0);
}

}  // namespace
