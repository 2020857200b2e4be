// The walk of a drive path beneath the drive's root on this machine's own file system, by
// descriptors (openat2): the kernel resolves each element beneath the folder before it, links
// are followed only while they stay inside the drive, and the place reached is pinned by a
// descriptor, so nothing swapped in on the way after the walk can redirect what is done there.
// Also the lexical helpers of local paths that the walk and the file service share.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace storage::files {

// An open descriptor, closed when the last holder lets go.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The path that names what the descriptor holds, for look-ups that start there.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  const int fd_;
};

// How a walk takes the path's last element.
enum class Resolve {
  kWhole,  // the whole path, links followed
  kEntry,  // the path's folder only, links followed: the entry itself may be missing or a link,
           // and is acted on as one name in that folder
};

// What a walk reached: the place as the operator is to reach it, pinned by a descriptor.
struct Reached {
  // The place through the folder descriptor the walk pinned ("/proc/self/fd/<n>" or
  // "/proc/self/fd/<n>/<name>"): every look-up made from it starts in that very folder.
  std::string local;
  // The same place as a plain local path, for what leaves this process (a link's stored
  // target, programs, records).
  std::string real;
  // `real` relative to the drive's root, cleaned ("." for the root): what access rules are
  // looked up for.
  std::string rel;
  // The entry's name in the pinned folder, for places that are one name in it (Resolve::kEntry).
  std::string name;
  // An element of the path before the last does not exist: nothing is there to act on, and
  // `real` and `rel` are the path as asked for beneath the deepest folder that exists.
  bool missing = false;
  // The drive's root as its local paths begin: the resolved mount path.
  std::string root;
  std::shared_ptr<const Descriptor> pinned;  // the folder `local` starts in
};

// Walks the cleaned drive-relative path `cleaned` beneath the drive mounted at `mount_path`
// and fills `place`. A folder is reached as itself; anything else as a name in the folder that
// really holds it, opened again by its real path with links refused and checked to hold the
// very entry reached. With Resolve::kEntry only the path's folder is walked and the last name
// is taken as it stands there. A link that leads out of the drive or nowhere, a part that
// cannot be looked at, or a place that resolves outside the root fails with `denied`; a path
// longer than the file system takes fails with its "open <path>: File name too long", and a
// walk that finds no descriptor left with "open <path>: Too many open files" (or the system's
// ENFILE text), never with `denied`. The mount folder itself is opened without following a
// link there.
// With `root` given (the device and inode the drive's root was recorded with), a mount folder
// that is another folder now fails "drive root <mount path> is not the folder the drive was
// attached at".
struct RootId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};
base::Result<> walk_beneath(const std::string& mount_path, const std::string& cleaned, Resolve how,
                            const base::Error& denied, Reached& place, const RootId* root = nullptr);

// The real path of what `fd` holds; empty when it cannot be had or the entry is gone.
std::string real_path_of(int fd);

// The real path of a local path, links followed, with errno set when it is empty. A place a
// walk holds ("/proc/self/fd/<n>", or one name in that folder) is resolved from the descriptor
// itself: one look-up whatever the folder's depth, and never by its path again.
std::string real_path_of_entry(const std::string& path);

// The last element of a cleaned relative path, and the path before it ("." at the top).
std::string last_of(const std::string& cleaned);
std::string parent_of(const std::string& cleaned);
// The folder of an absolute local path ("/" for the entries of the root).
std::string local_dir(const std::string& local);
// True when `path` is `root` or lies beneath it.
bool inside(const std::string& path, const std::string& root);
// What a path of the drive's is relative to its resolved root, cleaned ("." for the root).
std::string relative_to(const std::string& path, const std::string& root);
// A name in a local folder.
std::string join_local(const std::string& folder, const std::string& name);

}  // namespace storage::files
