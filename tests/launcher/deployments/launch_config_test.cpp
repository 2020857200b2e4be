// Merging the platform's configuration into the deployment's, the Content-Security-Policy
// header and the "/config.js" script.
#include "launcher/deployments/launch_config.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/log.h"
#include "net/http/memory_writer.h"
#include "net/http/request.h"
#include "support.h"

using launcher::BackendLaunchConfig;
using launcher::LaunchConfig;
using launcher::StringListMap;

namespace {

// A text that does not parse fails the check without stopping the test, and the caller goes on
// with a default LaunchConfig instead of reading an empty result.
LaunchConfig parse(std::string_view text) {
  auto c = launcher::parse_launch_config(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : LaunchConfig{};
}

// Decodes into a default record, so a test names just the keys it needs. A decoding failure is
// reported as a test failure, and whatever p holds by then is still returned.
BackendLaunchConfig platform(std::string_view text) {
  BackendLaunchConfig p;
  auto ok = base::json::decode(text, p);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text());
  return p;
}

// Drops order and duplicates, so a test that uses it for a merged list has to check the list's
// length separately.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The header split into directives; each directive's sources in order.
std::map<std::string, std::vector<std::string>> directives(const std::string& header) {
  std::map<std::string, std::vector<std::string>> out;
  size_t pos = 0;
  // The bound includes header.size(), so a header ending in "; " gives one more, empty part. It
  // lands in the map under an empty name and shows up in the directive count.
  while (pos <= header.size()) {
    size_t end = header.find("; ", pos);
    // With "a b; c" the first separator is at 3, so the part is "a b" and pos moves to 5. The next
    // search finds none and the rest, "c", is the last part.
    std::string part = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::vector<std::string> words;
    size_t p = 0;
    // Splits at each single space, so a doubled space gives an empty word that an exact comparison
    // notices. At least one word is pushed even for an empty part, which words.front() relies on.
    while (true) {
      size_t q = part.find(' ', p);
      words.push_back(part.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    std::string name = words.front();
    // Reported here because the assignment below would otherwise silently replace the first
    // directive's sources with the second's.
    EXPECT_FALSE(out.contains(name)) << "directive twice: " << name;
    out[name] = std::vector<std::string>(words.begin() + 1, words.end());
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

// Sends the log to a file for as long as the object lives, so a test must create it before the
// call whose messages it reads. The destructor's body runs before the members are destroyed, so
// logging is back on stderr before the folder object goes.
class TempLog {
 public:
  TempLog() : path_(dir_.file("launcher.log")) { EXPECT_TRUE(base::set_log_file(path_).has_value()); }
  ~TempLog() { base::reset_log_to_stderr(); }
  std::string text() const { return test_support::read_file(path_); }

 private:
  // Declared before path_, because members are initialised in declaration order and path_ is
  // computed from this folder.
  test_support::TempDir dir_{"varnic-launch-config"};
  std::string path_;
};

}  // namespace

TEST(DepConfigMerger, ScalarRulesFollowPriorityAndEmptiness) {
  // Mixes empty values (0, "" and false) with set ones, so each case can show which of them the
  // platform may fill.
  LaunchConfig local = parse(R"({"passwordLength":0,"daysSharingExpires":7,"externalView":false,
      "loginLogo":"","navbarLogo":"nav-local","mailboxUrl":"https://mail.local","storeEncryptedPrivateKey":"yes"})");
  struct Case {
    const char* name;
    const char* platform;
    // From here on the members are the values expected after the merge, not inputs.
    std::int64_t password_length, days;
    bool external_view;
    const char* login_logo;
    const char* navbar_logo;
    const char* mailbox;
    const char* store_priv;
  };
  // In the first case passwordLength 0 becomes 12 while daysSharingExpires 7 stays, and
  // externalView stays false although the platform says true: a false flag does not count as
  // empty. In the second, storeEncryptedPrivateKey is prioritised but absent from the platform's
  // text, so the local "yes" becomes "".
  const Case cases[] = {
      {"nothing prioritised: only empty local values are filled",
       R"({"passwordLength":12,"daysSharingExpires":30,"externalView":true,"loginLogo":"l","navbarLogo":"n",
           "mailboxUrl":"https://mail.platform","storeEncryptedPrivateKey":"no"})",
       12, 7, false, "l", "nav-local", "https://mail.local", "yes"},
      {"prioritised keys win, even with an empty platform value",
       R"({"prioritize":["daysSharingExpires","externalView","navbarLogo","storeEncryptedPrivateKey"],
           "daysSharingExpires":0,"externalView":true,"navbarLogo":""})",
       0, 0, true, "", "", "https://mail.local", ""},
      {"the mailbox entry is mailboxURL, not the JSON key",
       R"({"prioritize":["mailboxUrl"],"mailboxUrl":"https://mail.platform"})",
       0, 7, false, "", "nav-local", "https://mail.local", "yes"},
      {"mailboxURL makes the platform's mailbox win",
       R"({"prioritize":["mailboxURL"],"mailboxUrl":"https://mail.platform"})",
       0, 7, false, "", "nav-local", "https://mail.platform", "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same local goes into each case, so the expectations depend on the merger returning a new
    // record and leaving its input as it was.
    LaunchConfig m = launcher::dep_config_merger(local, platform(c.platform));
    EXPECT_EQ(m.password_length, c.password_length);
    EXPECT_EQ(m.days_sharing_expires, c.days);
    EXPECT_EQ(m.external_view, c.external_view);
    EXPECT_EQ(m.login_logo, c.login_logo);
    EXPECT_EQ(m.navbar_logo, c.navbar_logo);
    EXPECT_EQ(m.mailbox_url, c.mailbox);
    EXPECT_EQ(m.store_priv_key, c.store_priv);
  }
}

// Prioritising a key has no effect on a field the merger does not handle: baseURL, updateRepo and
// webview are all listed here, and the deployment's values still come out.
TEST(DepConfigMerger, UnmergedFieldsStayTheDeployments) {
  LaunchConfig local = parse(R"({"applicationName":"portal","deploymentName":"Acme","logoAddress":"l.png",
      "baseURL":"https://acme.example","registrationToken":"tok","updateRepo":"https://u.example/m.json",
      "releases":["rc"],"webview":true,"extra":{"a":1}})");
  // Set on the record rather than in the JSON, which shows that a value absent from the parsed
  // text is carried through the merge too.
  local.connect_version = "4.0.16";
  LaunchConfig m = launcher::dep_config_merger(local, platform(R"({"prioritize":["baseURL","updateRepo","webview"],
      "updateURL":"https://other.example/m.json"})"));
  EXPECT_EQ(m.application, "portal");
  EXPECT_EQ(m.deployment, "Acme");
  EXPECT_EQ(m.logo_url, "l.png");
  EXPECT_EQ(m.base_url, "https://acme.example");
  EXPECT_EQ(m.registration_token, "tok");
  EXPECT_EQ(m.update_repository, "https://u.example/m.json");
  EXPECT_EQ(m.allowed_releases, (std::vector<std::string>{"rc"}));
  EXPECT_EQ(m.connect_version, "4.0.16");
  EXPECT_TRUE(m.webview);
  // The parsed document has to come through unchanged, since the "/config.js" script is built from
  // it and not from the merged fields.
  EXPECT_EQ(m.raw, local.raw);
}

TEST(DepConfigMerger, MapsMergeDistinctOrReplaceWhenPrioritised) {
  // The repeated "x" tells a list that was copied from one that was merged, because merging would
  // reduce it to a single entry.
  LaunchConfig local = parse(R"({"xssHeaders":{"connect-src":["a","b"],"img-src":["x","x"]},
      "externalServers":{"vm":["wss://vm.example"]}})");

  LaunchConfig m = launcher::dep_config_merger(local, platform(R"({"xssHeaders":{"connect-src":["b","c"]}})"));
  // connect-src: a, b, c once each, then the deployment's external servers.
  std::vector<std::string> connect = m.xss_headers["connect-src"];
  // Stops the test on a wrong length, since the lines below step three elements in and read the
  // last one.
  ASSERT_EQ(connect.size(), 4u);
  // Compared as a set because the order of the merged sources is left open. With the length fixed
  // at 4 and the last element checked on its own, the three must be distinct.
  EXPECT_EQ(as_set({connect.begin(), connect.begin() + 3}), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(connect.back(), "wss://vm.example");
  // A key only the deployment has keeps its list, duplicates included.
  EXPECT_EQ(m.xss_headers["img-src"], (std::vector<std::string>{"x", "x"}));

  // Prioritised without a platform map: none is left but the external servers' entry.
  m = launcher::dep_config_merger(local, platform(R"({"prioritize":["xssHeaders"]})"));
  // Comparing the whole map shows that the deployment's img-src and its own connect-src sources
  // "a" and "b" are gone. The external servers are added after the replacement, so their entry is
  // there all the same.
  EXPECT_EQ(m.xss_headers, (StringListMap{{"connect-src", {"wss://vm.example"}}}));

  // Prioritised external servers replace the deployment's.
  m = launcher::dep_config_merger(local, platform(R"({"prioritize":["externalServers"],
      "externalServers":{"api":["https://api.example"]}})"));
  EXPECT_EQ(m.external_servers, (StringListMap{{"api", {"https://api.example"}}}));
  EXPECT_EQ(m.xss_headers["connect-src"].back(), "https://api.example");
}

// Entries from the platform are filtered by directive name and by source text before they reach
// the merged map, whether or not the map is prioritised.
TEST(DepConfigMerger, ThePlatformCannotLoosenScriptsOrBreakTheHeader) {
  TempLog log;
  LaunchConfig local = parse(R"({"xssHeaders":{"script-src":["https://cdn.acme.example"]}})");
  // Each refused source holds a character with a meaning in the header: a semicolon starts another
  // directive, a space another source, a comma another policy, and a line feed ends the line.
  // "Default-Src" checks that capitals do not get a name past the filter, and "bad name" that a
  // name with a space is refused.
  LaunchConfig m = launcher::dep_config_merger(local, platform(R"({
      "xssHeaders":{"script-src":["https://evil.example"],"Default-Src":["*"],
                    "img-src":["https://ok.example","a; script-src *","two words","x,y","nl\nx"],
                    "bad name":["https://a.example"]},
      "externalServers":{"s":["https://s.example","https://t.example; script-src *"]}})"));
  EXPECT_EQ(m.xss_headers["script-src"], (std::vector<std::string>{"https://cdn.acme.example"}));
  EXPECT_FALSE(m.xss_headers.contains("Default-Src"));
  EXPECT_FALSE(m.xss_headers.contains("bad name"));
  // One bad source does not cost the directive its good ones; the four others are dropped singly.
  EXPECT_EQ(m.xss_headers["img-src"], (std::vector<std::string>{"https://ok.example"}));
  // No connect-src was given on either side, so this list comes from the external servers alone,
  // and their sources pass through the same filter.
  EXPECT_EQ(m.xss_headers["connect-src"], (std::vector<std::string>{"https://s.example"}));
  EXPECT_NE(log.text().find("Ignoring the platform's xssHeaders entry \"script-src\""), std::string::npos);

  // The same entries prioritised still do not get through.
  m = launcher::dep_config_merger(local, platform(R"({"prioritize":["xssHeaders"],
      "xssHeaders":{"script-src":["https://evil.example"],"style-src":["https://ok.example"]}})"));
  // Prioritising replaces the whole map, so the deployment's own script-src goes as well, and the
  // refused platform entry does not take its place.
  EXPECT_EQ(m.xss_headers, (StringListMap{{"style-src", {"https://ok.example"}}}));
}

TEST(DepConfigMerger, ThePlatformExtendsOnlyDirectivesThatDoNotGovernScript) {
  TempLog log;
  // A nonzero local value makes the outcome visible: the merged record must end with 30 if the
  // platform's wrongly typed value is left out.
  LaunchConfig local = parse(R"({"purgeKeyTimeout":30})");
  // The unsigned reply names script directives, and one key has the wrong type: only that key
  // is left out, and of the directives only img-src is taken.
  launcher::BackendLaunchConfig reply = launcher::decode_platform_configuration(R"({
      "xssHeaders":{"script-src-elem":["https://evil.example"],"worker-src":["https://evil.example"],
                    "script-src-attr":["'unsafe-inline'"],"object-src":["*"],"img-src":["https://img.example"]},
      "purgeKeyTimeout":"soon",
      "passwordLength":14})");
  EXPECT_EQ(reply.purge_key_timeout, 0);
  // This key comes after the bad one in the text, so its value shows that decoding went on past
  // the error.
  EXPECT_EQ(reply.password_length, 14);
  LaunchConfig m = launcher::dep_config_merger(local, reply);
  // object-src and worker-src are refused along with the script-src variants, since plugins and
  // workers can run script too.
  EXPECT_EQ(m.xss_headers, (StringListMap{{"img-src", {"https://img.example"}}}));
  // The skipped key left 0 in the reply, which counts as empty and is not prioritised, so the
  // local 30 stands.
  EXPECT_EQ(m.purge_key_timeout, 30);
  EXPECT_NE(log.text().find("Ignoring the platform's configuration key \"purgeKeyTimeout\""), std::string::npos);

  // A body that is not a JSON object merges as the empty record.
  EXPECT_TRUE(launcher::decode_platform_configuration("not json").xss_headers.empty());
  // "[1]" is valid JSON but not an object, so it is the shape and not the syntax that is rejected
  // here.
  EXPECT_TRUE(launcher::decode_platform_configuration("[1]").prioritize.empty());
}

TEST(ContentSecurityPolicy, DefaultsBaseAddressAndServeHost) {
  LaunchConfig c = parse(R"({"baseURL":"https://acme.example"})");
  auto d = directives(launcher::content_security_policy(c, "http://127.0.0.1:8080"));
  // Counted before any d[...] lookup, because operator[] on the map inserts an empty entry for a
  // missing name and would raise the number. The twelve are the six looked at by value and the six
  // names in the loop below.
  EXPECT_EQ(d.size(), 12u);
  EXPECT_EQ(d["default-src"], (std::vector<std::string>{"'self'"}));
  // The base address gains a trailing slash and appears a second time with its scheme turned from
  // https to wss.
  EXPECT_EQ(d["connect-src"],
            (std::vector<std::string>{"'self'", "blob:", "https://acme.example/", "wss://acme.example/"}));
  EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:", "blob:", "https://acme.example/"}));
  EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", "'unsafe-eval'", "'unsafe-inline'"}));
  // Must hold before front() and back() are read. Only the first and last of the seven sources are
  // pinned.
  ASSERT_EQ(d["child-src"].size(), 7u);
  EXPECT_EQ(d["child-src"].front(), "'self'");
  EXPECT_EQ(d["child-src"].back(), "http://127.0.0.1:8080");
  EXPECT_EQ(d["frame-src"], d["child-src"]);
  for (const char* name : {"font-src", "object-src", "media-src", "worker-src", "style-src", "manifest-src"}) {
    // Uses contains() and not operator[], which would create the missing entry.
    EXPECT_TRUE(d.contains(name)) << name;
  }

  // A base address with its slash gets no second one; http gives ws.
  c = parse(R"({"baseURL":"http://127.0.0.1:9000/"})");
  d = directives(launcher::content_security_policy(c, "http://127.0.0.1:8080"));
  EXPECT_EQ(d["connect-src"],
            (std::vector<std::string>{"'self'", "blob:", "http://127.0.0.1:9000/", "ws://127.0.0.1:9000/"}));
}

// A directive that exists by default gets the extra sources after its own; one that does not is
// started with 'self'. frame-src is the exception and goes on mirroring child-src.
TEST(ContentSecurityPolicy, XSSHeadersExtendOrAddDirectivesButNeverFrameSrc) {
  LaunchConfig c = parse(R"({"baseURL":"https://acme.example","xssHeaders":{
      "connect-src":["https://api.example"],"frame-src":["https://framed.example"],
      "prefetch-src":["https://p.example","https://p.example"]},
      "externalServers":{"vm":["wss://vm.example"]}})");
  std::string header = launcher::content_security_policy(c, "http://127.0.0.1:8080");
  auto d = directives(header);
  EXPECT_EQ(d["connect-src"], (std::vector<std::string>{"'self'", "blob:", "https://acme.example/",
                                                        "wss://acme.example/", "https://api.example"}));
  // Duplicates within a list are passed on as given: distinct merging belongs to
  // dep_config_merger, which this test does not call.
  EXPECT_EQ(d["prefetch-src"], (std::vector<std::string>{"'self'", "https://p.example", "https://p.example"}));
  EXPECT_EQ(d["frame-src"], d["child-src"]);
  // Never merged: the external servers stay out.
  EXPECT_EQ(header.find("vm.example"), std::string::npos);
  EXPECT_EQ(header.find("framed.example"), std::string::npos);
  EXPECT_EQ(header.find(";;"), std::string::npos);
  // Together with the check above, this shows that separators stand between directives and not
  // after the last one.
  EXPECT_NE(header.back(), ';');
}

TEST(ContentSecurityPolicy, ControlCharactersNeverReachTheHeader) {
  // Filled in directly, without the parser or the merger, so the header builder alone has to deal
  // with the bad source.
  LaunchConfig c;
  c.base_url = "https://acme.example";
  // A carriage return and line feed end a header line, so this source written as it is would add a
  // Set-Cookie header to the reply.
  c.xss_headers = {{"img-src", {"https://ok.example", "https://a.example\r\nSet-Cookie: x=1"}}};
  std::string header = launcher::content_security_policy(c, "http://127.0.0.1:8080");
  EXPECT_EQ(header.find('\r'), std::string::npos);
  EXPECT_EQ(header.find('\n'), std::string::npos);
  EXPECT_NE(header.find("https://ok.example"), std::string::npos);
}

// The script starts from the raw document and then sets appName, baseUrl, connectVersion, regToken
// and webview from the record, replacing keys of the same name.
TEST(ConfigJS, ScriptIsTheDeploymentsOwnObjectWithFiveKeysSetOverIt) {
  TempLog log;
  LaunchConfig c = parse(
      R"({"deploymentName":"Acme <Lab> & Co","applicationName":"portal","baseURL":"https://acme.example",)"
      R"("registrationToken":"secret-token","appName":"overwritten","webview":false,"zeta":[1.0,1e21,1e-7,0.000001,100],)"
      R"("nested":{"b":"line\u2028sep","a":null},"passwordLength":8})");
  // The document says false, so the true in the expected script can only come from the record.
  c.webview = true;
  c.connect_version = "4.0.16";
  c.password_length = 99;  // merged values never reach the script
  http::MemoryWriter w;
  http::Request r;
  launcher::send_as_javascript_variable(c, w, r);
  const http::Reply& reply = w.reply();
  std::string expected =
      R"(var settings = {"appName":"Acme \u003cLab\u003e \u0026 Co","applicationName":"portal",)"
      R"("baseURL":"https://acme.example","baseUrl":"https://acme.example","connectVersion":"4.0.16",)"
      R"("deploymentName":"Acme \u003cLab\u003e \u0026 Co","nested":{"a":null,"b":"line\u2028sep"},)"
      R"("passwordLength":8,"regToken":"secret-token","registrationToken":"secret-token","webview":true,)"
      R"("zeta":[1,1e+21,1e-7,0.000001,100]};)";
  EXPECT_EQ(reply.body, expected);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.get("Content-Type"), "application/javascript; charset=utf-8");
  // The length covers the whole script, with the "var settings = " prefix and the closing
  // semicolon.
  EXPECT_EQ(reply.header.get("Content-Length"), std::to_string(expected.size()));
  std::string logged = log.text();
  EXPECT_NE(logged.find("Sending config.js: map["), std::string::npos);
  EXPECT_NE(logged.find(", webview: true"), std::string::npos);
  // The token is in the body twice, as regToken and registrationToken, and must be absent from the
  // line logged about that same object.
  EXPECT_EQ(logged.find("secret-token"), std::string::npos);
}

// With no document to start from, the script holds just the five set keys, each with its empty
// value.
TEST(ConfigJS, NullConfigurationAndMissingVersionStillGiveAllFiveKeys) {
  LaunchConfig c = parse("null");
  // JSON null parses without an error but leaves raw unset, which is the state this test needs.
  ASSERT_FALSE(c.raw.has_value());
  http::MemoryWriter w;
  http::Request r;
  launcher::send_as_javascript_variable(c, w, r);
  EXPECT_EQ(w.reply().body,
            R"(var settings = {"appName":"","baseUrl":"","connectVersion":"","regToken":"","webview":false};)");
}
