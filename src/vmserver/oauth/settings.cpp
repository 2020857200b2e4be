/*
 * Reads the provider settings file, judges whether its owner and mode allow its use, and publishes
 * the result to the shared OAuth state. load_provider_settings opens, checks, reads and parses;
 * install then lays the parsed values over fresh defaults and swaps them in under the lock. A
 * missing or ignored file also goes through install, with empty settings, and counts as success.
 * Open, read and parse errors return before install, so the values in force remain.
 */
#include "vmserver/oauth/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/json/json.h"
#include "base/log.h"
#include "vmserver/oauth/state.h"

namespace vmserver::oauth {
namespace {

// Fields absent from the JSON stay empty, and an empty address means that the default one is kept.
struct ProviderEntry {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::map<std::string, std::string> api_roots;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("clientID", &ProviderEntry::client_id), field("clientSecret", &ProviderEntry::client_secret),
                        field("authURL", &ProviderEntry::auth_url), field("tokenURL", &ProviderEntry::token_url),
                        field("apiRoots", &ProviderEntry::api_roots)};
  }
};

struct SettingsFile {
  std::string trusted_roots_pem;
  std::optional<ProviderEntry> dropbox, box, onedrive, googledrive;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("trustedRootsPEM", &SettingsFile::trusted_roots_pem),
                        field("dropbox", &SettingsFile::dropbox), field("box", &SettingsFile::box),
                        field("onedrive", &SettingsFile::onedrive), field("googledrive", &SettingsFile::googledrive)};
  }
};

// An endpoint that is not https would carry the client secret and the user's codes and tokens
// in the clear.
bool is_https(const std::string& url) { return url.empty() || url.starts_with("https://"); }

void apply(Config& config, const std::optional<ProviderEntry>& entry, std::string_view provider) {
  if (!entry) return;
  // Both addresses are checked before anything is written, so an entry is taken whole or not at
  // all. A refused entry leaves the defaults with no client id, and a start for that provider then
  // fails instead of sending its secret elsewhere.
  for (const auto& [name, url] : {std::pair{"authURL", &entry->auth_url}, std::pair{"tokenURL", &entry->token_url}}) {
    if (!is_https(*url)) {
      base::logf("ignoring the %s settings of %s: its %s is not an https address", std::string(provider).c_str(),
                 kSettingsFile, name);
      return;
    }
  }
  config.client_id = entry->client_id;
  config.client_secret = entry->client_secret;
  if (!entry->auth_url.empty()) config.endpoint.auth_url = entry->auth_url;
  if (!entry->token_url.empty()) config.endpoint.token_url = entry->token_url;
  // Roots are merged by name: those the file does not name are left as they are.
  for (const auto& [name, root] : entry->api_roots) config.api_roots[name] = root;
}

void install(const SettingsFile& file) {
  // Starts from the defaults, not from the current values, so a client removed from the file is
  // gone after the next load. The new map is built outside the lock, and readers see either the
  // old set or the new one.
  auto configs = detail::default_configs();
  apply(configs[Provider(kDropbox)], file.dropbox, kDropbox);
  apply(configs[Provider(kBox)], file.box, kBox);
  apply(configs[Provider(kOnedrive)], file.onedrive, kOnedrive);
  apply(configs[Provider(kGoogleDrive)], file.googledrive, kGoogleDrive);
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  // A start may have written a redirect address already; the launcher's port stays in force.
  for (auto& [provider, config] : configs) config.redirect_url = s.configs[provider].redirect_url;
  s.configs = std::move(configs);
  s.trusted_roots_pem = file.trusted_roots_pem;
}

}  // namespace

base::Result<void> load_provider_settings(const std::filesystem::path& cache_dir) {
  const std::filesystem::path path = cache_dir / kSettingsFile;
  // Installing empty settings also drops clients and roots from an earlier load; a file that has
  // become unacceptable does not leave its old secrets in use.
  auto ignore = [&](const char* why) -> base::Result<void> {
    base::logf("ignoring %s: %s (it holds client secrets)", path.c_str(), why);
    install(SettingsFile{});
    return {};
  };
  // Opened without following a link and looked at through the open file, so that what is read
  // is what was judged.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      install(SettingsFile{});
      return {};
    }
    if (errno == ELOOP) return ignore("it is a symbolic link, not a regular file");
    return std::unexpected(base::Error("cannot read " + path.string() + ": " + std::strerror(errno)));
  }
  // Closes the descriptor on each of the returns below, whether the file is ignored, fails or is
  // installed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(base::Error("cannot read " + path.string() + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return ignore("it is not a regular file");
  if (st.st_uid != ::geteuid()) return ignore("it is owned by another user");
  // The mask covers the six group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // ignored.
  if ((st.st_mode & 077) != 0) return ignore("its group or others have access to it");
  std::string text;
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before data arrives; the read is simply repeated. Short reads
    // need no special care, as the loop appends what came and stops at end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error("cannot read " + path.string() + ": " + std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  SettingsFile file;
  // The parser's message may quote the file's text, which holds secrets: only say where it broke.
  if (auto r = base::json::decode(text, file); !r) {
    return std::unexpected(base::Error("cannot parse " + path.string() + ": not a valid settings file"));
  }
  install(file);
  return {};
}

// Returns a copy, so a caller can go on using the text while another load replaces it.
std::string trusted_roots_pem() {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  return s.trusted_roots_pem;
}

}  // namespace vmserver::oauth
