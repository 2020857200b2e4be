/*
 * Works out per-user folders from the environment and creates fresh numbered ones.
 * home_directory() falls back on the user database, and new_numbered_folder() relies on mkdir()
 * itself to claim a number.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace shell {

std::string cache_directory() {
  std::string base;
#ifdef __APPLE__
  if (const char* home = std::getenv("HOME")) base = std::string(home) + "/Library/Caches";
#else
  // A relative XDG_CACHE_HOME is ignored, as the base directory standard asks.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::string(home) + "/.cache";
  }
#endif
  return base + "/com.zandmark/Varnic Connect";
}

base::Result<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  std::vector<char> buf(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
  // getpwuid_r() returns its error number instead of setting errno; a user without an entry gives
  // 0 and a null result.
  if (rc != 0) return base::fail(std::string("user lookup failed: ") + std::strerror(rc));
  if (found == nullptr) return base::fail("user: unknown userid " + std::to_string(::getuid()));
  return std::string(found->pw_dir ? found->pw_dir : "");
}

base::Result<std::string> new_numbered_folder(const std::string& parent, unsigned from) {
  std::vector<std::string> missing;  // the deepest first
  // Walks up to the first path that exists: for "/a/b/c" with only "/a" present it collects
  // "/a/b/c", then "/a/b", and the next loop creates them in reverse.
  for (std::string at = parent; !at.empty() && at != "/";) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    const auto slash = at.find_last_of('/');
    if (slash == std::string::npos) break;
    at = at.substr(0, slash);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // EEXIST is fine here, as another process may have made the folder since the check.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail("mkdir " + *folder + ": " + std::strerror(errno));
    }
  }
  for (unsigned n = from;; ++n) {
    const std::string folder = parent + "/" + std::to_string(n);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    // Stopping at UINT_MAX keeps n from wrapping round to 0 and looping for ever.
    if (errno != EEXIST || n == UINT_MAX) return base::fail("mkdir " + folder + ": " + std::strerror(errno));
  }
}

}  // namespace shell
