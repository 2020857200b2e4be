// Opens a URL in the first usable browser of a fixed list, when the user has no preferred
// browser or it failed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The browsers tried, in order. On macOS these are the application executables; elsewhere they
// are executable names looked up on PATH.
const std::vector<std::string>& default_browsers();

// For each browser in turn: runs it with "--version" and waits; if that succeeds, starts it on
// `url` (macOS: through "open -a") without waiting, and stops once one has started. Reports
// nothing; when no browser works nothing happens.
void open_browser(std::string_view url);

}  // namespace shell
