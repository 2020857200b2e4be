// What the launcher's "/connect/mfa" routes and the sign-in window (window/mfa_app.h) share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop.h"

namespace launcher {

// Whether `url` may be shown in the sign-in window: empty (nothing to show) or an http or https
// address. Any other scheme (javascript:, data:, file:) would run in the window's own page.
bool is_mfa_address(std::string_view url);

// The command line of the sign-in window for a main window at `pos` with `size`: 50 points
// inside it on every side.
std::vector<std::string> mfa_arguments(const std::string& executable, std::string_view url, shell::Position pos,
                                       shell::Size size);

}  // namespace launcher
