/*
 * Finds a browser that works by trial and starts it on a URL. Each candidate must first exit with
 * status 0 from a version query, which blocks the caller for as long as that takes.
 */
#include "shell/browser.h"

#include "base/process.h"

namespace shell {
namespace {

bool runs_successfully(const std::vector<std::string>& argv) {
  auto pid = base::spawn(argv, {.quiet = true});
  if (!pid) return false;
  auto status = base::wait_exit(*pid);
  return status && *status == 0;
}

}  // namespace

const std::vector<std::string>& default_browsers() {
#ifdef __APPLE__
  static const std::vector<std::string> list = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Firefox.app/Contents/MacOS/firefox",
  };
#else
  static const std::vector<std::string> list = {"google-chrome", "firefox"};
#endif
  return list;
}

void open_browser(std::string_view url) {
  for (const std::string& browser : default_browsers()) {
    if (!runs_successfully({browser, "--version"})) continue;
#ifdef __APPLE__
    std::vector<std::string> argv = {"open", "-a", browser, std::string(url)};
#else
    std::vector<std::string> argv = {browser, std::string(url)};
#endif
    auto pid = base::spawn(argv, {.quiet = true});
    // Only a failed start moves on to the next browser; once a process exists the search ends,
    // whatever its exit status turns out to be.
    if (!pid) continue;
    // Not waited for here, but reaped once it ends.
    base::reap_in_background(*pid);
    return;
  }
}

}  // namespace shell
