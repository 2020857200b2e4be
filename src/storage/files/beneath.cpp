#include "storage/files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/path.h"

namespace storage::files {

namespace {

// Opens `rel` beneath the folder `dir`, the kernel resolving every element in turn: links met on
// the way are followed only while they stay beneath `dir`, "/proc" magic links never.
int open_beneath(int dir, const std::string& rel, std::uint64_t flags, std::uint64_t resolve = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  const char* path = rel.empty() ? "." : rel.c_str();
  // EAGAIN: a rename raced the walk's "..". Tried again a bounded number of times, so renames
  // made without pause cannot hold the request; then it fails like any other walk.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || attempt == 64) return static_cast<int>(fd);
  }
}

// Opens `rel` beneath the drive's root folder `root_fd` (whose real path is `root`). The kernel's
// walk beneath the root does it in one call; a link with an absolute target makes that walk
// refuse, so the path is then walked one element at a time, each element opened beneath the
// folder before it and never followed by a later look-up: a link is read through the
// descriptor of the link itself and its target walked on from the root (absolute targets, which
// must lie inside the drive) or from the folder holding it. -1 with errno set when it fails:
// ENOENT or ENOTDIR when a part is missing, EXDEV when a link leads out of the drive.
int reach(int root_fd, const std::string& root, const std::string& rel) {
  const int fast = open_beneath(root_fd, rel, O_PATH);
  if (fast >= 0 || errno != EXDEV) return fast;

  std::vector<std::shared_ptr<const Descriptor>> folders;  // from the root down to the current folder
  const int top = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (top < 0) return -1;
  folders.push_back(std::make_shared<const Descriptor>(top));
  std::vector<std::string> pending;  // elements still to walk, the next one last
  auto push_path = [&pending](const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
      const std::size_t j = std::min(path.find('/', i), path.size());
      if (j > i) parts.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_path(rel);
  int links = 0;
  while (!pending.empty()) {
    const std::string element = std::move(pending.back());
    pending.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      if (folders.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      folders.pop_back();
      continue;
    }
    const int fd = open_beneath(folders.back()->get(), element, O_PATH | O_NOFOLLOW);
    if (fd < 0) return -1;
    auto entry = std::make_shared<const Descriptor>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        errno = ELOOP;
        return -1;
      }
      char buf[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(fd, "", buf, PATH_MAX);
      if (n <= 0) return -1;
      const std::string target(buf, static_cast<std::size_t>(n));
      if (target.starts_with('/')) {
        const std::string lexical = std::string("/").append(base::clean_relative_path(target));
        if (!inside(lexical, root)) {
          errno = EXDEV;
          return -1;
        }
        folders.resize(1);
        push_path(relative_to(lexical, root));
      } else {
        push_path(target);
      }
      continue;
    }
    if (pending.empty()) {
      const int out = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    folders.push_back(std::move(entry));
  }
  return ::fcntl(folders.back()->get(), F_DUPFD_CLOEXEC, 0);
}

// What the file system answers for a name or a path longer than it takes.
base::Error too_long(const std::string& root, const std::string& cleaned) {
  return base::Error("open " + join_local(root, cleaned) + ": " + std::strerror(ENAMETOOLONG));
}

// The process or the system has no descriptor left: nothing is known of the path, and the
// walk says so rather than refusing the user.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }
base::Error no_descriptor(const std::string& root, const std::string& cleaned, int err) {
  return base::Error("open " + join_local(root, cleaned) + ": " + std::strerror(err));
}

}  // namespace

std::string real_path_of(int fd) {
  char buf[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  std::string out(buf, static_cast<std::size_t>(n));
  if (!out.starts_with('/') || out.ends_with(" (deleted)")) return "";
  return out;
}

std::string real_path_of_entry(const std::string& path) {
  constexpr std::string_view kFd = "/proc/self/fd/";
  if (!path.starts_with(kFd)) return base::real_path(path);
  const std::size_t digits = path.find('/', kFd.size());
  const std::string number = path.substr(kFd.size(), digits == std::string::npos ? std::string::npos : digits - kFd.size());
  const std::string name = digits == std::string::npos ? "" : path.substr(digits + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9 ||
      name.find('/') != std::string::npos) {
    return base::real_path(path);
  }
  const int dir = std::stoi(number);
  auto resolved = [](int fd) {
    std::string real = real_path_of(fd);
    if (real.empty()) errno = ENOENT;
    return real;
  };
  if (name.empty() || name == ".") return resolved(dir);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  if (!S_ISLNK(st.st_mode) && name != "..") {
    const std::string folder = resolved(dir);
    return folder.empty() ? folder : join_local(folder, name);
  }
  // A link is followed from the folder that holds it, as the open of its name would.
  const int target = ::openat(dir, name.c_str(), O_PATH | O_CLOEXEC);
  if (target < 0) return "";
  const Descriptor held(target);
  return resolved(target);
}

base::Result<> walk_beneath(const std::string& mount_path, const std::string& cleaned, Resolve how,
                            const base::Error& denied, Reached& place, const RootId* root_id) {
  // The mount folder itself is taken as it is: a link put in its place leads nowhere.
  const int root_fd = ::open(mount_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    const int err = errno;
    return base::fail("resolve drive root " + mount_path + ": " + std::strerror(err));
  }
  const Descriptor root(root_fd);
  // Nor is another folder in its place (a mount over it) the drive.
  if (root_id != nullptr) {
    struct stat st {};
    if (::fstat(root_fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != root_id->dev ||
        static_cast<std::uint64_t>(st.st_ino) != root_id->ino) {
      return base::fail("drive root " + mount_path + " is not the folder the drive was attached at");
    }
  }
  place.root = real_path_of(root_fd);
  if (place.root.empty()) return base::fail("resolve drive root " + mount_path + ": " + std::strerror(ENOENT));

  std::string known = cleaned == "." ? "" : cleaned;
  std::string name;
  if (how == Resolve::kEntry && !known.empty()) {
    name = last_of(known);
    known = known.find('/') == std::string::npos ? "" : parent_of(known);
  }
  // Every element is reached through descriptors; what does not exist is nothing to act on.
  const int fd = reach(root_fd, place.root, known);
  if (fd < 0) {
    const int err = errno;
    if (err == ENAMETOOLONG) return base::fail(too_long(place.root, cleaned));
    if (out_of_descriptors(err)) return base::fail(no_descriptor(place.root, cleaned, err));
    // A link that leads out of the drive or nowhere, or a part that cannot be looked at, says
    // nothing about where the path would end up.
    if ((err != ENOENT && err != ENOTDIR) || known.empty()) return base::fail(denied);
    // The rule is looked up for the path as asked for beneath the deepest folder that exists.
    std::string tail = name;
    while (true) {
      const int link = open_beneath(root_fd, known, O_PATH | O_NOFOLLOW);
      if (link >= 0) {
        ::close(link);
        return base::fail(denied);
      }
      if (out_of_descriptors(errno)) return base::fail(no_descriptor(place.root, cleaned, errno));
      const std::string element = last_of(known);
      tail = tail.empty() ? element : element + "/" + tail;
      known = known.find('/') == std::string::npos ? "" : parent_of(known);
      const int above = reach(root_fd, place.root, known);
      if (above >= 0) {
        const Descriptor folder(above);
        const std::string real = real_path_of(above);
        if (real.empty() || !inside(real, place.root)) return base::fail(denied);
        place.real = join_local(real, tail);
        break;
      }
      if (out_of_descriptors(errno)) return base::fail(no_descriptor(place.root, cleaned, errno));
      if ((errno != ENOENT && errno != ENOTDIR) || known.empty()) return base::fail(denied);
    }
    place.missing = true;
    place.rel = relative_to(place.real, place.root);
    return {};
  }
  auto reached = std::make_shared<const Descriptor>(fd);
  const std::string real = real_path_of(fd);
  if (real.empty() || !inside(real, place.root)) return base::fail(denied);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(denied);

  if (how == Resolve::kEntry && !name.empty()) {
    // One name in the folder reached; a path through a file has no such name.
    place.real = join_local(real, name);
    place.rel = relative_to(place.real, place.root);
    if (!S_ISDIR(st.st_mode)) {
      place.missing = true;
      return {};
    }
    place.pinned = std::move(reached);
    place.name = name;
    place.local = place.pinned->path() + "/" + name;
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder: the place is the folder itself.
    place.pinned = std::move(reached);
    place.local = place.pinned->path();
    place.real = real;
  } else {
    // Anything else is acted on as a name in the folder that really holds it; that folder is
    // opened again by its real path, links refused, and must hold the very entry reached.
    const std::string folder = local_dir(real);
    const std::string entry = last_of(real);
    const std::string folder_rel = inside(folder, place.root) ? relative_to(folder, place.root) : "";
    const int dir_fd = open_beneath(root_fd, folder_rel == "." ? "" : folder_rel, O_PATH | O_DIRECTORY,
                                    RESOLVE_NO_SYMLINKS);
    if (dir_fd < 0 && out_of_descriptors(errno)) return base::fail(no_descriptor(place.root, cleaned, errno));
    if (dir_fd < 0) return base::fail(denied);
    place.pinned = std::make_shared<const Descriptor>(dir_fd);
    struct stat there {};
    if (::fstatat(dir_fd, entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != st.st_dev ||
        there.st_ino != st.st_ino) {
      return base::fail(denied);
    }
    place.name = entry;
    place.local = place.pinned->path() + "/" + entry;
    place.real = real;
  }
  place.rel = relative_to(place.real, place.root);
  return {};
}

std::string last_of(const std::string& cleaned) {
  const auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}
std::string parent_of(const std::string& cleaned) {
  const auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? "." : cleaned.substr(0, slash);
}
std::string local_dir(const std::string& local) {
  const auto slash = local.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : local.substr(0, slash);
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string relative_to(const std::string& path, const std::string& root) {
  if (path.size() <= root.size()) return ".";
  return base::clean_relative_path(path.substr(root.size()));
}

std::string join_local(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace storage::files
