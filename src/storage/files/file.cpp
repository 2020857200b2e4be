/*
 * Turns paths and stat results into file records and errors. Paths may be plain or start at a
 * pinned descriptor ("/proc/self/fd/<n>"): look-ups use them as given, while error texts show the
 * real path behind them. A record starts from a stat result, becomes a FileInfo named by the path,
 * and gains its type, hidden flag, MIME type and link target from that. Failures carry their errno
 * as an attachment, so callers can test the cause without reading the text.
 */
#include "storage/files/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "base/mime.h"
#include "storage/files/sys_error.h"

namespace storage::files {

// Trailing slashes are dropped first: "/a/b/" gives "b", "/" stays "/", and an empty path gives an
// empty name.
std::string last_element(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a folder path.
std::string dir_part(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string plain_path(std::string_view path) {
  constexpr std::string_view kPinned = "/proc/self/fd/";
  if (!path.starts_with(kPinned)) return std::string(path);
  const auto end = path.find('/', kPinned.size());
  const std::string link(path.substr(0, end));
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  // A descriptor of a pipe or socket reads as text like "pipe:[123]", which is no path, so the
  // input is given back as it came.
  if (n <= 0 || buf[0] != '/') return std::string(path);
  std::string folder(buf, static_cast<std::size_t>(n));
  if (end == std::string_view::npos) return folder;
  // A pinned root is dropped here, so that "/" and "/x" join to "/x" and not "//x".
  return (folder == "/" ? "" : folder) + std::string(path.substr(end));
}

// Gives an O_PATH descriptor of the folder holding the entry, which the caller must close, and the
// entry's name in it. "/proc/self/fd/7/a/b" opens "a" beneath descriptor 7 and gives "b";
// "/proc/self/fd/7" alone gives "." in that folder itself.
base::Result<std::pair<int, std::string>> open_folder_of(const std::string& path) {
  constexpr std::string_view kPinned = "/proc/self/fd/";
  if (!path.starts_with(kPinned)) {
    const std::string folder = dir_part(path);
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(sys_error("open", folder, errno));
    return std::pair<int, std::string>{fd, last_element(path)};
  }
  const std::string tail = path.substr(kPinned.size());
  const auto slash = tail.find('/');
  const std::string number = tail.substr(0, slash);
  // Nine digits at most keep the value within int, so std::stoi below cannot throw.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
    return base::fail(sys_error("open", path, EINVAL));
  }
  const int pinned = std::stoi(number);
  std::string rest = slash == std::string::npos ? "" : tail.substr(slash + 1);
  while (rest.ends_with('/')) rest.pop_back();
  std::string folder = ".";
  std::string name = rest.empty() ? "." : rest;
  if (const auto last = rest.rfind('/'); last != std::string::npos) {
    folder = rest.substr(0, last);
    name = rest.substr(last + 1);
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // Neither a link nor ".." can lead the look-up out of the pinned folder. The "/proc/self/fd"
  // entry is itself a link, which is why the walk starts from the parsed number.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, pinned, folder.c_str(), &how, sizeof how);
  if (fd < 0) return base::fail(sys_error("open", path, errno));
  return std::pair<int, std::string>{static_cast<int>(fd), name};
}

// `err` is taken by value, so the readlink inside plain_path may change errno without altering the
// reason told.
base::Error sys_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += plain_path(path);
  text += ": ";
  text += std::strerror(err);
  return base::Error(std::move(text)).with_attachment(std::make_shared<const SysErrno>(SysErrno{err}));
}

int sys_errno(const base::Error& err) {
  auto e = err.attachment<SysErrno>();
  // Zero means that the error came from no system call recorded by sys_error.
  return e ? e->value : 0;
}

bool is_not_exist(const base::Error& err) { return sys_errno(err) == ENOENT; }

FileInfo info_from_stat(std::string_view path, const struct stat& st) {
  FileInfo info;
  info.name = last_element(path);
  info.mode = st.st_mode;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mod_time = base::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

base::Result<FileInfo> stat_path(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::fail(sys_error(follow ? "stat" : "lstat", path, errno));
  return info_from_stat(path, st);
}

DirectoryEntryType entry_type_from_info(const FileInfo& info) {
  if (S_ISREG(info.mode)) return "file";
  if (S_ISDIR(info.mode)) return "directory";
  if (S_ISLNK(info.mode)) return "symlink";
  if (S_ISFIFO(info.mode)) return "namedpipe";
  if (S_ISSOCK(info.mode)) return "socket";
  // Character and block devices end up here.
  return "unknown";
}

base::Result<bool> is_file_hidden(const FileInfo& info, const std::string& /*path*/) {
  return info.name.starts_with('.');
}

// AT_FDCWD: `name` is a path.
std::string read_link_target_at(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return "";
    // readlinkat cuts a long target without saying so, so only a result shorter than the buffer is
    // known to be whole. A target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

File entry_from_info(const std::string& path, const FileInfo& info, std::string link_target) {
  File f;
  f.id = path;
  f.name = info.name;
  f.size = info.size;
  f.mod_time = info.mod_time;
  f.perm = info.mode & 0777;
  f.type = entry_type_from_info(info);
  f.link_target = std::move(link_target);
  f.hidden = is_file_hidden(info, path).value_or(false);
  // The folder test comes first, so a folder named "a.txt" does not get a text type.
  f.mime_type = S_ISDIR(info.mode) ? "inode/directory" : mime_type_by_extension(path);
  return f;
}

}  // namespace

std::string read_link_target(const std::string& path) { return read_link_target_at(AT_FDCWD, path); }

File new_directory_entry(const std::string& path, const FileInfo& info) {
  struct stat own {};
  // The type comes from `info` and the link test from this second look, so a followed link to a
  // file is recorded as "file" with a target. If the look fails, the target stays empty.
  const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  return entry_from_info(path, info, link ? read_link_target(path) : "");
}

base::Result<File> directory_entry_at(int dir, const std::string& name, const std::string& path) {
  // A link is told as the link it is: what it points at may be a place the lister may not see.
  struct stat own {};
  if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(sys_error("lstat", path, errno));
  const bool link = S_ISLNK(own.st_mode);
  return entry_from_info(path, info_from_stat(path, own), link ? read_link_target_at(dir, name) : "");
}

std::string mime_type_by_extension(std::string_view path) {
  const std::string name = last_element(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // The dot is kept: "a.tar.gz" asks for ".gz", and ".profile" asks for ".profile" as a whole.
  return base::system_mime_type(std::string_view(name).substr(dot));
}

}  // namespace storage::files
