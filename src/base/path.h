// Lexical path cleaning, one copy for every layer: the HTTP door's static files and redirects,
// bundle and zip trees, drive paths and SFTP roots. Relative paths are drive-relative as a peer
// sends them: "/home/alice/x" and "home/alice/x" name the same place on a drive, and a cleaned
// relative path never climbs above the base it is joined to.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Lexical clean-up of a "/"-separated path, the shortest equivalent path: repeated "/"
// collapsed, "." removed, ".." resolved (never above the root of an absolute path; kept in
// front of a relative one), trailing "/" removed. "" cleans to ".". The file system is not read.
std::string clean_path(std::string_view path);

// Repeated separators collapse, "." elements go, ".." removes the element before it, a leading
// "/" and any leading ".." elements are dropped; the empty path gives ".", "/" the empty path.
std::string clean_relative_path(std::string_view p);
// `base` joined with the cleaned `rel`, cleaned; both empty give the empty path.
std::string join_relative_path(std::string_view base, std::string_view rel);

}  // namespace base
