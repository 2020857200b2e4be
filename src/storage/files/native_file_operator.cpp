#include "storage/files/native_file_operator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/path.h"
#include "base/unique_fd.h"
#include "storage/files/errors.h"
#include "storage/files/folder_cursor.h"
#include "storage/files/native_tree.h"
#include "storage/files/paths.h"
#include "storage/files/sys_error.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/errors.h"

namespace storage::files {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

template <typename... S>
bool any_nul(const S&... s) {
  return (has_nul(s) || ...);
}

using Fd = base::UniqueFd;

// A file opened for reading, with its status.
struct OpenedFile {
  Fd fd;
  struct stat st {};
};

// "path-dne" when nothing is at `path`.
base::Result<OpenedFile> open_for_reading(const std::string& path, int extra_flags) {
  auto folder = open_folder_of(path);
  if (!folder) {
    if (sys_errno(folder.error()) == ENOENT) return base::fail(err_dne());
    return base::fail(folder.error());
  }
  const Fd dir(folder->first);
  const int fd = ::openat(dir.get(), folder->second.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return base::fail(err_dne());
    return base::fail(sys_error("open", path, err));
  }
  OpenedFile f{Fd(fd), {}};
  if (::fstat(fd, &f.st) != 0) return base::fail(sys_error("stat", path, errno));
  return f;
}

base::Result<> only_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return base::fail(err_directory());
  return base::fail(err_not_regular_file());
}

constexpr std::string_view kPinnedPrefix = "/proc/self/fd/";

bool is_pinned(const std::string& path) { return path.starts_with(kPinnedPrefix); }

// The folder that holds the last name of `path` and that name ("." for a pinned folder itself).
// A pinned place's folder is its pinned descriptor (see open_folder_of): the operations below
// act on that descriptor and the one name with *at calls, never on a path looked up again.
struct At {
  Fd dir;
  std::string name;
};

base::Result<At> at_of(const std::string& path) {
  auto folder = open_folder_of(path);
  if (!folder) return base::fail(folder.error());
  return At{Fd(folder->first), std::move(folder->second)};
}

// The folder `path` names, opened for reading: a pinned folder itself, or the one name in its
// folder, which on a pinned place is never a link. -1 with errno set when it cannot be opened.
int open_dir(const std::string& path) {
  auto at = at_of(path);
  if (!at) {
    errno = sys_errno(at.error()) != 0 ? sys_errno(at.error()) : ENOENT;
    return -1;
  }
  const int nofollow = is_pinned(path) && at->name != "." ? O_NOFOLLOW : 0;
  return ::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
}

// The regular file at `path` (never through a link there), looked at through a descriptor that
// opens nothing, so a named pipe, socket or device is refused at once and without the side
// effects an open of it may have.
base::Result<OpenedFile> look_at_regular(const std::string& path) {
  auto at = at_of(path);
  if (!at) {
    if (sys_errno(at.error()) == ENOENT) return base::fail(err_dne());
    return base::fail(at.error());
  }
  const int probe = ::openat(at->dir.get(), at->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) {
    const int err = errno;
    if (err == ENOENT) return base::fail(err_dne());
    return base::fail(sys_error("open", path, err));
  }
  OpenedFile f{Fd(probe), {}};
  if (::fstat(probe, &f.st) != 0) return base::fail(sys_error("stat", path, errno));
  // What an open without O_PATH would have answered for a link.
  if (S_ISLNK(f.st.st_mode)) return base::fail(sys_error("open", path, ELOOP));
  if (auto regular = only_regular(f.st); !regular) return base::fail(regular.error());
  return f;
}

// The file look_at_regular approved, opened with `flags`: the very file looked at.
base::Result<OpenedFile> open_regular(const std::string& path, int flags) {
  auto looked = look_at_regular(path);
  if (!looked) return base::fail(looked.error());
  const std::string self = "/proc/self/fd/" + std::to_string(looked->fd.get());
  const int fd = ::open(self.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(sys_error("open", path, errno));
  return OpenedFile{Fd(fd), looked->st};
}

// The entry of a pinned place itself (a link there is not followed), as an O_PATH descriptor.
base::Result<Fd> open_pinned_entry(const std::string& path) {
  auto folder = open_folder_of(path);
  if (!folder) return base::fail(folder.error());
  const Fd dir(folder->first);
  const int fd = ::openat(dir.get(), folder->second.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(sys_error("open", path, errno));
  return Fd(fd);
}

const char* const kBindfsFailure =
    "failed to change file ownership and permissions on read only drive: ensure bindfs is installed";

// The mount points of a "/proc/mounts" table, whose fields escape blanks and backslashes as
// three octal digits.
std::vector<std::string> mount_points(const std::string& table) {
  std::vector<std::string> out;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type)) continue;
    if (!type.starts_with("fuse")) continue;
    std::string unescaped;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '\\' && i + 3 < target.size()) {
        const std::string digits = target.substr(i + 1, 3);
        if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
          unescaped += static_cast<char>(std::stoi(digits, nullptr, 8));
          i += 3;
          continue;
        }
      }
      unescaped += target[i];
    }
    out.push_back(std::move(unescaped));
  }
  return out;
}

}  // namespace

int rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL) {
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
    err = errno;
  }
  return err;
}

int rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

base::Result<> validate_file_name(const std::string& name) {
  if (name.empty()) return base::fail(err_empty_file_name());
  const bool bad = has_nul(name) || name.find_first_of("/\\<") != std::string::npos ||
                   name.find("..") != std::string::npos || name.find("{}") != std::string::npos;
  if (bad) return base::fail(err_invalid_file_name());
  return {};
}

NativeFileOperator::NativeFileOperator(std::shared_ptr<vmcontrol::IRunCommand> command_runner,
                                       std::shared_ptr<ACLsPermissionsDriver> acls_permissions_driver,
                                       NativeFileOperatorOptions options)
    : command_runner_(std::move(command_runner)),
      acls_permissions_driver_(std::move(acls_permissions_driver)),
      options_(std::move(options)) {}

std::string NativeFileOperator::add_executable_extension(const std::string& path) { return path; }

bool NativeFileOperator::mounted_here(const std::string& path) const {
  const auto points = mount_points(options_.mount_table);
  return std::find(points.begin(), points.end(), path) != points.end();
}

base::Result<> NativeFileOperator::apply_permission(const std::string& path, bool readonly, const ACL& acl,
                                                    bool recursive) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  if (!readonly && is_pinned(path)) {
    // The rule goes to the entry reached from the pinned folder, never to whatever its plain
    // path names by the time the rule is applied.
    auto entry = open_pinned_entry(path);
    if (!entry) return base::fail(entry.error());
    return acls_permissions_driver_->set_acl_at(entry->get(), plain_path(path), acl, recursive);
  }
  if (!readonly) return acls_permissions_driver_->set_acl(path, acl, recursive);

  auto info = stat_path(path, true);
  if (!info) return base::fail(info.error());
  if (!S_ISDIR(info->mode)) return {};
  // bindfs reads a leading "-" as an option.
  if (!path.starts_with('/')) return base::fail("a read-only drive's path must be absolute: " + path);

  const Entry group = acl.get_primary_group_entry();
  const unsigned mode = 0700u | ((group.perms & 7u) << 3) | (acl.other_perms & 7u);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode);
  const std::vector<std::string> argv = {options_.bindfs_program, "-u", acl.owner.object_name, "-g",
                                         group.object_name,       "-p", octal,                  path,
                                         path};

  std::lock_guard lock(mirrors_mu_);
  const bool mounted = mounted_here(path);
  if (mounted) {
    auto it = mirrors_.find(path);
    if (it != mirrors_.end() && it->second == argv) return {};
    // Another mirror would stack over this one; its view is replaced instead.
    auto out = command_runner_->run_args({options_.fusermount_program, "-u", path});
    if (out.error) return base::fail(kBindfsFailure);
  }
  mirrors_.erase(path);
  auto out = command_runner_->run_args(argv);
  if (out.error) return base::fail(kBindfsFailure);
  mirrors_[path] = argv;
  return {};
}

base::Result<> NativeFileOperator::apply_system_permissions(const std::string& mount_path) {
  if (has_nul(mount_path)) return base::fail(err_invalid_file_name());
  const std::string dir = base::join_relative_path(mount_path, ".varnic");
  if (::chown(dir.c_str(), ::geteuid(), ::getegid()) != 0) return base::fail(sys_error("chown", dir, errno));
  return {};
}

base::Result<> NativeFileOperator::create(const std::string& path, const std::string& name, const FileMode& mode) {
  if (auto ok = validate_file_name(name); !ok) return ok;
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  const std::string file = base::join_relative_path(path, name);
  const Fd dir(open_dir(path));
  if (dir.get() < 0) return base::fail(sys_error("open", file, errno));
  // No-follow: the service checked this place, and a link put there since is not followed.
  // Read and write for owner and group: nothing here runs these files.
  const int fd =
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  if (err != EEXIST || mode == "overwrite") return base::fail(sys_error("open", file, err));
  // An existing entry stays as it is, and only a regular file counts as the file asked for.
  const Fd probe(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (probe.get() < 0 || ::fstat(probe.get(), &st) != 0) return base::fail(sys_error("open", file, errno));
  if (S_ISLNK(st.st_mode)) return base::fail(sys_error("open", file, ELOOP));
  return only_regular(st);
}

base::Result<File> NativeFileOperator::create_directory(const std::string& path, const std::string& name) {
  if (auto ok = validate_file_name(name); !ok) return base::fail(ok.error());
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  const std::string made = base::join_relative_path(path, name);
  const Fd dir(open_dir(path));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return base::fail(err_dne());
    if (err == ENOTDIR || err == ELOOP) return base::fail(err_not_directory());
    const base::Error cause = sys_error("stat", path, err);
    return base::fail(vmcontrol::wrapf("failed to stat parent directory: " + cause.text(), cause));
  }
  if (::mkdirat(dir.get(), name.c_str(), 0770) != 0) {
    const base::Error cause = sys_error("mkdir", made, errno);
    return base::fail(vmcontrol::wrapf("failed to create directory: " + cause.text(), cause));
  }
  return directory_entry_at(dir.get(), name, made);
}

base::Result<> NativeFileOperator::create_symlink(const std::string& path, const std::string& sym_path) {
  if (any_nul(path, sym_path)) return base::fail(err_invalid_file_name());
  auto at = at_of(sym_path);
  if (!at) return base::fail(sys_error("symlink", sym_path, sys_errno(at.error())));
  // The target is stored as given, whatever it names.
  if (::symlinkat(path.c_str(), at->dir.get(), at->name.c_str()) != 0) {
    return base::fail(sys_error("symlink", sym_path, errno));
  }
  return {};
}

base::Result<> NativeFileOperator::remove(const std::string& path, bool recurse) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  auto at = at_of(path);
  if (!at) return base::fail(sys_errno(at.error()) == ENOENT ? err_dne() : at.error());
  const int dir = at->dir.get();
  const char* name = at->name.c_str();
  struct stat followed {};
  if (::fstatat(dir, name, &followed, 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return base::fail(err_dne());
    return base::fail(sys_error("stat", path, err));
  }
  struct stat own {};
  const bool is_link = ::fstatat(dir, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  if (S_ISDIR(followed.st_mode) && !recurse) return base::fail(err_directory());
  if (S_ISDIR(followed.st_mode) && !is_link) {
    if (const int err = remove_tree(dir, at->name); err != 0) return base::fail(sys_error("remove", path, err));
    return {};
  }
  if (::unlinkat(dir, name, 0) != 0) return base::fail(sys_error("remove", path, errno));
  return {};
}

base::Result<File> NativeFileOperator::get_file(const std::string& path) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  auto failed = [&path](const base::Error& cause) {
    return base::fail(vmcontrol::wrapf("fileoperator: failed to stat path: " + plain_path(path) + ": " + cause.text(),
                                       cause));
  };
  auto at = at_of(path);
  if (!at) return failed(at.error());
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(sys_error("lstat", path, errno));
  }
  const FileInfo info = info_from_stat(path, st);
  File f;
  f.id = path;
  f.name = info.name;
  f.type = entry_type_from_info(info);
  f.size = info.size;
  f.perm = info.mode & 0777;
  f.mod_time = info.mod_time;
  if (f.type == "symlink") f.link_target = read_link_target_at(at->dir.get(), at->name);
  f.hidden = is_file_hidden(info, path).value_or(false);
  f.mime_type = S_ISDIR(info.mode) ? "inode/directory" : mime_type_by_extension(path);
  return f;
}

base::Result<std::string> NativeFileOperator::hide_file(const std::string& path) { return files::hide_file(path); }

base::Result<std::vector<File>> NativeFileOperator::list_directory(const std::string& path, bool show_hidden,
                                                                   const ReplyRoom& room) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  // Non-blocking, so that opening a named pipe by mistake does not wait for a writer; a pinned
  // place's one name is never a link followed.
  auto opened = open_for_reading(path, O_NONBLOCK | (is_pinned(path) ? O_NOFOLLOW : 0));
  if (!opened) return base::fail(opened.error());
  if (!S_ISDIR(opened->st.st_mode)) return base::fail(err_not_directory());
  const int fd = opened->fd.get();

  const int dir_fd = ::dup(fd);
  if (dir_fd < 0) return base::fail(sys_error("readdirent", path, errno));
  struct Name {
    std::string name;
  };
  std::vector<Name> names;
  // A listing is a reply that grows as it is read: room for it is asked of `room` as the names
  // come, a batch at a time, before the entries are made. An entry
  // costs about its name read here, its record here and in the file service's list, and its
  // encoded bytes in the reply.
  constexpr std::size_t kNamesPerRoom = 256;
  auto entry_room = [&](const std::string& name) {
    return sizeof(Name) + 3 * sizeof(File) + 256 + 3 * (path.size() + 2 * name.size());
  };
  std::size_t unreserved = 0, batch = 0;
  auto reserve = [&]() -> base::Result<void> {
    const std::size_t bytes = std::exchange(unreserved, 0);
    batch = 0;
    if (!room || bytes == 0) return {};
    return room(bytes);
  };
  base::Result<void> kept;
  const int read_err = for_each_name(dir_fd, [&](std::string name) {
    unreserved += entry_room(name);
    names.push_back({std::move(name)});
    if (++batch == kNamesPerRoom) kept = reserve();
    return kept.has_value();
  });
  if (!kept) return base::fail(kept.error());
  if (read_err != 0) return base::fail(sys_error("readdirent", path, read_err));
  if (auto more = reserve(); !more) return base::fail(more.error());

  // Every entry is looked up from the folder already open, not by its path again.
  std::vector<File> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    const std::string entry = base::join_relative_path(path, n.name);
    auto made = directory_entry_at(fd, n.name, entry);
    if (!made) {
      File f;
      f.id = entry;
      f.name = n.name;
      f.type = "unknown";
      f.error = made.error().text();
      out.push_back(std::move(f));
      continue;
    }
    if (show_hidden || !made->hidden) out.push_back(std::move(*made));
  }
  return out;
}

base::Result<> NativeFileOperator::move(const std::string& source_path, const std::string& new_dir) {
  if (any_nul(source_path, new_dir)) return base::fail(err_invalid_file_name());
  const base::Error failed("failed to move file to different device");
  if (is_pinned(source_path) || is_pinned(new_dir)) {
    // The file service hands over places it pinned: the entry is renamed from its very folder
    // into the very destination folder; only a move to another device copies.
    auto source = at_of(source_path);
    if (!source) return base::fail(failed);
    if (source->name == "." || source->name == "/") return base::fail(failed);
    const Fd into(open_dir(new_dir));
    // Without this, the source would take a missing folder's name.
    if (into.get() < 0) return base::fail(err_not_directory());
    struct stat st {};
    if (::fstatat(into.get(), source->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return base::fail(err_file_exists());
    }
    const int err = rename_noreplace_at(source->dir.get(), source->name, into.get(), source->name);
    if (err == 0) return {};
    if (err == EEXIST) return base::fail(err_file_exists());
    if (err != EXDEV) return base::fail(failed);
    return move_across(source->dir.get(), source->name, into.get());
  }
  const std::string destination = base::join_relative_path(new_dir, last_element(source_path));
  if (stat_path(destination, true)) return base::fail(err_file_exists());
  // Without this, mv would rename the source to a missing directory's name.
  auto dir = stat_path(new_dir, true);
  if (!dir || !S_ISDIR(dir->mode)) return base::fail(err_not_directory());
  std::string target = plain_path(new_dir);
  if (!target.ends_with('/')) target += '/';
  auto out = command_runner_->run_args({options_.mv_program, "--", plain_path(source_path), target});
  if (out.error) return base::fail(failed);
  return {};
}

base::Result<base::Bytes> NativeFileOperator::read(const std::string& path, std::uint64_t offset,
                                                   std::uint64_t length, const ReplyRoom& room) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  // No-follow, as for create and write: the path is the checked real path of the file.
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return base::fail(opened.error());
  const int fd = opened->fd.get();
  const struct stat& st = opened->st;
  std::uint64_t want = std::min(length, kMaxReadLength);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size) return base::fail(vmcontrol::eof_error());
  want = std::min(want, size - offset);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return base::fail(vmcontrol::eof_error());
  // The bytes read and their encoded reply wait for room on the request's connection before
  // they are made.
  if (room) {
    if (auto kept = room(2 * want); !kept) return base::fail(kept.error());
  }
  base::Bytes buf(want);
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sys_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got == 0 && want > 0) return base::fail(vmcontrol::eof_error());
  buf.resize(got);
  return buf;
}

base::Result<> NativeFileOperator::rename(const std::string& path, const std::string& name) {
  if (auto ok = validate_file_name(name); !ok) return ok;
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  auto at = at_of(path);
  if (!at) return base::fail(sys_errno(at.error()) == ENOENT ? err_dne() : at.error());
  if (at->name == name) return {};
  const int err = rename_noreplace_at(at->dir.get(), at->name, at->dir.get(), name);
  if (err == 0) return {};
  if (err == EEXIST) return base::fail(err_file_exists());
  if (err == ENOENT) return base::fail(err_dne());
  return base::fail(sys_error("rename", path, err));
}

base::Result<std::string> NativeFileOperator::unhide_file(const std::string& path) {
  if (path.empty()) return base::fail("empty path given");
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  const std::string name = last_element(path);
  if (name.find_first_not_of('.') == std::string::npos) {
    return base::fail("file name consists entirely of '.', cannot unhide");
  }
  if (!name.starts_with('.')) return path;
  const std::string shown = base::join_relative_path(dir_part(path), name.substr(name.find_first_not_of('.')));
  const std::string context = "failed to rename '" + path + "' to '" + shown + "'";
  const int err = rename_noreplace(path, shown);
  if (err == 0) return shown;
  if (err == EEXIST) return base::fail(base::Error::wrap(err_file_exists(), context));
  return base::fail(context);
}

base::Result<> NativeFileOperator::write(const std::string& path, const FileMode& mode, const base::Bytes& data) {
  if (has_nul(path)) return base::fail(err_invalid_file_name());
  int flags = O_WRONLY;
  if (mode == "append") flags |= O_APPEND;
  if (mode == "truncate") flags |= O_TRUNC;
  auto opened = open_regular(path, flags);
  // What opening a folder for writing answers.
  if (!opened && base::has_code(opened.error(), kErrDirectory)) return base::fail(sys_error("open", path, EISDIR));
  if (!opened) return base::fail(opened.error());
  const int fd = opened->fd.get();
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sys_error("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::shared_ptr<FileOperator> new_native_file_operator(std::shared_ptr<vmcontrol::IRunCommand> command_runner,
                                                       std::shared_ptr<ACLsPermissionsDriver> acls_permissions_driver,
                                                       NativeFileOperatorOptions options) {
  return std::make_shared<NativeFileOperator>(std::move(command_runner), std::move(acls_permissions_driver),
                                              std::move(options));
}

base::Result<std::shared_ptr<FileOperator>> get_native_file_operator(const vmcontrol::wire::Any&) {
  return new_native_file_operator(vmcontrol::new_command_runner(), new_acls_permissions_driver());
}

}  // namespace storage::files
