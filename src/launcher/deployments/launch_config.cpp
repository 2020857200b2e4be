/*
 * Parses the launch configuration, merges the platform's reply into it, and derives two outputs
 * from a configuration: the Content-Security-Policy text and the "/config.js" script. The
 * platform's reply is decoded key by key, then filtered by platform_map before dep_config_merger
 * combines it with the local values, so refused entries cannot enter even when the platform has
 * priority. The script starts from the raw JSON object kept by parse_launch_config, not from the
 * typed fields. The functions keep no state between calls apart from constant tables.
 */
#include "launcher/deployments/launch_config.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/json/reader.h"

namespace launcher {

// Decodes the same value twice: into a plain object, which keeps keys that LaunchConfig has no
// field for, and into the typed structure. The two failures have different texts, so a non-object
// can be told from a field of the wrong type.
base::Result<LaunchConfig> parse_launch_config(std::string_view text) {
  constexpr std::string_view kNotAnObject = "invalid JSON object given as launcher config: ";
  auto value = base::json::parse(text);
  if (!value) return base::fail(std::string(kNotAnObject) + value.error().text());
  base::json::Object raw;
  if (auto r = base::json::decode_value(*value, raw); !r) {
    return base::fail(std::string(kNotAnObject) + r.error().text());
  }
  LaunchConfig config;
  if (auto r = base::json::decode_value(*value, config); !r) {
    return base::fail("launcher configuration does not have proper structure: " + r.error().text());
  }
  // A JSON null leaves raw unset instead of storing an empty object; config_js_settings copes with
  // both.
  if (!value->is_null()) config.raw = std::move(raw);
  return config;
}

}  // namespace launcher

// --- Merge, Content-Security-Policy and "/config.js". ---


namespace launcher {
namespace {

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Made once at start and only read afterwards.
const Directives& xss_defaults() {
  // The order of the rows is the order of the directives in the policy. content_security_policy
  // dereferences its lookups of connect-src, child-src and img-src unchecked, so these rows must
  // stay.
  static const Directives table = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", "blob:"}},
      {"child-src",
       {"'self'", "blob:", "https://accounts.google.com", "https://www.zandmark.com",
        "https://challenges.cloudflare.com", "https://player.vimeo.com"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"object-src", {"'self'", "blob:"}},
      {"media-src", {"'self'", "blob:"}},
      {"worker-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-eval'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"manifest-src", {"'self'"}},
  };
  return table;
}

const std::vector<std::string>& xss_just_self() {
  static const std::vector<std::string> list = {"'self'"};
  return list;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20. The cast
    // lets UTF-8 text through.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A source the platform may add: one header token that cannot end its directive.
bool acceptable_platform_source(std::string_view s) {
  if (s.empty() || has_control(s)) return false;
  // A space would start another source, a semicolon another directive, and a comma another policy
  // in the header. Tabs and line breaks are already refused by has_control.
  return s.find_first_of(" ;,") == std::string_view::npos;
}

bool acceptable_directive_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The directives the platform's unsigned reply may extend: none of them governs what runs as
// script (script-src and its -elem/-attr forms, worker-src, default-src, object-src, base-uri
// and any directive added later stay the signed configuration's alone).
bool platform_may_extend(std::string_view directive) {
  // The comparison is exact and these names are lower case, so the caller has to pass a
  // lower-cased name.
  static constexpr std::string_view kAllowed[] = {"connect-src", "img-src",   "media-src", "font-src",
                                                  "style-src",   "frame-src", "child-src", "manifest-src"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), directive) != std::end(kAllowed);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The platform's map with the entries it may not contribute taken out (and logged).
StringListMap platform_map(const StringListMap& map, std::string_view what, bool directives) {
  StringListMap out;
  for (const auto& [name, sources] : map) {
    // Lower-cased only for the comparison with the allowed names; the entry is kept under its
    // original spelling.
    std::string key = lower(name);
    // The name tests apply to directives only. External server names are free keys, but their
    // sources go through the same source test below.
    if (directives && (!acceptable_directive_name(name) || !platform_may_extend(key))) {
      base::log_line("Ignoring the platform's " + std::string(what) + " entry " + base::quote(name));
      continue;
    }
    // Created before the sources are looked at, so a name whose sources are all refused remains
    // with an empty list.
    std::vector<std::string>& kept = out[name];
    for (const auto& source : sources) {
      if (acceptable_platform_source(source)) {
        kept.push_back(source);
      } else {
        base::log_line("Ignoring the platform's " + std::string(what) + " source " + base::quote(source) + " for " +
                       base::quote(name));
      }
    }
  }
  return out;
}

// The %v text of a JSON value: texts plainly, lists "[a b]", objects "map[k:v]", null "<nil>".
void append_v(std::string& out, const base::json::Value& v) {
  using Kind = base::json::Value::Kind;
  // Nested values recurse, so {"a":["x",null]} becomes "map[a:[x <nil>]]". Texts are neither
  // quoted nor escaped, which makes the result fit for the log but not for parsing back.
  switch (v.kind()) {
    case Kind::null: out += "<nil>"; break;
    case Kind::boolean: out += base::bool_text(v.as_bool()); break;
    case Kind::number: out += base::float_text(v.as_double()); break;
    case Kind::string: out += v.as_string(); break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        append_v(out, e);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":";
        append_v(out, e);
      }
      out += ']';
      break;
    }
  }
}

// Takes its argument by value, so the caller's object keeps its tokens. Both spellings are removed
// because the raw configuration may hold one and config_js_settings sets the other; only top-level
// keys are covered.
base::json::Object without_token(base::json::Object settings) {
  settings.erase("regToken");
  settings.erase("registrationToken");
  return settings;
}

}  // namespace

// Zero counts as unset. Local 0 and platform 30 give 30, local 10 and platform 30 give 10; with
// priority the platform's value wins even when it is 0.
std::int64_t int_merger(std::int64_t local, std::int64_t platform, bool prioritised) {
  return prioritised || local == 0 ? platform : local;
}

std::string string_merger(const std::string& local, const std::string& platform, bool prioritised) {
  return prioritised || local.empty() ? platform : local;
}

// A local false cannot be told from an unset one, so without priority the local value stands and a
// platform true has no effect.
bool bool_merger(bool local, bool platform, bool prioritised) { return prioritised ? platform : local; }

// The set also sorts: {"b", "a", "b"} becomes {"a", "b"}. The original order is lost.
std::vector<std::string> remove_duplicates_from_slice(const std::vector<std::string>& list) {
  std::set<std::string> seen(list.begin(), list.end());
  return std::vector<std::string>(seen.begin(), seen.end());
}

// With priority the platform's map replaces the local one entirely, including local keys it does
// not mention. Otherwise the lists are united per key, and local keys absent from the platform's
// map keep their list as it was.
StringListMap stsa_map_merger(const StringListMap& local, const StringListMap& platform, bool prioritised) {
  if (prioritised) return platform;
  StringListMap out = local;
  for (const auto& [key, sources] : platform) {
    std::vector<std::string> both = out[key];
    both.insert(both.end(), sources.begin(), sources.end());
    out[key] = remove_duplicates_from_slice(both);
  }
  return out;
}

bool map_contains(const std::vector<std::string>& prioritised, std::string_view key) {
  return std::find(prioritised.begin(), prioritised.end(), key) != prioritised.end();
}

LaunchConfig dep_config_merger(const LaunchConfig& local, const BackendLaunchConfig& platform) {
  const auto& p = platform.prioritize;
  // Filtering comes before merging, because stsa_map_merger may return the platform's map as it
  // is.
  StringListMap platform_xss = platform_map(platform.xss_headers, "xssHeaders", true);
  StringListMap platform_servers = platform_map(platform.external_servers, "externalServers", false);

  // Fields not assigned below, such as raw, base_url and registration_token, keep their local
  // values whatever the platform sends.
  LaunchConfig merged = local;
  merged.store_priv_key = string_merger(local.store_priv_key, platform.store_priv_key, map_contains(p, "storeEncryptedPrivateKey"));
  merged.purge_key_timeout = int_merger(local.purge_key_timeout, platform.purge_key_timeout, map_contains(p, "purgeKeyTimeout"));
  merged.lock_sess_timeout = int_merger(local.lock_sess_timeout, platform.lock_sess_timeout, map_contains(p, "lockSessionTimeout"));
  merged.xss_headers = stsa_map_merger(local.xss_headers, platform_xss, map_contains(p, "xssHeaders"));
  merged.external_servers = stsa_map_merger(local.external_servers, platform_servers, map_contains(p, "externalServers"));
  merged.store_multifactor_token = string_merger(local.store_multifactor_token, platform.store_multifactor_token,
                                               map_contains(p, "storeMultifactorToken"));
  merged.refresh_page_timeout = int_merger(local.refresh_page_timeout, platform.refresh_page_timeout,
                                         map_contains(p, "refreshPageWhenLockedTimeout"));
  merged.days_sharing_expires = int_merger(local.days_sharing_expires, platform.days_sharing_expires,
                                         map_contains(p, "daysSharingExpires"));
  merged.password_length = int_merger(local.password_length, platform.password_length, map_contains(p, "passwordLength"));
  merged.required_password_strength = int_merger(local.required_password_strength, platform.required_password_strength,
                                               map_contains(p, "requiredPasswordStrength"));
  // The prioritise entry is "mailboxURL", not the field's JSON key "mailboxUrl".
  merged.mailbox_url = string_merger(local.mailbox_url, platform.mailbox_url, map_contains(p, "mailboxURL"));
  merged.external_view = bool_merger(local.external_view, platform.external_view, map_contains(p, "externalView"));
  merged.login_logo = string_merger(local.login_logo, platform.login_logo, map_contains(p, "loginLogo"));
  merged.navbar_logo = string_merger(local.navbar_logo, platform.navbar_logo, map_contains(p, "navbarLogo"));

  // Runs after both maps are merged, so every external server left in the result also becomes a
  // permitted connection target, even if the platform's headers replaced the local ones.
  // Duplicates are not removed here.
  for (const auto& [name, servers] : merged.external_servers) {
    std::vector<std::string>& connect = merged.xss_headers["connect-src"];
    connect.insert(connect.end(), servers.begin(), servers.end());
  }
  return merged;
}

std::string content_security_policy(const LaunchConfig& config, std::string_view serve_host) {
  // A copy, since the sources added below belong to this configuration and the static table is
  // shared.
  Directives d = xss_defaults();
  // The pointer leads into d and can dangle once d grows or loses an element, so each use below
  // looks its directive up again.
  auto find = [&d](std::string_view name) -> std::vector<std::string>* {
    for (auto& [n, sources] : d) {
      if (n == name) return &sources;
    }
    return nullptr;
  };

  std::string base = config.base_url;
  if (!base.empty() && base.back() != '/') base += '/';
  // Dropping the four letters "http" turns an "https" address into "wss" and an "http" one into
  // "ws". An address with another beginning gets "ws" put in front of it whole.
  std::string ws = "ws" + (base.starts_with("http") ? base.substr(4) : base);
  find("connect-src")->push_back(base);
  find("connect-src")->push_back(ws);

  for (const auto& [name, sources] : config.xss_headers) {
    std::vector<std::string>* target = find(name);
    if (target == nullptr) {
      // A directive without defaults starts from 'self' and is then extended like the others. The
      // target is taken after emplace_back, which may move the elements.
      d.emplace_back(name, xss_just_self());
      target = &d.back().second;
    }
    target->insert(target->end(), sources.begin(), sources.end());
  }
  find("child-src")->push_back(std::string(serve_host));
  // Copied after serve_host was added, so both directives allow it. A frame-src given in
  // xss_headers is dropped by the next step; additional frame sources take effect through
  // child-src.
  std::vector<std::string> frame = *find("child-src");
  std::erase_if(d, [](const auto& e) { return e.first == "frame-src"; });
  d.emplace_back("frame-src", std::move(frame));
  find("img-src")->push_back(base);

  std::string out;
  for (const auto& [name, sources] : d) {
    // A control character could break the header line, so a directive name holding one drops the
    // whole directive, while a bad source drops only itself.
    if (has_control(name)) continue;
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) {
      if (has_control(source)) continue;
      out += ' ';
      out += source;
    }
  }
  return out;
}

// The five keys are set after the raw object is copied, so they override keys of the same name in
// the configuration. The result contains the registration token and must pass through
// without_token before it is logged.
base::json::Object config_js_settings(const LaunchConfig& config) {
  base::json::Object settings = config.raw.value_or(base::json::Object{});
  settings["appName"] = base::json::Value(config.deployment);
  settings["baseUrl"] = base::json::Value(config.base_url);
  settings["regToken"] = base::json::Value(config.registration_token);
  settings["webview"] = base::json::Value(config.webview);
  settings["connectVersion"] = base::json::Value(config.connect_version);
  return settings;
}

void send_as_javascript_variable(const LaunchConfig& config, http::ResponseWriter& w, const http::Request&) {
  base::json::Object settings = config_js_settings(config);
  // Made before settings is moved into the encoder below. Both log lines use this copy, while the
  // response keeps the token.
  base::json::Value logged(without_token(settings));
  std::string logged_text;
  append_v(logged_text, logged);
  base::log_line("Sending config.js: " + logged_text + ", webview: " + std::string(base::bool_text(config.webview)));

  base::json::EncodeOptions options;
  options.float64_numbers = true;
  auto text = base::json::encode(base::json::Value(std::move(settings)), options);
  if (!text) {
    // Encoding is finished before any header is set, so a failure can still be answered with a
    // clean status 500.
    http::write_error(w, text.error().text(), 500);
    return;
  }
  std::string script = "var settings = " + *text + ";";
  // Uses the same options as the response, so the logged script differs from the sent one only by
  // the missing tokens. A failure here affects the log alone.
  auto logged_json = base::json::encode(logged, options);
  base::log_line("var settings = " + (logged_json ? *logged_json : std::string("<unprintable>")) + ";");

  w.header().add("Content-Type", "application/javascript; charset=utf-8");
  // Counts the bytes of the complete script, including the assignment and the final semicolon, so
  // it must be computed after script is built.
  w.header().add("Content-Length", std::to_string(script.size()));
  w.write_header(200);
  (void)w.write(script);
}

}  // namespace launcher

namespace launcher {

// Never fails: a body that does not parse or is not an object yields a default configuration, and
// unusable keys are left out.
BackendLaunchConfig decode_platform_configuration(std::string_view body) {
  BackendLaunchConfig config;
  auto value = base::json::parse(body);
  if (!value || !value->is_object()) return config;
  base::json::Object kept;
  for (const auto& [key, field] : value->as_object()) {
    // Each key is decoded alone into a throwaway configuration, so a wrong type costs only that
    // key. If the second of three keys is bad, the first and third still reach the final decode.
    BackendLaunchConfig probe;
    base::json::Object one;
    one.emplace(key, field);
    if (auto ok = base::json::decode_value(base::json::Value(std::move(one)), probe); !ok) {
      base::log_line("Ignoring the platform's configuration key " + base::quote(key) + ": " + ok.error().text());
      continue;
    }
    kept.emplace(key, field);
  }
  (void)base::json::decode_value(base::json::Value(std::move(kept)), config);
  return config;
}

}  // namespace launcher
