// File helpers of the drives and the access-directory links: symbolic links with their folders,
// and hiding an entry by its name. Paths are the host's, as the operators and links use them.
#pragma once

#include <string>

#include "base/error.h"

namespace storage::files {

// A symbolic link at `symlink_path` pointing to `path`, with its missing parent folders. Fails
// with "symlink already exists" when something (a file, a folder, a link that resolves) is
// already there; a path holding a NUL byte is the coded "invalid-file-name".
base::Result<void> create_symlink(const std::string& path, const std::string& symlink_path);
// Removes the link itself; "symlink does not exist" when nothing resolves there.
base::Result<void> remove_symlink(const std::string& symlink_path);
// Renames the file or folder so that its name begins with "." and returns the new path; a
// name that already does is returned unchanged. An entry already standing at the new name is
// never replaced: the rename fails with the coded "file-exists" and both entries stay.
base::Result<std::string> hide_file(const std::string& path);

}  // namespace storage::files
