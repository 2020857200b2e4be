/*
 * Fetches the update manifest and installs the versions in it that are newer than the newest one
 * in the cache. check_for_updates_and_install takes the address from the deployment, downloads the
 * manifest and passes the newer entries one by one to install_entry. Both kinds of download share
 * one client and one size limit. A failure before the loop ends the run, while a failure inside
 * install_entry ends just that entry.
 */
#include "launcher/app_update.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "launcher/app_version.h"
#include "launcher/bundle.h"
#include "launcher/varnic_connect.h"
#include "net/http/client.h"
#include "net/http/handler.h"
#include "net/http/server.h"

namespace launcher {
namespace {

void log_error(const std::string& text) { base::log_line("Error: " + text); }

// Gives the number and its name, as in "404 Not Found", or the number alone when it has no name.
std::string status_line(int status) {
  std::string text = std::to_string(status);
  std::string_view name = http::status_text(status);
  if (!name.empty()) text += " " + std::string(name);
  return text;
}

// Bundles are as large as the upload door accepts, no larger: the download is held in memory.
constexpr std::size_t kMaxDownloadBytes = http::kMaxBodyBytes;

// GET `url` with the whole body kept, refusing a body over the limit.
base::Result<http::ClientResponse> download(const http::Client& client, const std::string& url) {
  http::ClientRequest request;
  request.url = url;
  std::string body;
  bool too_large = false;
  request.body_sink = [&](std::string_view chunk) {
    // The check comes before the append, so the buffer never passes the limit. With a limit of 100
    // and 90 bytes held, a chunk of 20 is refused because it would make 110.
    if (body.size() + chunk.size() > kMaxDownloadBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto reply = client.send(request);
  // The flag is tested before the reply, so an oversized body is reported as such whatever the
  // client made of the refused chunk.
  if (too_large) return base::fail("Get \"" + url + "\": body larger than " + std::to_string(kMaxDownloadBytes) + " bytes");
  if (!reply) return reply;
  // The sink collected the body, so it has to be put into the reply by hand.
  reply->body = std::move(body);
  return reply;
}

std::string version_text(const IVersion& v) {
  std::string text = std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Patch);
  return v.Release.empty() ? text : text + "-" + v.Release;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Downloads, verifies and installs one listed version; failures are logged and end only this
// entry.
void install_entry(const VarnicConnect& connect, const http::Client& client, const UpdateManifestEntry& entry) {
  auto reply = download(client, entry.URL);
  if (!reply) {
    log_error(reply.error().text());
    return;
  }
  if (reply->status != 200) {
    log_error(status_line(reply->status));
    return;
  }
  const std::string& bytes = reply->body;
  base::log_line("Received " + std::to_string(bytes.size()) + " bytes of application data.\n");

  auto meta = extract_application_metadata(bytes);
  if (!meta) {
    log_error(meta.error().text());
    return;
  }
  // The header is not signed: a genuine bundle of another version relabelled as one already
  // installed must not take that version's place.
  if (auto installed = connect.Cache.get_application_path(meta->Name, meta->Version)) {
    auto current = read_whole_file(*installed);
    // Identical bytes mean there is nothing to do. A file that cannot be read counts as different
    // and is left in place.
    if (current && *current == bytes) return;
    log_error("application " + meta->Name + " " + version_text(meta->Version) +
              " is already installed with other content; not replaced");
    return;
  }
  if (auto stored = install_bundle(connect.Cache, *meta, bytes); !stored) log_error(stored.error().text());
}

}  // namespace

void check_for_updates_and_install(VarnicConnect& connect) {
  auto newest = connect.Cache.get_latest_version_application();
  if (!newest) {
    log_error(newest.error().text());
    return;
  }
  std::string address;
  {
    // The lock covers only the copy of the address, so launches are not held up during the
    // downloads.
    std::lock_guard lock(connect.launchMutex);
    address = connect.Deployment.UpdateRepo;
  }

  auto client = http::Client::create();
  if (!client) {
    log_error(client.error().text());
    return;
  }
  auto reply = download(**client, address);
  if (!reply) {
    log_error(reply.error().text());
    return;
  }
  if (reply->status != 200) {
    log_error(status_line(reply->status));
    return;
  }
  std::map<std::string, UpdateManifestEntry> manifest;
  if (auto ok = base::json::decode(reply->body, manifest); !ok) {
    log_error(ok.error().text());
    return;
  }
  for (const auto& [version, entry] : manifest) {
    // With 4.2.1 installed, "4.3.0" compares as 2 - 3 = -1 and is installed, while "4.2.1-rc2"
    // gives 1 and is skipped. Text that is no version reads as 0.0.0 and is skipped too. `newest`
    // stays fixed during the loop, so the map's text order does not affect which entries qualify.
    if (newest->compare(IVersion::unmarshal_text(version)) >= 0) continue;
    install_entry(connect, **client, entry);
  }
}

}  // namespace launcher
