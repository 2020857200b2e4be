// Lexical path cleaning, one copy for every layer: the HTTP door's static files and redirects,
// bundle and zip trees, drive paths and SFTP roots.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Lexical clean-up of a "/"-separated path, the shortest equivalent path: repeated "/"
// collapsed, "." removed, ".." resolved (never above the root of an absolute path; kept in
// front of a relative one), trailing "/" removed. "" cleans to ".". The file system is not read.
std::string clean_path(std::string_view path);

}  // namespace base
