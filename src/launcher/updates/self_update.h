// Updates of the program itself: where its manifest lies, downloading and verifying a signed
// build, and keeping the previous build beside the new one in the cache folder. The executable
// the user started is never replaced; updates live in the cache folder as "varnicConnect".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "launcher/bundles/semver.h"

namespace launcher {

// The reported platform stays the one the update store's manifests are named for.
inline constexpr std::string_view kUpdateOS = "darwin";
inline constexpr std::string_view kUpdateArch = "amd64";
// The updated executable's name in the cache folder.
inline constexpr std::string_view kUpdatedExecutableName = "varnicConnect";
// A build to download is held in memory until it verifies, so its size is bounded.
inline constexpr std::uint64_t kMaxUpdateBytes = std::uint64_t{512} << 20;
// Set in the environment of a copy started by an update: it waits for the updating launcher
// to let go of the single-instance lock, takes it, and tells that launcher once it serves
// (updated_copy.h).
inline constexpr std::string_view kUpdatedCopyVariable = "VARNIC_CONNECT_UPDATED";

struct ApplicationRepoInfo {
  std::string base_url;  // ends in "/"
  std::string os;
  std::string arch;
  std::string manifest_file_name;
  std::string manifest_url;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("baseURL", &ApplicationRepoInfo::base_url),
                        base::json::field("os", &ApplicationRepoInfo::os),
                        base::json::field("arch", &ApplicationRepoInfo::arch),
                        base::json::field("manifestFileName", &ApplicationRepoInfo::manifest_file_name),
                        base::json::field("manifestURL", &ApplicationRepoInfo::manifest_url)};
  }
};

// The manifest of one build, also the body of POST "/connect/update".
struct ApplicationInfo {
  SemVer version;
  std::string os;
  std::string arch;
  std::string content_link;
  base::Bytes signature;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("version", &ApplicationInfo::version),
                        base::json::field("os", &ApplicationInfo::os),
                        base::json::field("arch", &ApplicationInfo::arch),
                        base::json::field("url", &ApplicationInfo::content_link),
                        base::json::field("signature", &ApplicationInfo::signature)};
  }
};

// The update store at `base_url` (which must end in "/") for this program's platform.
ApplicationRepoInfo get_default_repo_info(std::string_view base_url);

// Downloads the build at `info.content_link` (at most kMaxUpdateBytes) and verifies its
// signature with the trust root; the bytes only when they verify.
base::Result<std::string> download_and_verify_app(const ApplicationInfo& info);

// The name of the previous build beside `path`: ".old" before the extension ("name.old.ext"),
// or appended when there is none.
std::string old_file_path(const std::string& path);

// Writes `bytes` as the executable at `path` (mode 0755), keeping the present file as the
// ".old" one. The bytes are written and flushed to a temporary file in the same folder first,
// so an interrupted write leaves the present file in place.
base::Result<void> rotate_and_write_file(const std::string& path, std::string_view bytes);

// Puts the ".old" file back at `path`.
base::Result<void> restore_old_file(const std::string& path);

}  // namespace launcher
