#include "shell/paths.h"

#include <cstdlib>

namespace shell {

std::string cache_directory() {
  std::string base;
#ifdef __APPLE__
  if (const char* home = std::getenv("HOME")) base = std::string(home) + "/Library/Caches";
#else
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::string(home) + "/.cache";
  }
#endif
  return base + "/com.zandmark/Varnic Connect";
}

}  // namespace shell
