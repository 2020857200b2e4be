#include "launcher/updates/app_updates.h"

#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "launcher/bundles/app_version.h"
#include "launcher/bundles/bundle.h"
#include "launcher/cache/bundle_store.h"
#include "net/http/client.h"
#include "net/http/handler.h"
#include "net/http/server.h"

namespace launcher {
namespace {

void log_error(const std::string& text) { base::log_line("Error: " + text); }

std::string status_line(int status) {
  std::string text = std::to_string(status);
  std::string_view name = http::status_text(status);
  if (!name.empty()) {
    text += ' ';
    text += name;
  }
  return text;
}

// Bundles are as large as the upload door accepts, no larger: the download is held in memory.
constexpr std::size_t kMaxDownloadBytes = http::kMaxBodyBytes;

// A server that stops sending for this long gives up its request (the client's connect limit
// bounds the connection): a stalled store would otherwise hold the update check for ever.
constexpr std::chrono::seconds kStallLimit{30};

// GET `url` with the whole body kept, refusing a body over the limit.
base::Result<http::ClientResponse> download(const http::Client& client, const std::string& url) {
  http::ClientRequest request;
  request.url = url;
  request.stall_limit = kStallLimit;
  std::string body;
  bool too_large = false;
  request.body_sink = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxDownloadBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto reply = client.send(request);
  if (too_large) return base::fail("Get \"" + url + "\": body larger than " + std::to_string(kMaxDownloadBytes) + " bytes");
  if (!reply) return reply;
  reply->body = std::move(body);
  return reply;
}

// The body of `url` when it answers 200; any other outcome is logged and gives nothing.
std::optional<std::string> fetch(const http::Client& client, const std::string& url) {
  auto reply = download(client, url);
  if (!reply) {
    log_error(reply.error().text());
    return std::nullopt;
  }
  if (reply->status != 200) {
    log_error(status_line(reply->status));
    return std::nullopt;
  }
  return std::move(reply->body);
}

// Downloads, verifies and installs one listed version; failures are logged and end only this
// entry.
void install_entry(const metaCache& cache, const http::Client& client, const UpdateManifestEntry& entry) {
  auto fetched = fetch(client, entry.url);
  if (!fetched) return;
  const std::string& bytes = *fetched;
  base::log_line("Received " + std::to_string(bytes.size()) + " bytes of application data.\n");

  auto meta = extract_application_metadata(bytes);
  if (!meta) {
    log_error(meta.error().text());
    return;
  }
  // The header is not signed: a genuine bundle of another version relabelled as one already
  // installed must not take that version's place.
  if (auto installed = cache.get_application_path(meta->name, meta->version)) {
    auto current = read_bundle_file(*installed);
    if (current && **current == bytes) return;
    log_error("application " + meta->name + " " + meta->version.to_string() +
              " is already installed with other content; not replaced");
    return;
  }
  if (auto stored = install_bundle(cache, *meta, bytes); !stored) log_error(stored.error().text());
}

}  // namespace

void check_for_updates_and_install(const metaCache& cache, const std::string& update_repo) {
  auto newest = cache.get_latest_version_application();
  if (!newest) {
    log_error(newest.error().text());
    return;
  }
  const std::string& address = update_repo;

  auto client = http::Client::create();
  if (!client) {
    log_error(client.error().text());
    return;
  }
  auto listing = fetch(**client, address);
  if (!listing) return;
  std::map<std::string, UpdateManifestEntry> manifest;
  if (auto ok = base::json::decode(*listing, manifest); !ok) {
    log_error(ok.error().text());
    return;
  }
  for (const auto& [version, entry] : manifest) {
    if (newest->compare(IVersion::unmarshal_text(version)) >= 0) continue;
    install_entry(cache, **client, entry);
  }
}

}  // namespace launcher
