/*
 * Fetches a signed build of the program and swaps it into place on disk. download_and_verify_app
 * hands out bytes only after the root's signature over them has verified; rotate_and_write_file
 * then stores them and moves the present build to its ".old" name. restore_old_file reverses that
 * move when the new build has to be withdrawn. Both find the previous build through old_file_path,
 * so its naming rule must stay the same for the two.
 */
#include "launcher/updates/self_update.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/fs.h"
#include "launcher/trust/trust_root.h"
#include "net/http/client.h"
#include "net/http/handler.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

base::Error wrapped(std::string context, const base::Error& cause) { return base::Error::wrap(cause, std::move(context)); }

base::Error wrapped(std::string context, const std::error_code& ec) {
  return base::Error(std::move(context) + ": " + ec.message());
}

// Whether `path` exists; false with `ec` set when asking failed for another reason.
bool exists(const std::string& path, std::error_code& ec) {
  // The link itself is examined, not its target, so a dangling symbolic link counts as present. A
  // missing file may also set `ec`; that is an answer rather than a failure, hence the clearing.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec && st.type() == fs::file_type::not_found) ec.clear();
  return !ec && fs::exists(st);
}

}  // namespace

ApplicationRepoInfo get_default_repo_info(std::string_view base_url) {
  ApplicationRepoInfo info;
  info.base_url = std::string(base_url);
  info.os = std::string(kUpdateOS);
  info.arch = std::string(kUpdateArch);
  info.manifest_file_name = "varnicConnect_" + info.os + "_" + info.arch + ".manifest.json";
  // Joined without a separator, which is why the base must end in "/"; the file name comes out as
  // "varnicConnect_darwin_amd64.manifest.json".
  info.manifest_url = info.base_url + info.manifest_file_name;
  return info;
}

// A store that stalls or trickles would otherwise hold the update route, and the memory of
// what it sent, for ever.
constexpr std::chrono::minutes kDownloadLimit{10};
// The two limits cover different cases: a store sending one byte every 20 seconds never reaches
// this one, but the ten-minute limit still ends it.
constexpr std::chrono::seconds kDownloadStall{30};

base::Result<std::string> download_and_verify_app(const ApplicationInfo& info) {
  auto client = http::Client::create();
  if (!client) return base::fail(wrapped("error during HTTP request to retrieve application", client.error()));
  std::string body;
  bool head = false;
  bool too_long = false;
  http::ClientRequest req;
  req.url = info.content_link;
  req.timeout = kDownloadLimit;
  req.stall_limit = kDownloadStall;
  // Records that a response header arrived, so that a later failure can be reported as a broken
  // body rather than a failed request.
  req.on_head = [&](const http::ClientResponse&) {
    head = true;
    return true;
  };
  req.body_sink = [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit; a build of exactly 512 MiB
    // is still accepted.
    if (body.size() + chunk.size() > kMaxUpdateBytes) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto res = (*client)->send(req);
  // Looked at before `res`, so a download stopped by the sink is reported by its size whatever
  // send returned.
  if (too_long) {
    return base::fail("error reading response body: the build is larger than " +
                      std::to_string(kMaxUpdateBytes >> 20) + " MiB");
  }
  if (!res && !head) return base::fail(wrapped("error during HTTP request to retrieve application", res.error()));
  if (!res) return base::fail(wrapped("error reading response body", res.error()));
  // Checked ahead of the signature, so that a store's error page is reported by its status and not
  // as a bad signature.
  if (res->status < 200 || res->status > 299) {
    std::string text = std::to_string(res->status);
    if (auto t = http::status_text(res->status); !t.empty()) {
      text += ' ';
      text += t;
    }
    return base::fail("HTTP response returned status code " + std::to_string(res->status) + ": " + text);
  }
  if (auto ok = verify_pss_signed_by_root(body, info.signature); !ok) {
    return base::fail(wrapped("signature verification failed", ok.error()));
  }
  return body;
}

// Only the last extension is split off: "varnicConnect" becomes "varnicConnect.old", and "a.b.exe"
// becomes "a.b.old.exe".
std::string old_file_path(const std::string& path) {
  fs::path p(path);
  std::string ext = p.extension().string();
  return (p.parent_path() / (p.stem().string() + ".old" + ext)).string();
}

base::Result<void> rotate_and_write_file(const std::string& path, std::string_view bytes) {
  // The new build is complete on disk before anything is moved.
  auto temp = base::write_temporary_beside(path, bytes, 0755);
  if (!temp) return base::fail(wrapped("failed to write file data to " + path, temp.error()));
  // Used for each failure once the temporary file exists, so none is left behind; an error from
  // the removal is dropped in favour of the one that caused it.
  auto give_up = [&](base::Error err) {
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return base::fail(std::move(err));
  };
  const std::string old = old_file_path(path);
  std::error_code ec;
  bool present = exists(path, ec);
  if (ec) return give_up(wrapped("failed to determine status of file at " + path, ec));
  if (present) {
    bool old_present = exists(old, ec);
    if (ec) return give_up(wrapped("failed to determine status of old file at " + old, ec));
    // remove returns false without an error when the file has vanished meanwhile, so only a set
    // `ec` counts as failure. One previous build is kept at a time.
    if (old_present && !fs::remove(old, ec) && ec) return give_up(wrapped("failed to remove old file at " + old, ec));
    fs::rename(path, old, ec);
    if (ec) return give_up(wrapped("failed to move " + path + " to " + old, ec));
  }
  fs::rename(*temp, path, ec);
  if (ec) return give_up(wrapped("failed to write file data to " + path, ec));
  return {};
}

base::Result<void> restore_old_file(const std::string& path) {
  const std::string old = old_file_path(path);
  std::error_code ec;
  // The old file is looked for before anything is deleted; without one, the file at `path` stays
  // as it is.
  if (!fs::exists(fs::symlink_status(old, ec))) {
    // A missing file may be reported through the status alone, so an error code is supplied for
    // the message.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::fail(wrapped("failed to determine status of old file " + old, ec));
  }
  bool present = exists(path, ec);
  if (ec) return base::fail(wrapped("failed to determine status of file " + path, ec));
  if (present && !fs::remove(path, ec) && ec) return base::fail(wrapped("failed to remove file " + path, ec));
  fs::rename(old, path, ec);
  if (ec) return base::fail(wrapped("failed to move file " + old + " to " + path, ec));
  return {};
}

}  // namespace launcher
