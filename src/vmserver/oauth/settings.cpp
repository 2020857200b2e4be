#include "vmserver/oauth/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/json/json.h"
#include "base/log.h"
#include "vmserver/oauth/state.h"

namespace oauth {
namespace {

struct ProviderEntry {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::map<std::string, std::string> api_roots;
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("clientID", &ProviderEntry::client_id), field("clientSecret", &ProviderEntry::client_secret),
                      field("authURL", &ProviderEntry::auth_url), field("tokenURL", &ProviderEntry::token_url),
                      field("apiRoots", &ProviderEntry::api_roots)};
  }
};

struct SettingsFile {
  std::string trusted_roots_pem;
  std::optional<ProviderEntry> dropbox, box, onedrive, googledrive;
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("trustedRootsPEM", &SettingsFile::trusted_roots_pem),
                      field("dropbox", &SettingsFile::dropbox), field("box", &SettingsFile::box),
                      field("onedrive", &SettingsFile::onedrive), field("googledrive", &SettingsFile::googledrive)};
  }
};

void apply(Config& config, const std::optional<ProviderEntry>& entry) {
  if (!entry) return;
  config.client_id = entry->client_id;
  config.client_secret = entry->client_secret;
  if (!entry->auth_url.empty()) config.endpoint.auth_url = entry->auth_url;
  if (!entry->token_url.empty()) config.endpoint.token_url = entry->token_url;
  for (const auto& [name, root] : entry->api_roots) config.api_roots[name] = root;
}

void install(const SettingsFile& file) {
  auto configs = detail::default_configs();
  apply(configs[Provider(kDropbox)], file.dropbox);
  apply(configs[Provider(kBox)], file.box);
  apply(configs[Provider(kOnedrive)], file.onedrive);
  apply(configs[Provider(kGoogleDrive)], file.googledrive);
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      install(SettingsFile{});
      return {};
    }
    return std::unexpected(base::Error("cannot read " + path.string() + ": " + std::strerror(errno)));
  }
  if ((st.st_mode & 044) != 0) {
    base::logf("ignoring %s: its group or others may read it (it holds client secrets)", path.c_str());
    install(SettingsFile{});
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::unexpected(base::Error("cannot read " + path.string()));
  SettingsFile file;
  // The parser's message may quote the file's text, which holds secrets: only say where it broke.
  if (auto r = base::json::decode(text.str(), file); !r) {
    return std::unexpected(base::Error("cannot parse " + path.string() + ": not a valid settings file"));
  }
  install(file);
  return {};
}

std::string trusted_roots_pem() {
  auto& s = detail::state();
  std::lock_guard lock(s.mu);
  return s.trusted_roots_pem;
}

}  // namespace oauth
