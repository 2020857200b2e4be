/*
 * Cleans drive-relative paths, creates and removes links, hides entries by renaming them and
 * counts up a nonce. The file operations share a pattern: refuse paths with a NUL byte, look at or
 * change the file system, and turn errno into an error naming the operation and its paths. They
 * hold no shared state, so what a check saw may have changed by the next call; the system calls
 * themselves have the last word.
 */
#include "vmcontrol/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

namespace {

// Trailing slashes are dropped first, so "/a/b/" gives "b"; a path of slashes alone gives "/",
// which hide_file() relies on to refuse the root.
std::string last_element(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string parent_dir(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The slash stays in the part that is cleaned, so "/a" gives "/" and not an empty path; "/a/b/"
  // gives "/a" and a bare "a" gives ".".
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::clean_path(p.substr(0, slash + 1));
}

// The system calls take C strings and would stop at the first NUL, acting on a shorter path than
// the one given.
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

// Works upwards by recursion until a folder exists, then creates the missing ones on the way back.
// An existing entry that is not a folder fails with ENOTDIR.
base::Result<void> mkdir_all(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(os_error("mkdir", dir, "", ENOTDIR));
  }
  const std::string parent = parent_dir(dir);
  // The recursion ends at "/" or ".", or where a path is its own parent.
  if (parent != dir && parent != "." && parent != "/") {
    auto r = mkdir_all(parent);
    if (!r) return r;
  }
  // EEXIST counts as success because another thread or process may create the folder between the
  // stat() and this call.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return base::fail(os_error("mkdir", dir, "", errno));
  return {};
}

}  // namespace

std::string clean_relative_path(std::string_view p) {
  std::string c = base::clean_path(p);
  // An absolute path loses its slash here, so "/" becomes empty. The loop then strips leading ".."
  // elements one at a time: "../../x" becomes "../x", then "x".
  if (!c.empty() && c.front() == '/') c.erase(0, 1);
  while (c == ".." || c.starts_with("../")) c.erase(0, c == ".." ? 2 : 3);
  return c;
}

std::string join_relative_path(std::string_view base, std::string_view rel) {
  if (base.empty() && rel.empty()) return "";
  // Cleaning `rel` before joining is what keeps the result under `base`: "/srv" with "../../x"
  // gives "/srv/x", whereas cleaning only the joined path would let ".." remove "srv".
  const std::string r = clean_relative_path(rel);
  std::string joined;
  if (!base.empty()) joined = std::string(base);
  if (!r.empty()) {
    if (!joined.empty()) joined += '/';
    joined += r;
  }
  if (joined.empty()) return "";
  return base::clean_path(joined);
}

base::Error invalid_file_name_error() { return coded_error("invalid-file-name", "File name contains invalid characters"); }

base::Error file_exists_error() { return coded_error("file-exists", "File already exists at destination"); }

base::Result<void> create_symlink(const std::string& path, const std::string& symlink_path) {
  if (has_nul(path) || has_nul(symlink_path)) return base::fail(invalid_file_name_error());
  struct stat st {};
  if (::stat(symlink_path.c_str(), &st) == 0 || errno != ENOENT) return base::fail("symlink already exists");
  auto made = mkdir_all(parent_dir(symlink_path));
  if (!made) return made;
  // symlink() never replaces an entry, so one that appeared after the check, or a link whose
  // target is missing (stat() reports ENOENT for it), ends here with EEXIST.
  if (::symlink(path.c_str(), symlink_path.c_str()) != 0) {
    return base::fail(os_error("symlink", path, symlink_path, errno));
  }
  return {};
}

base::Result<void> remove_symlink(const std::string& symlink_path) {
  if (has_nul(symlink_path)) return base::fail(invalid_file_name_error());
  struct stat st {};
  if (::stat(symlink_path.c_str(), &st) != 0 && errno == ENOENT) return base::fail("symlink does not exist");
  if (::unlink(symlink_path.c_str()) != 0) {
    // Saved before rmdir() can overwrite errno, so the error returned is the one from unlink().
    const int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(symlink_path.c_str()) == 0) return {};
    }
    return base::fail(os_error("remove", symlink_path, "", err));
  }
  return {};
}

base::Result<std::string> hide_file(const std::string& path) {
  if (path.empty()) return base::fail("empty path given");
  if (has_nul(path)) return base::fail(invalid_file_name_error());
  const std::string name = last_element(path);
  if (name == "/") return base::fail("cannot hide root directory");
  if (name == "." || name == "..") return base::fail("cannot hide '.' or '..' pseudo-directories");
  if (name.starts_with('.')) return path;
  const std::string dir = parent_dir(path);
  const std::string hidden = base::clean_path(dir + "/." + name);
  const std::string context = "failed to rename '" + path + "' to '" + hidden + "'";
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step, so an entry created
  // at the new name meanwhile is not overwritten.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, hidden.c_str(), RENAME_NOREPLACE) == 0) return hidden;
  int err = errno;
  if (err == EINVAL) {
    // A file system without RENAME_NOREPLACE: look first, then rename.
    struct stat st {};
    // lstat() does not follow links, so even a link with a missing target counts as an entry in
    // the way.
    if (::lstat(hidden.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(path.c_str(), hidden.c_str()) == 0) {
      return hidden;
    } else {
      err = errno;
    }
  }
  if (err == EEXIST) return base::fail(base::Error::wrap(file_exists_error(), context));
  return base::fail(base::Error::wrap(os_error("rename", path, hidden, err), context));
}

base::Result<void> increment_nonce(std::span<std::uint8_t> nonce) {
  // Carries from the last byte towards the first: {0x01, 0xff} sets the last byte to 0 and raises
  // the first, giving {0x02, 0x00}. The test comes before the decrement, so the unsigned index
  // never wraps inside the loop and an empty span goes straight to the error.
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (nonce[i] < 255) {
      ++nonce[i];
      return {};
    }
    nonce[i] = 0;
  }
  return base::fail("exhausted nonce of " + std::to_string(nonce.size()) + " bytes");
}

}  // namespace vmcontrol
