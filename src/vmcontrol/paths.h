// Path and file helpers shared across the VM-control library. Relative paths are drive-relative
// as the peer sends them: "/home/alice/x" and "home/alice/x" name the same place on a drive,
// and a cleaned relative path never climbs above the base it is joined to.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace vmcontrol {

// Repeated separators collapse, "." elements go, ".." removes the element before it, a leading
// "/" and any leading ".." elements are dropped; the empty path gives ".", "/" the empty path.
std::string clean_relative_path(std::string_view p);
// `base` joined with the cleaned `rel`, cleaned; both empty give the empty path.
std::string join_relative_path(std::string_view base, std::string_view rel);

// A symbolic link at `symlink_path` pointing to `path`, with its missing parent folders. Fails
// with "symlink already exists" when something (a file, a folder, a link that resolves) is
// already there.
base::Result<void> create_symlink(const std::string& path, const std::string& symlink_path);
// Removes the link itself; "symlink does not exist" when nothing resolves there.
base::Result<void> remove_symlink(const std::string& symlink_path);
// Renames the file or folder so that its name begins with "." and returns the new path; a
// name that already does is returned unchanged. An entry already standing at the new name is
// never replaced: the rename fails with the coded "file-exists" and both entries stay.
base::Result<std::string> hide_file(const std::string& path);

// Paths holding a NUL byte are refused with the coded "invalid-file-name".
base::Error invalid_file_name_error();
// "file-exists": "File already exists at destination".
base::Error file_exists_error();

// Adds one to a big-endian counter in place; when every byte was 255 (or there are none) all
// bytes wrap to 0 and "exhausted nonce of N bytes" is returned.
base::Result<void> increment_nonce(std::span<std::uint8_t> nonce);

// Every value received from `queue` until it is closed, in the order received. Blocks until
// the queue is closed.
template <typename T>
std::vector<T> to_slice(base::Channel<T>& queue) {
  std::vector<T> out;
  while (auto v = queue.recv()) out.push_back(std::move(*v));
  return out;
}

}  // namespace vmcontrol
