// The links of access directories: one per directory, directly in the link folder, named after
// the directory in title case and pointing at the directory's folder on its drive. A link is
// its directory's by where it leads (no two directories share a drive and path), never by its
// name: a name another directory's link holds is taken with a suffix, a renamed directory's
// link takes the new name at its next making, and a directory's removal takes away its own
// link only, whether or not its folder still exists.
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

// The directory's link when it has one, else "<link_folder>/<name in title case>".
std::string get_symlink_path(const std::string& link_folder, const AccessDirectory& dir);

// Makes the link folder (mode 0755, with missing parents) and the link to dir.local_path at
// "<name in title case>", or "<name in title case> (<n>)" with the least n from 2 that is free.
// "invalid link name %q" for a title-cased name that is empty, "." or "..", or holds a "/" or
// a NUL byte; "symlink already exists" when the directory has its link under that name (or
// with a suffix) already. A link of the directory's under another name goes once the new one is
// made.
base::Result<> create_symlink(const std::string& link_folder, const AccessDirectory& dir);
// Removes the directory's own link (every link in the folder leading to dir.local_path), never
// another's of the same name; "symlink does not exist" when it has none, and the same
// "invalid link name %q" as create_symlink.
base::Result<> delete_symlink(const std::string& link_folder, const AccessDirectory& dir);

}  // namespace storage::accessmanager
