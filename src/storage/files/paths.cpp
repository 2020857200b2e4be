/*
 * Makes and removes symbolic links and hides entries by renaming them to a dot name, on local
 * paths. The public functions turn away a path with a NUL byte before any system call, since
 * c_str() would cut it short there and another entry would be touched. Link creation first makes
 * the missing folders above the link.
 */
#include "storage/files/paths.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "storage/files/errors.h"

namespace storage::files {

namespace {

// Trailing slashes are dropped first, so "/a/b//" gives "b"; a path of slashes alone gives "/",
// and an empty one stays empty.
std::string last_element(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string parent_dir(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut, so the parent of "/a" is "/" and not an empty path.
  return base::clean_path(p.substr(0, slash + 1));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

base::Error os_error(std::string_view op, std::string_view a, std::string_view b, int err) {
  std::string text(op);
  text += ' ';
  text += a;
  if (!b.empty()) {
    text += ' ';
    text += b;
  }
  return base::Error(text + ": " + std::strerror(err));
}

// Makes `dir` and the folders above it that are missing, the top first; the folders to make
// are found by a loop up the path, so a path of any length takes no more stack than a short one.
base::Result<void> mkdir_all(const std::string& dir) {
  std::vector<std::string> missing;  // the deepest first
  for (std::string at = dir;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return base::fail(os_error("mkdir", at, "", ENOTDIR));
    }
    // Any failing stat counts as missing here, not only ENOENT. With only "/a" present, "/a/b/c"
    // collects "/a/b/c" and "/a/b", which are then made in reverse.
    missing.push_back(at);
    const std::string parent = parent_dir(at);
    if (parent == at || parent == "." || parent == "/") break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // EEXIST is accepted because another process may have made the folder since the stat.
    if (::mkdir(folder->c_str(), 0777) != 0 && errno != EEXIST) return base::fail(os_error("mkdir", *folder, "", errno));
  }
  return {};
}

}  // namespace

base::Result<void> create_symlink(const std::string& path, const std::string& symlink_path) {
  if (has_nul(path) || has_nul(symlink_path)) return base::fail(err_invalid_file_name());
  struct stat st {};
  // stat follows links, so a dangling link passes this check; symlink() then fails with EEXIST and
  // replaces nothing.
  if (::stat(symlink_path.c_str(), &st) == 0 || errno != ENOENT) return base::fail("symlink already exists");
  auto made = mkdir_all(parent_dir(symlink_path));
  if (!made) return made;
  if (::symlink(path.c_str(), symlink_path.c_str()) != 0) {
    return base::fail(os_error("symlink", path, symlink_path, errno));
  }
  return {};
}

base::Result<void> remove_symlink(const std::string& symlink_path) {
  if (has_nul(symlink_path)) return base::fail(err_invalid_file_name());
  struct stat st {};
  if (::stat(symlink_path.c_str(), &st) != 0 && errno == ENOENT) return base::fail("symlink does not exist");
  if (::unlink(symlink_path.c_str()) != 0) {
    // Saved because rmdir overwrites errno, and the error reported is the one from unlink.
    const int err = errno;
    if (err == EISDIR || err == EPERM) {
      // unlink refuses folders; rmdir takes only an empty one, so contents are never lost.
      if (::rmdir(symlink_path.c_str()) == 0) return {};
    }
    return base::fail(os_error("remove", symlink_path, "", err));
  }
  return {};
}

base::Result<std::string> hide_file(const std::string& path) {
  if (path.empty()) return base::fail("empty path given");
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  const std::string name = last_element(path);
  if (name == "/") return base::fail("cannot hide root directory");
  if (name == "." || name == "..") return base::fail("cannot hide '.' or '..' pseudo-directories");
  // An already hidden name is returned as given, without checking that the entry exists.
  if (name.starts_with('.')) return path;
  const std::string hidden = base::clean_path(parent_dir(path) + "/." + name);
  const std::string context = "failed to rename '" + path + "' to '" + hidden + "'";
  auto renamed = base::rename_no_replace(path, hidden);
  if (!renamed) return base::fail(base::Error::wrap(renamed.error(), context));
  // A false result without an error means the hidden name is taken; nothing is overwritten.
  if (!*renamed) return base::fail(base::Error::wrap(err_file_exists(), context));
  return hidden;
}

}  // namespace storage::files
