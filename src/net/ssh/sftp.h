// An SFTP session to a server, for many threads at once. Its requests wait for their replies,
// so it runs on an SSH connection of its own: a slow reply holds up other SFTP requests only,
// never the channels of the Session that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "net/ssh/session.h"

namespace ssh {

class LibsshSession;

enum class EntryType { file, directory, symlink, other };

struct Entry {
  std::string name;
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970
  std::uint32_t permissions = 0;
};

class Sftp {
 public:
  static base::Result<std::shared_ptr<Sftp>> open(const SessionOptions& options);
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // About `path` itself, a symbolic link not followed; the name is the path's last element.
  base::Result<Entry> lstat(const std::string& path);
  // The folder's entries without "." and "..".
  base::Result<std::vector<Entry>> read_dir(const std::string& path);
  // The file's content, read ahead with several requests in flight.
  base::Result<std::unique_ptr<base::ByteSource>> open_read(const std::string& path);
  // A new or emptied file (0644 before the server's umask) to write.
  base::Result<std::unique_ptr<base::ByteSink>> create(const std::string& path);
  base::Result<void> rename(const std::string& from, const std::string& to);
  base::Result<void> remove(const std::string& path);
  // Whether its SSH connection still stands: false once the server or the network has dropped
  // it, after which every request fails.
  bool connected() const;

  struct Handle;

 private:
  Sftp() = default;
  std::shared_ptr<Handle> handle_;
};

}  // namespace ssh
