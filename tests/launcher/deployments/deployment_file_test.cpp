/*
 * Builds signed deployment texts in memory and checks what launcher::parse_deployment accepts,
 * what it returns and how its refusals are worded. The deployment tests share a fixture that needs
 * a root key: a configuration is signed by a named key, joined with chosen certificates, and often
 * altered before parsing. The remaining tests use no fixture and exercise the parts underneath on
 * their own: the launch configuration JSON, PEM decoding and encoding, and DER certificates. Error
 * texts are compared as well as outcomes, so rewording a message can break a test.
 */
#include "launcher/trust/trust_root.h"
#include "launcher/deployments/deployment_file.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "crypto/x509.h"
#include "launcher/bundles/bundle.h"
#include "launcher/deployments/launch_config.h"
#include "signed_fixtures.h"

namespace {

using signed_fixtures::Chain;

// The closing line feed belongs to the signed bytes. The signature test removes exactly that one
// byte, so the text has to keep ending in "}\n".
constexpr std::string_view kConfig =
    "{\n  \"applicationName\": \"portal\",\n  \"deploymentName\": \"Acme\",\n"
    "  \"baseURL\": \"https://acme.example\",\n  \"releases\": [\"stable\"]\n}\n";

// googletest builds a new fixture object for each test, so every test gets its own scratch_ and
// log file.
class DeploymentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ROOT_KEY();
    // The assertion is fatal: if the log can't be redirected, googletest doesn't run the test
    // body.
    ASSERT_TRUE(base::set_log_file(scratch_.file("test.log")));
  }
  // googletest calls this even when SetUp skipped or failed. It runs before scratch_ is destroyed,
  // so logging has left the scratch file by then.
  void TearDown() override { base::reset_log_to_stderr(); }
  const Chain& chain() const { return Chain::get(); }
  signed_fixtures::Scratch scratch_;
};

TEST_F(DeploymentFile, AGoodFileKeepsItsBytesAndEndsItsChainWithTheRoot) {
  std::string file = chain().deployment(kConfig, "signer", {"signer", "intermediate"});
  auto content = launcher::parse_deployment(file);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(content->configuration, kConfig);
  // Counts decoded bytes, not PEM text: 256 bytes would take 344 base64 characters.
  EXPECT_EQ(content->signature.size(), 256u);
  // The file carries two certificates but the result holds three, because the parser adds the
  // trust root at the end.
  ASSERT_EQ(content->certificate_chain.size(), 3u);
  EXPECT_EQ(content->certificate_chain[0].to_pem(), signed_fixtures::read_file(chain().pem("signer")));
  EXPECT_EQ(content->certificate_chain[1].to_pem(), signed_fixtures::read_file(chain().pem("intermediate")));
  EXPECT_TRUE(content->certificate_chain[2] == launcher::trust_root_certificate());
}

// Each row signs the same kConfig, so only the signing key and the listed certificates decide the
// outcome. The first certificate has to belong to the signing key and the links have to lead to
// the root. With no certificates, the root's own key has to have signed.
TEST_F(DeploymentFile, ChainsThatHoldAndChainsThatDoNot) {
  struct Case {
    const char* what;
    std::string signer;
    std::vector<std::string> certs;
    bool accepted;
    std::string error_part;  // part of the refusal's text
  };
  // The two refusal texts tell apart what failed: "verification" is expected where the signature
  // doesn't fit the key, "does not verify" where a certificate doesn't link up to the root.
  // Neither contains the other, so a row can't pass on the wrong kind of failure.
  const Case cases[] = {
      {"signer and intermediate", "signer", {"signer", "intermediate"}, true, ""},
      {"the chain repeats the root at its end", "signer", {"signer", "intermediate", "root"}, true, ""},
      {"a certificate that expired in 2002", "signer-expired", {"signer-expired", "intermediate"}, true, ""},
      {"no certificates, signed by the root's key", "root", {}, true, ""},
      {"no certificates, signed by another key", "signer", {}, false, "verification"},
      {"intermediate missing", "signer", {"signer"}, false, "does not verify"},
      {"another authority's chain", "foreign-signer", {"foreign-signer", "foreign-intermediate"}, false,
       "does not verify"},
      {"another authority's chain with its root", "foreign-signer",
       {"foreign-signer", "foreign-intermediate", "foreign-root"}, false, "does not verify"},
      {"an intermediate signed with SHA-1", "signer", {"signer", "intermediate-sha1"}, false,
       "insecure algorithm sha1WithRSAEncryption"},
      {"an intermediate without the CA mark", "signer-under-noca", {"signer-under-noca", "intermediate-noca"},
       false, "is not a certificate authority"},
      {"signed by a key other than the first certificate's", "intermediate", {"signer", "intermediate"}, false,
       "verification"},
  };
  for (const Case& c : cases) {
    auto content = launcher::parse_deployment(chain().deployment(kConfig, c.signer, c.certs));
    EXPECT_EQ(bool(content), c.accepted) << c.what << (content ? "" : ": " + content.error().text());
    // An unexpected outcome was already recorded by the line above. Going on here keeps error()
    // from being read on a result that holds content.
    if (content || c.accepted) continue;
    // A refused chain or signature has to stay distinguishable from a file with broken structure,
    // which the MalformedFiles test covers.
    EXPECT_FALSE(launcher::is_malformed_deployment_error(content.error())) << c.what;
    EXPECT_NE(content.error().text().find(c.error_part), std::string::npos) << c.what << ": " << content.error().text();
  }
}

TEST_F(DeploymentFile, TheSignatureCoversTheConfigurationBytesExactly) {
  std::string file = chain().deployment(kConfig, "signer", {"signer", "intermediate"});
  ASSERT_TRUE(launcher::parse_deployment(file));
  std::size_t cut = file.find("[ENDCONFIGURATION]");
  // Drops the byte just before the separator, which is kConfig's final line feed. The JSON means
  // the same without it, yet the signature no longer matches.
  std::string no_line_feed = file.substr(0, cut - 1) + file.substr(cut);
  EXPECT_FALSE(launcher::parse_deployment(no_line_feed));
  std::string extra_blank = file;
  // Puts a blank after the opening brace: still valid JSON with equal values, so a parser that
  // verified a reformatted configuration would wrongly accept it.
  extra_blank.insert(1, " ");
  EXPECT_FALSE(launcher::parse_deployment(extra_blank));
  // Free text between the separator, the signature and the certificates is skipped.
  std::string chatty = file;
  // The separator is 18 characters long, so cut + 18 is the position right behind it. cut was
  // found in file but holds here too, since chatty is still an unchanged copy.
  chatty.insert(cut + 18, "signature follows:\n");
  // Searched only after the first insertion, which moved everything behind it. The END line with
  // its line feed is 24 characters, so end_sig points to the start of the next line.
  std::size_t end_sig = chatty.find("-----END SIGNATURE-----\n") + 24;
  chatty.insert(end_sig, "\r\nsigner certificate:\n");
  ASSERT_TRUE(launcher::parse_deployment(chatty));
}

TEST_F(DeploymentFile, ASecondSeparatorEndsTheCertificates) {
  std::string signer = signed_fixtures::read_file(chain().pem("signer"));
  std::string intermediate = signed_fixtures::read_file(chain().pem("intermediate"));
  // Holds the configuration, separator and signature without certificates, so that the cases below
  // can place their own certificate blocks around a second separator.
  std::string head = chain().deployment(kConfig, "signer", {});
  // The intermediate after a second separator does not count: the signer's link to the root fails.
  EXPECT_FALSE(launcher::parse_deployment(head + signer + "[ENDCONFIGURATION]" + intermediate));
  // Whatever follows a second separator is ignored, even a block that is no certificate.
  auto ok = launcher::parse_deployment(head + signer + intermediate +
                                       "[ENDCONFIGURATION]-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->certificate_chain.size(), 3u);
}

// Each of these files has to be refused with exactly one of the fixed tokens as the whole error
// text, and be recognised by is_malformed_deployment_error.
TEST_F(DeploymentFile, MalformedFiles) {
  std::string good = chain().deployment(kConfig, "signer", {"signer", "intermediate"});
  std::size_t cut = good.find("[ENDCONFIGURATION]");
  // Runs from the separator to the end, with a signature made over kConfig. Rows that put another
  // configuration in front therefore have a mismatched signature too; they expect the
  // configuration token, so the shape of the configuration has to be reported ahead of the
  // signature mismatch.
  std::string tail = good.substr(cut);
  struct Case {
    const char* what;
    std::string file;
    std::string_view token;
  };
  // Without a separator the token depends on the rest: bare JSON lacks a signature block, while
  // with PEM blocks present the configuration is blamed. tail.substr(18) cuts off just the
  // separator.
  const Case cases[] = {
      {"no separator", std::string(kConfig), launcher::kBadDeploymentSignaturePem},
      {"no separator but PEM blocks", std::string(kConfig) + tail.substr(18), launcher::kBadLaunchConfiguration},
      {"nothing after the separator", std::string(kConfig) + "[ENDCONFIGURATION]\n", launcher::kBadDeploymentSignaturePem},
      {"a broken block after the separator",
       std::string(kConfig) + "[ENDCONFIGURATION]\n-----BEGIN SIGNATURE-----\n!!!!\n-----END SIGNATURE-----\n",
       launcher::kBadDeploymentSignaturePem},
      {"configuration not JSON", "not json" + tail, launcher::kBadLaunchConfiguration},
      {"configuration a list", "[1, 2]" + tail, launcher::kBadLaunchConfiguration},
      {"a known key of the wrong type", "{\"passwordLength\": \"12\"}" + tail, launcher::kBadLaunchConfiguration},
      {"enclaves that are not texts", "{\"name\": \"e\", \"enclaves\": [1, 2]}" + tail,
       launcher::kBadEnclaveConfiguration},
      {"enclaves that are one text", "{\"name\": \"e\", \"enclaves\": \"a,b\"}" + tail,
       launcher::kBadEnclaveConfiguration},
  };
  for (const Case& c : cases) {
    auto r = launcher::parse_deployment(c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.token) << c.what;
    EXPECT_TRUE(launcher::is_malformed_deployment_error(r.error())) << c.what;
  }
  // A certificate block that does not parse is the parser's error, not a malformed file.
  std::string bad_cert = chain().deployment(kConfig, "signer", {}) +
                         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // "AAAA" is valid base64 for three zero bytes, so the PEM layer accepts the block and the
  // failure comes from reading it as a certificate.
  auto r = launcher::parse_deployment(bad_cert);
  ASSERT_FALSE(r);
  EXPECT_FALSE(launcher::is_malformed_deployment_error(r.error()));
  EXPECT_NE(r.error().text().find("x509: malformed certificate"), std::string::npos) << r.error().text();
}

// Counterpart to the two refused enclave rows above: a list holding only texts is accepted, and
// the configuration comes back byte for byte.
TEST_F(DeploymentFile, EnclaveFilesWithTextListsPass) {
  std::string config = "{\"name\": \"Vault\", \"logoURL\": \"https://v/l.png\", \"enclaves\": [\"a.example\", \"b.example\"]}";
  auto r = launcher::parse_deployment(chain().deployment(config, "signer", {"signer", "intermediate"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->configuration, config);
}

// Keys match regardless of case, as APPLICATIONNAME shows, but an exact spelling beats a variant
// even when the variant comes later.
TEST(LaunchConfigParse, RawTypedFieldsAndErrors) {
  auto c = launcher::parse_launch_config(
      R"({"APPLICATIONNAME": "portal", "deploymentName": "Acme", "DeploymentName": "other", "passwordLength": 12,
          "xssHeaders": {"img-src": ["https://cdn"]}, "extra": {"n": 1.5}, "webview": true})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->application, "portal");
  EXPECT_EQ(c->deployment, "Acme");  // the exact key wins
  EXPECT_EQ(c->password_length, 12);
  EXPECT_EQ(c->xss_headers.at("img-src"), std::vector<std::string>{"https://cdn"});
  EXPECT_TRUE(c->webview);
  // A missing list stays unset, whereas "releases": [] further down gives a list that is set but
  // empty. Callers can tell the two apart.
  EXPECT_FALSE(c->allowed_releases.has_value());
  ASSERT_TRUE(c->raw.has_value());
  // raw keeps keys as written: both spellings of deploymentName count, and so does the unknown
  // "extra", which makes seven.
  EXPECT_EQ(c->raw->size(), 7u);
  EXPECT_EQ(c->raw->at("extra").to_string(), R"({"n":1.5})");

  // A JSON null parses successfully but leaves raw unset, unlike a list or a text, which are
  // refused below.
  auto null = launcher::parse_launch_config("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->raw.has_value());

  auto releases = launcher::parse_launch_config(R"({"releases": []})");
  ASSERT_TRUE(releases && releases->allowed_releases);
  EXPECT_TRUE(releases->allowed_releases->empty());

  for (std::string_view bad : {"[1]", "\"text\"", "{", "{} {}"}) {
    auto r = launcher::parse_launch_config(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON object given as launcher config: ")) << r.error().text();
  }
  // Well-formed JSON with a wrongly typed value gets a different message prefix from input that
  // isn't a single JSON object.
  auto typed = launcher::parse_launch_config(R"({"purgeKeyTimeout": "5"})");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().text().starts_with("launcher configuration does not have proper structure: "))
      << typed.error().text();
}

TEST(Pem, BlocksAmongText) {
  std::string_view rest;
  auto none = crypto::pem_decode("no blocks here", &rest);
  EXPECT_FALSE(none);
  // When no block is found, rest is the entire input.
  EXPECT_EQ(rest, "no blocks here");

  std::string text =
      "before\n"
      "-----BEGIN A-----\nAAEC\n-----END B-----\n"  // wrong END type: skipped
      "-----BEGIN SIG-----\r\nProc-Type: 4,X\n\nAA EC\tAw==\r\n-----END SIG-----  \n"
      "after\n-----BEGIN EMPTY-----\n-----END EMPTY-----\n";
  auto first = crypto::pem_decode(text, &rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "SIG");
  // Blanks, tabs and carriage returns inside the body are ignored, as is the header line: "AAEC"
  // gives 00 01 02 and "Aw==" gives 03.
  EXPECT_EQ(first->bytes, (crypto::Bytes{0x00, 0x01, 0x02, 0x03}));
  // The blanks and line feed after the END line are consumed with the block. rest views into text,
  // so text has to outlive it.
  EXPECT_TRUE(rest.starts_with("after\n"));
  // rest serves as input and output at once, which is how a caller walks through successive
  // blocks.
  auto second = crypto::pem_decode(rest, &rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "EMPTY");
  EXPECT_TRUE(second->bytes.empty());
  EXPECT_EQ(rest, "");

  crypto::Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::string pem = crypto::pem_encode("CERTIFICATE", data);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  // The BEGIN line with its line feed takes 28 characters, so this measures the first body line.
  // 100 bytes encode to 136 characters, enough to require wrapping at 64.
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u);
  auto back = crypto::pem_decode(pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, data);
}

TEST(Certificate, ParsesDerOnlyWhole) {
  crypto::Certificate root = launcher::trust_root_certificate();
  crypto::Bytes der = root.der();
  EXPECT_TRUE(crypto::Certificate::parse_der(der));
  der.push_back(0);
  auto trailing = crypto::Certificate::parse_der(der);
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("trailing data"), std::string::npos);
  // Halving leaves a truncated encoding, so the outer length promises more bytes than there are.
  der.resize(der.size() / 2);
  EXPECT_FALSE(crypto::Certificate::parse_der(der));
  // The constant has one extra character in front of the PEM text, which substr(1) removes before
  // comparing.
  EXPECT_EQ(root.to_pem(), std::string(launcher::trust_root_pem.substr(1)));
}

}  // namespace
