// Opening an address in the browser the user chose in the settings ("preferredBrowser"), with
// the default browser opener as the fallback for every failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "launcher/cache/meta_cache.h"

namespace launcher {

// The command line that opens `url` in `command`: every browser, "microsoft-edge" included,
// takes the plain address as its one operand.
// A command is a name looked up on PATH or an absolute path; anything else (a relative path,
// one that starts with "-" and would read as an option, a NUL byte) is refused, so a stored
// setting cannot hand the program an option or a file of the working folder.
base::Result<std::vector<std::string>> preferred_browser_argv(std::string_view command, std::string_view url);

// Reads the settings from `cache` and runs the preferred browser on `url`, waiting until its
// command ends. Every failure is logged (and `own_url`, the launcher's address with its
// secret, printed as "URL: <own_url>" where the user may need it) and ends in `fallback`,
// which is the default browser opener unless a caller gives another. Never fails outwards.
void open_preferred_browser(const metaCache& cache, std::string_view url, std::string_view own_url,
                            const std::function<void(std::string_view)>& fallback = {});

}  // namespace launcher
