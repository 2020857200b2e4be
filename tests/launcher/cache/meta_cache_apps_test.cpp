// The cache's operations on installed applications and deployments, on real cache files,
// checked with the sqlite3 command where the stored bytes matter.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/cache/bundle_store.h"
#include "launcher/trust/trust_root.h"
#include "launcher/bundles/bundle.h"
#include "launcher/deployments/deployment_file.h"
#include "launcher/cache/meta_cache.h"
#include "signed_fixtures.h"

namespace {

namespace fs = std::filesystem;
using launcher::IVersion;
using launcher::metaCache;
using signed_fixtures::Chain;

// Every test gets its own cache on real files in a scratch folder, opened through the same
// metaCache::open that the program's start uses. Members are destroyed in reverse order of
// declaration, so cache_ goes before scratch_, and TearDown has by then sent the log back to
// standard error. Keep scratch_ first if members are added.
class CacheApps : public ::testing::Test {
 protected:
  // The log is redirected before the cache opens, so what opening logs lands in the file as well.
  // A fatal failure here makes gtest skip the test body, which matters because the bodies use
  // cache_ without asking whether it holds a value.
  void SetUp() override {
    dir_ = scratch_.file("cache");
    ASSERT_TRUE(base::set_log_file(scratch_.file("test.log")));
    cache_.emplace(metaCache::open(dir_));
  }
  void TearDown() override { base::reset_log_to_stderr(); }

  // Asks a second process about the file while cache_ still has it open, so it sees what was
  // really committed and not what the cache object believes. Columns come back separated by "|"
  // and a line break follows each row, which is why the expected texts end in "\n". Quoting for
  // the shell lets the SQL carry its own single quotes. EXPECT is used because ASSERT cannot
  // appear in a function that returns a value.
  std::string sqlite(const std::string& sql) const {
    std::string out;
    EXPECT_EQ(signed_fixtures::run("sqlite3 " + signed_fixtures::shell_quote(dir_ + "/cache.db") + " " +
                                       signed_fixtures::shell_quote(sql),
                                   &out),
              0)
        << out;
    return out;
  }
  std::string log_text() const { return signed_fixtures::read_file(scratch_.file("test.log")); }

  // Stores a verified file, as the upload route does.
  launcher::NewDeploymentResult install(const std::string& file) {
    // The signed text is split into the three parts that new_deployment takes. A failure is
    // recorded with its error text, but the result is dereferenced all the same, so callers must
    // pass files that parse.
    auto content = launcher::parse_deployment(file);
    EXPECT_TRUE(content) << content.error().text();
    auto stored = cache_->new_deployment(content->configuration, content->signature, content->certificate_chain);
    EXPECT_TRUE(stored) << stored.error().text();
    return *stored;
  }
  // Takes the record type that holds either kind of deployment. A plain DeploymentInfo can be
  // passed in braces, as the reinstall test does.
  std::string json(const launcher::DeploymentRecord& r) { return *base::json::encode(r); }

  signed_fixtures::Scratch scratch_;
  std::string dir_;
  // Optional because the cache can be opened only after SetUp has chosen dir_.
  std::optional<metaCache> cache_;
};

TEST_F(CacheApps, ApplicationRowsNumbersAndOrder) {
  auto first = cache_->new_application("portal", {4, 2, 1, "rc2"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1);
  EXPECT_TRUE(first->created);
  // The same name and version finds the existing row: its number comes back with created false,
  // and no row is added, as the count of 4 after five calls shows.
  auto again = cache_->new_application("portal", {4, 2, 1, "rc2"});
  EXPECT_EQ(again->number, 1);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(cache_->new_application("portal", {10, 0, 0, ""})->number, 2);
  EXPECT_EQ(cache_->new_application("admin", {1, 0, 0, ""})->number, 3);
  // The release part belongs to the identity of a version, so 4.2.1 and 4.2.1-rc2 are two rows
  // with the numbers 4 and 1.
  EXPECT_EQ(cache_->new_application("portal", {4, 2, 1, ""})->number, 4);
  EXPECT_EQ(sqlite("SELECT count(*) FROM apps;"), "4\n");

  auto apps = cache_->get_applications();
  ASSERT_TRUE(apps);
  // Versions sort by number, so 4 comes before 10, where text order would turn them round. With
  // equal numbers the empty release sorts before "rc2" as text, and "rel" is left out when it is
  // empty.
  EXPECT_EQ(*base::json::encode(*apps),
            R"({"admin":[{"maj":1,"min":0,"pat":0}],"portal":[{"maj":4,"min":2,"pat":1},{"maj":4,"min":2,"pat":1,"rel":"rc2"},{"maj":10,"min":0,"pat":0}]})");

  ASSERT_TRUE(cache_->delete_application("portal", {10, 0, 0, ""}));
  // Deleting what is not there is reported as an error, so a caller can tell a second delete from
  // the first.
  EXPECT_EQ(cache_->delete_application("portal", {10, 0, 0, ""}).error().text(), "application-not-found");
  // Numbers once given out are not given again.
  EXPECT_EQ(cache_->new_application("portal", {10, 0, 0, ""})->number, 5);
  // The number names the bundle's file, so reusing 2 after the delete could tie a new version to
  // an old file. The new row therefore gets 5 and the path ends in 5.szip. Both lookups answer
  // although this test has stored no bundle.
  EXPECT_EQ(cache_->application_file_path(5), dir_ + "/5.szip");
  EXPECT_EQ(*cache_->find_application_file("portal", {10, 0, 0, ""}), dir_ + "/5.szip");
  EXPECT_EQ(cache_->find_application_file("portal", {9, 0, 0, ""}).error().text(), "application-not-found");
}

TEST_F(CacheApps, LatestVersion) {
  // An empty table gives the zero version and not an error.
  EXPECT_EQ(*cache_->get_latest_version_application(), (IVersion{0, 0, 0, ""}));
  cache_->new_application("portal", {2, 0, 0, "beta"});
  cache_->new_application("portal", {2, 0, 0, ""});
  cache_->new_application("portal", {1, 9, 9, ""});
  // A release outranks its own prerelease, so 2.0.0 wins over 2.0.0-beta. That is the opposite of
  // the listing's text order, where the empty release comes first, so the last row of a sorted
  // listing would be the wrong answer here.
  EXPECT_EQ(*cache_->get_latest_version_application(), (IVersion{2, 0, 0, ""}));
  // Over every name together.
  cache_->new_application("admin", {3, 0, 0, "rc1"});
  // The major number decides before the release part does: 3.0.0-rc1 beats 2.0.0 even though it is
  // a prerelease.
  EXPECT_EQ(*cache_->get_latest_version_application(), (IVersion{3, 0, 0, "rc1"}));
}

TEST_F(CacheApps, AnUnreadableRowIsAnErrorNotTheEnd) {
  // The table accepts this row because vrel is declared without NOT NULL. Reading it must fail the
  // whole call; if the loop took the failure for the end of the rows, the caller would get a short
  // list that looks complete.
  sqlite("INSERT INTO apps (name, vmaj, vmin, vpat, vrel) VALUES ('portal', 1, 2, 3, NULL);");
  auto apps = cache_->get_applications();
  ASSERT_FALSE(apps);
  EXPECT_NE(apps.error().text().find("error scanning application query results"), std::string::npos);
  EXPECT_FALSE(cache_->get_latest_version_application());
  // SQLite keeps text that it cannot convert, even in an INTEGER column, so 'x' is really stored.
  // Setting vrel to '' mends the first fault and leaves vmaj as the one under test.
  sqlite("UPDATE apps SET vrel = '', vmaj = 'x';");
  EXPECT_FALSE(cache_->get_applications());
}

TEST_F(CacheApps, ApplicationPathReadsAndVerifiesTheFile) {
  SKIP_WITHOUT_ROOT_KEY();
  std::string bundle = signed_fixtures::make_bundle({{"index.html", "hi"}}, "portal_1_0_0");
  IVersion v{1, 0, 0, ""};
  // Without a row the answer is application-not-found. The cases further down keep the row and
  // spoil the file, and they get other errors.
  EXPECT_EQ(cache_->get_application_path("portal", v).error().text(), "application-not-found");
  auto path = launcher::install_bundle(*cache_, {"portal", v}, bundle);
  ASSERT_TRUE(path);
  EXPECT_EQ(*cache_->get_application_path("portal", v), *path);
  std::string altered = bundle;
  // Flips one bit three bytes from the end and leaves the size alone, so a check of the size or of
  // the beginning would not notice. The call just before succeeded on the same path, which shows
  // that the file is examined again on each call.
  altered[bundle.size() - 3] ^= 0x10;
  signed_fixtures::write_file(*path, altered);
  EXPECT_EQ(cache_->get_application_path("portal", v).error().text(), "application-failed-authentication");
  // A file cut to its first 512 bytes gets the same answer as an altered one.
  signed_fixtures::write_file(*path, bundle.substr(0, 512));
  EXPECT_EQ(cache_->get_application_path("portal", v).error().text(), "application-failed-authentication");
  fs::remove(*path);
  // The row is still there but its file is gone, which has its own error, distinct from an
  // application that was not installed.
  EXPECT_EQ(cache_->get_application_path("portal", v).error().text(), "bad-application-file");
}

// The uneven spacing, the line break inside the object and the one at the end are there on
// purpose: parsing and encoding again would lose them, and the test that compares the stored conf
// with this text would fail.
constexpr std::string_view kOrdinary =
    R"({"applicationName": "portal", "deploymentName": "Acme", "logoAddress": "https://acme/logo.png",
 "baseURL": "https://acme.example", "updateRepo": "https://acme/updates.json", "releases": ["stable", "beta"]})"
    "\n";

TEST_F(CacheApps, OrdinaryDeploymentRowIsStoredAsSigned) {
  SKIP_WITHOUT_ROOT_KEY();
  const Chain& chain = Chain::get();
  std::string file = chain.deployment(kOrdinary, "signer", {"signer", "intermediate"});
  auto stored = install(file);
  EXPECT_FALSE(stored.existed);
  // The reply uses other keys than the signed file: deploymentName becomes name, logoAddress
  // becomes logoURL and baseURL becomes backendURL.
  EXPECT_EQ(json(stored.record),
            R"({"application":"portal","name":"Acme","logoURL":"https://acme/logo.png","backendURL":"https://acme.example","updateRepo":"https://acme/updates.json","releases":["stable","beta"],"lastLaunched":0})");

  // The two releases are joined with a comma into one text. The base URL has no column of its own
  // and lives only inside conf.
  EXPECT_EQ(sqlite("SELECT app, name, vrsn, logo, encl, updt, rels, lastLaunched FROM deps;"),
            "portal|Acme||https://acme/logo.png||https://acme/updates.json|stable,beta|0\n");
  // conf byte for byte, csig in standard base64, cert the PEM chain with the root last.
  signed_fixtures::Scratch s;
  // writefile puts the raw column values into files. The shell's printed output adds a line break
  // after each row, which would blur an exact comparison.
  sqlite("SELECT writefile('" + s.file("conf") + "', conf), writefile('" + s.file("csig") + "', csig), writefile('" +
         s.file("cert") + "', cert) FROM deps;");
  EXPECT_EQ(signed_fixtures::read_file(s.file("conf")), kOrdinary);
  auto content = launcher::parse_deployment(file);
  EXPECT_EQ(signed_fixtures::read_file(s.file("csig")),
            base::base64_encode(content->signature, base::Base64::standard));
  std::string openssl_b64;
  // The marker is 25 characters and its line break one more, so adding 26 lands on the first
  // base64 character. Removing the line breaks from the block gives the single-line form in which
  // csig is stored, checked here without going through the project's own encoder.
  std::size_t sig_start = file.find("-----BEGIN SIGNATURE-----\n") + 26;
  std::string sig_lines = file.substr(sig_start, file.find("-----END SIGNATURE-----") - sig_start);
  for (char c : sig_lines) {
    if (c != '\n') openssl_b64 += c;
  }
  EXPECT_EQ(signed_fixtures::read_file(s.file("csig")), openssl_b64);
  // The file was built with just the signer and the intermediate, so the root at the end of the
  // stored chain was added when it was installed.
  EXPECT_EQ(signed_fixtures::read_file(s.file("cert")),
            signed_fixtures::read_file(chain.pem("signer")) + signed_fixtures::read_file(chain.pem("intermediate")) +
                std::string(launcher::trust_root_pem.substr(1)));
  std::string time = sqlite("SELECT time FROM deps;");
  // The time is in Unix seconds; a minute of slack allows for a slow run.
  EXPECT_NEAR(std::stoll(time), std::time(nullptr), 60);

  // The stored configuration verifies again.
  auto config = cache_->get_deployment_configuration("Acme");
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_TRUE(config->has_value());
  EXPECT_EQ((*config)->base_url, "https://acme.example");
  // A name without a row is a success that holds nothing. The outer result is dereferenced first,
  // so this tests the inner optional.
  EXPECT_FALSE(*cache_->get_deployment_configuration("Nobody"));
}

TEST_F(CacheApps, ReinstallingReplacesTheRowAndResetsPreferences) {
  SKIP_WITHOUT_ROOT_KEY();
  std::string file = Chain::get().deployment(kOrdinary, "signer", {"signer", "intermediate"});
  install(file);
  ASSERT_TRUE(cache_->set_preferred_application_version("Acme", "4.2.1-rc2"));
  ASSERT_TRUE(cache_->set_last_launched("Acme"));
  ASSERT_TRUE(cache_->set_preferred_application_version("Nobody", "1.0.0"));  // no row, no error
  // Reading one deployment and listing them all differ. The single read gives an empty backendURL
  // and lastLaunched 0 even after set_last_launched, while the listing below gives the address and
  // the launch time.
  auto info = cache_->get_deployment("Acme");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->app_version, "4.2.1-rc2");
  EXPECT_EQ(json({*info}),
            R"({"application":"portal","appVersion":"4.2.1-rc2","name":"Acme","logoURL":"https://acme/logo.png","backendURL":"","updateRepo":"https://acme/updates.json","releases":["stable","beta"],"lastLaunched":0})");
  auto list = cache_->get_deployments();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto& listed = std::get<launcher::DeploymentInfo>((*list)[0].value);
  EXPECT_EQ(listed.backend_url, "https://acme.example");
  EXPECT_NEAR(listed.last_launched, std::time(nullptr), 60);

  auto again = install(file);
  EXPECT_TRUE(again.existed);
  // The name is the primary key, so there is still one row. Its preferred version is back to empty
  // and its launch time to 0.
  EXPECT_EQ(sqlite("SELECT count(*), vrsn, lastLaunched FROM deps;"), "1||0\n");

  ASSERT_TRUE(cache_->delete_deployment("Acme"));
  EXPECT_EQ(cache_->delete_deployment("Acme").error().text(), "deployment-not-found");
  EXPECT_EQ(cache_->get_deployment("Acme").error().text(), "deployment-not-found");
}

TEST_F(CacheApps, EnclaveDeploymentsAndTheirListing) {
  SKIP_WITHOUT_ROOT_KEY();
  const Chain& chain = Chain::get();
  auto vault = install(chain.deployment(R"({"name":"Vault","logoURL":"v.png","enclaves":["a.example","b.example"]})",
                                        "signer", {"signer", "intermediate"}));
  EXPECT_TRUE(vault.record.is_enclave());
  EXPECT_EQ(json(vault.record), R"({"name":"Vault","logoURL":"v.png","enclaves":["a.example","b.example"]})");
  // Enclave names are joined with a comma in encl, and the columns for ordinary deployments stay
  // empty.
  EXPECT_EQ(sqlite("SELECT app, name, logo, encl, updt, rels FROM deps;"), "|Vault|v.png|a.example,b.example||\n");
  // An empty enclave list is stored empty and so listed among the ordinary deployments.
  install(chain.deployment(R"({"name":"Empty","logoURL":"e.png","enclaves":[]})", "signer", {"signer", "intermediate"}));
  // The word anywhere in the text makes an enclave deployment.
  auto terms = install(chain.deployment(
      R"({"applicationName":"portal","deploymentName":"Terms","termsAndConditions":"no enclaves here"})", "signer",
      {"signer", "intermediate"}));
  EXPECT_TRUE(terms.record.is_enclave());
  // A file without "releases": null in the reply, one empty text once stored.
  auto plain = install(chain.deployment(R"({"applicationName":"portal","deploymentName":"Plain"})", "signer",
                                        {"signer", "intermediate"}));
  EXPECT_EQ(json(plain.record),
            R"({"application":"portal","name":"Plain","logoURL":"","backendURL":"","updateRepo":"","releases":null,"lastLaunched":0})");

  auto list = cache_->get_deployments();
  ASSERT_TRUE(list) << list.error().text();
  std::string text = *base::json::encode(*list);
  // Vault was installed first but is listed last, after the rows with an empty encl. The entry
  // without a name is the Terms file: it was taken as an enclave deployment, whose name is read
  // from "name", and it has no such key.
  EXPECT_EQ(text,
            "["
            R"({"application":"","name":"Empty","logoURL":"e.png","backendURL":"","updateRepo":"","releases":[""],"lastLaunched":0},)"
            R"({"application":"","name":"","logoURL":"","backendURL":"","updateRepo":"","releases":[""],"lastLaunched":0},)"
            R"({"application":"portal","name":"Plain","logoURL":"","backendURL":"","updateRepo":"","releases":[""],"lastLaunched":0},)"
            R"({"name":"Vault","logoURL":"v.png","enclaves":["a.example","b.example"]})"
            "]")
      << text;
}

TEST_F(CacheApps, StoredRowsThatDoNotHoldAreRefusedWithoutEndingTheProcess) {
  SKIP_WITHOUT_ROOT_KEY();
  const Chain& chain = Chain::get();
  install(chain.deployment(kOrdinary, "signer", {"signer", "intermediate"}));
  // Reads the row afresh on each call, so every change made through the sqlite3 command is seen by
  // the next check.
  auto config = [&] { return cache_->get_deployment_configuration("Acme"); };
  ASSERT_TRUE(config() && config()->has_value());
  std::string cert = sqlite("SELECT cert FROM deps;");
  std::string csig = sqlite("SELECT csig FROM deps;");
  // Drops the line break that the shell prints after the value; the text goes back into the row
  // further down.
  csig.pop_back();

  // A configuration changed in the file: no longer verified.
  sqlite("UPDATE deps SET conf = replace(conf, 'acme.example', 'evil.example');");
  // A failed verification is a success without a value. Errors are kept for rows that cannot be
  // decoded or whose chain is broken, so callers must test both levels.
  auto changed = config();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->has_value());
  // Undoes the change and confirms that the row verifies again, so the next refusal can come only
  // from the next change.
  sqlite("UPDATE deps SET conf = replace(conf, 'evil.example', 'acme.example');");
  ASSERT_TRUE(config()->has_value());

  // A whole chain swapped for one under another root, signature included: not the built-in root.
  std::string foreign = chain.deployment(kOrdinary, "foreign-signer", {"foreign-signer", "foreign-intermediate",
                                                                         "foreign-root"});
  // Decoding starts at the marker that ends the configuration, so the block found is the
  // signature.
  auto foreign_sig = crypto::pem_decode(foreign.substr(foreign.find("[ENDCONFIGURATION]")));
  std::string foreign_chain = signed_fixtures::read_file(chain.pem("foreign-signer")) +
                              signed_fixtures::read_file(chain.pem("foreign-intermediate")) +
                              signed_fixtures::read_file(chain.pem("foreign-root"));
  signed_fixtures::Scratch s;
  signed_fixtures::write_file(s.file("chain"), foreign_chain);
  sqlite("UPDATE deps SET csig = '" + base::base64_encode(foreign_sig->bytes) + "', cert = readfile('" +
         s.file("chain") + "');");
  auto swapped = config();
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(swapped->has_value());
  // The caller sees just an empty answer; the reason is in the log.
  EXPECT_NE(log_text().find("does not end at the built-in trust root"), std::string::npos);

  // Undecodable values and a broken link are errors for the request.
  signed_fixtures::write_file(s.file("cert"), cert);
  // The good chain is put back at the same time, so the signature is the one fault.
  sqlite("UPDATE deps SET csig = 'not base64!', cert = readfile('" + s.file("cert") + "');");
  auto bad_b64 = config();
  ASSERT_FALSE(bad_b64);
  EXPECT_TRUE(bad_b64.error().text().starts_with("error decoding base64 deployment signature from database: "));
  // Now the signature is good and a fourth block follows the chain. AAAA is valid base64 for three
  // zero bytes, so the block decodes but is not a certificate.
  sqlite("UPDATE deps SET csig = '" + csig + "', cert = readfile('" + s.file("cert") +
         "') || '-----BEGIN CERTIFICATE-----' || char(10) || 'AAAA' || char(10) || '-----END CERTIFICATE-----' || char(10);");
  auto bad_cert = config();
  ASSERT_FALSE(bad_cert);
  EXPECT_TRUE(bad_cert.error().text().starts_with("error parsing deployment certificates from database: "));
  // Every certificate here is genuine, but the intermediate between signer and root is missing.
  // That is an error, unlike the complete chain under a foreign root.
  std::string signer_then_root = signed_fixtures::read_file(chain.pem("signer")) + std::string(launcher::trust_root_pem.substr(1));
  signed_fixtures::write_file(s.file("short"), signer_then_root);
  sqlite("UPDATE deps SET cert = readfile('" + s.file("short") + "');");
  auto bad_link = config();
  ASSERT_FALSE(bad_link);
  EXPECT_TRUE(bad_link.error().text().starts_with("invalid deployment configuration in database: "));
  sqlite("UPDATE deps SET cert = '';");
  EXPECT_FALSE(config()->has_value());
  // cert is still empty from the step before, which gave no value and no error. The broken JSON
  // now turns the answer into an error.
  sqlite("UPDATE deps SET conf = '[';");
  EXPECT_TRUE(config().error().text().starts_with("error unmarshalling deployment configuration from database: "));

  // The listing keeps going with an unparsable configuration.
  auto list = cache_->get_deployments();
  ASSERT_TRUE(list);
  // The listing takes the address from the configuration text, so an unparsable one costs the
  // address and not the row.
  EXPECT_EQ(std::get<launcher::DeploymentInfo>((*list)[0].value).backend_url, "");
}

TEST_F(CacheApps, UpdateAddressIsStoredOnlyWhenItChanges) {
  SKIP_WITHOUT_ROOT_KEY();
  install(Chain::get().deployment(kOrdinary, "signer", {"signer", "intermediate"}));
  ASSERT_TRUE(cache_->set_update_url("Acme", ""));
  ASSERT_TRUE(cache_->set_update_url("Acme", "https://acme/updates.json"));
  // Neither an empty address nor the one already stored counts as a change, so nothing has been
  // logged yet.
  EXPECT_EQ(log_text().find("update url set"), std::string::npos);
  ASSERT_TRUE(cache_->set_update_url("Acme", "https://acme/new.json"));
  EXPECT_EQ(sqlite("SELECT updt FROM deps;"), "https://acme/new.json\n");
  EXPECT_NE(log_text().find("update url set for Acme to https://acme/new.json"), std::string::npos);
  // An unknown name is no error for these setters, in contrast to delete_deployment.
  ASSERT_TRUE(cache_->set_update_url("Nobody", "https://x"));
  ASSERT_TRUE(cache_->set_last_launched("Nobody"));
}

TEST_F(CacheApps, ClosedCacheAnswersAtOnce) {
  cache_->close();
  // Listings, a setter and a path lookup all report the closed database. The lookup does so for an
  // application that does not exist, so it does not get as far as application-not-found.
  EXPECT_TRUE(base::has_code(cache_->get_applications().error(), launcher::kDbUnavailable));
  EXPECT_TRUE(base::has_code(cache_->get_deployments().error(), launcher::kDbUnavailable));
  EXPECT_TRUE(base::has_code(cache_->set_preferred_application_version("a", "1").error(), launcher::kDbUnavailable));
  EXPECT_TRUE(base::has_code(cache_->get_application_path("a", {}).error(), launcher::kDbUnavailable));
}

}  // namespace
