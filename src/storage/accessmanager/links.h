// The links of access directories: one per directory, directly in the link folder, named after
// the directory in title case and pointing at the directory's folder on its drive. Two
// directories whose names differ only in case share one link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/accessdirs/records.h"

namespace storage::accessmanager {

// Every word's first letter or digit in upper case and the rest of the word in lower case, per
// code point with the case tables of the "C.UTF-8" locale; a word starts after any character
// that is not a letter or digit. Bytes that are not valid UTF-8 stay as they are.
std::string title_case(std::string_view text);

// "<link_folder>/<name in title case>".
std::string get_symlink_path(const std::string& link_folder, const AccessDirectory& dir);

// Makes the link folder (mode 0755, with missing parents) and the link to dir.local_path.
// "invalid link name %q" for a title-cased name that is empty, "." or "..", or holds a "/" or
// a NUL byte; "symlink already exists" when anything is at the link's place.
base::Result<> create_symlink(const std::string& link_folder, const AccessDirectory& dir);
// Removes the link itself; "symlink does not exist" when nothing is there, and the same
// "invalid link name %q" as create_symlink.
base::Result<> delete_symlink(const std::string& link_folder, const AccessDirectory& dir);

}  // namespace storage::accessmanager
