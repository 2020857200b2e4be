// A read-only file system over a ZIP archive held in memory. An application bundle carries its
// web files as a ZIP archive; the application server serves them from here without unpacking
// the archive: the first opening of a file inflates its entry whole, and every later reader of
// it copies from that one inflated copy without taking the archive's lock. The inflated copies
// of one archive are bounded (kInflatedLimit); files beyond the bound, and entries that do not
// inflate cleanly, are decompressed by each reader as it reads, under the archive's lock.
//
// Paths are "/"-separated and absolute ("/index.html"). Directories exist either as entries of
// their own ("d/") or because entries lie under them ("d/x.js"). Opening a directory and every
// seek except a rewind to the start fail on purpose, so a file server over this cannot list a
// bundle's folders nor serve byte ranges.
//
// ZipArchive, ZipFS and the HTTP file system are safe for concurrent use; one ZipSeek belongs
// to one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http/file_system.h"

struct zip;       // libzip's archive handle
struct zip_file;  // libzip's decompressing reader

namespace launcher {

// An opened ZIP archive over bytes in memory. The bytes are not copied: `owner` keeps them alive
// for as long as the archive or anything opened from it lives.
class ZipArchive {
 public:
  // One entry of the archive's central directory.
  struct Entry {
    std::string name;          // the archive's own name bytes, "d/x.js", "d/"
    std::uint64_t index = 0;   // position in the central directory
    std::uint32_t size = 0;    // the 32-bit uncompressed-size field
    std::chrono::system_clock::time_point modified;  // MS-DOS date and time read as UTC
  };

  // Fails with the archive reader's error when `bytes` is not a readable ZIP archive.
  static base::Result<std::shared_ptr<ZipArchive>> open(std::shared_ptr<const void> owner,
                                                        std::string_view bytes);
  static base::Result<std::shared_ptr<ZipArchive>> open(std::shared_ptr<const std::string> bytes);

  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The entries in central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }

  // The most bytes of inflated entries one archive keeps.
  static constexpr std::size_t kInflatedLimit = std::size_t{128} << 20;
  // How many entries have been inflated whole so far.
  std::size_t inflations() const;

 private:
  friend class ZipSeek;
  friend class ZipFS;
  ZipArchive() = default;

  // The entry's inflated bytes, made on the first call; null when the entry is kept out of the
  // copies (over the bound, or it failed to inflate: its readers then meet the error themselves).
  std::shared_ptr<const std::string> inflated(std::uint64_t index);

  // One entry's inflated copy. `mu` is held while the copy is made, so a second reader waits
  // for the first instead of inflating again.
  struct Slot {
    std::mutex mu;
    bool tried = false;                       // guarded by mu
    std::shared_ptr<const std::string> data;  // guarded by mu
  };
  std::vector<std::unique_ptr<Slot>> slots_;  // one per entry, fixed after open()
  mutable std::mutex budget_mu_;              // guards inflated_bytes_ and inflations_
  std::size_t inflated_bytes_ = 0;
  std::size_t inflations_ = 0;

  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  std::vector<Entry> entries_;  // fixed after open()

  // libzip's handles are not safe for concurrent use: mu_ guards za_ and every reader opened
  // from it.
  std::mutex mu_;
  struct zip* za_ = nullptr;
};

// The description of one file or directory. Without an entry it is a directory.
struct ZipFI {
  // The directory type bit of mode().
  static constexpr std::uint32_t kModeDir = 1u << 31;

  std::string name;
  std::optional<ZipArchive::Entry> file;

  bool is_dir() const { return !file.has_value(); }
  std::int64_t size() const { return file ? file->size : 0; }
  // The zero time point for a directory.
  std::chrono::system_clock::time_point mod_time() const {
    return file ? file->modified : std::chrono::system_clock::time_point{};
  }
  // 0444 for a file, kModeDir | 0555 for a directory.
  std::uint32_t mode() const { return file ? 0444u : (kModeDir | 0555u); }

  http::FileInfo to_file_info() const;
};

// One opened file: the entry and either its inflated copy or the decompressing reader currently
// open on it.
class ZipSeek {
 public:
  ~ZipSeek();
  ZipSeek(const ZipSeek&) = delete;
  ZipSeek& operator=(const ZipSeek&) = delete;

  // Up to `n` decompressed bytes; 0 at the end. Decompression and checksum errors come back
  // as they are.
  base::Result<std::size_t> read(char* buf, std::size_t n);
  // Only a rewind (0 from the start) is supported: it restarts decompression from the first
  // byte. If the fresh reader cannot be opened the old one stays.
  base::Result<std::int64_t> seek(std::int64_t offset, http::Whence whence);
  // Closes the current reader and returns its error.
  base::Result<void> close();

  const ZipArchive::Entry& entry() const { return entry_; }

 private:
  friend class ZipFS;
  ZipSeek(std::shared_ptr<ZipArchive> archive, ZipArchive::Entry entry, struct zip_file* reader)
      : archive_(std::move(archive)), entry_(std::move(entry)), reader_(reader) {}
  ZipSeek(std::shared_ptr<ZipArchive> archive, ZipArchive::Entry entry,
          std::shared_ptr<const std::string> data)
      : archive_(std::move(archive)), entry_(std::move(entry)), reader_(nullptr), data_(std::move(data)) {}
  static base::Result<struct zip_file*> open_reader(ZipArchive& archive, std::uint64_t index);

  std::shared_ptr<ZipArchive> archive_;
  ZipArchive::Entry entry_;
  struct zip_file* reader_;  // guarded by archive_->mu_ while in use; null once closed
  std::shared_ptr<const std::string> data_;  // the inflated copy when there is one; null once closed
  std::size_t pos_ = 0;                       // read position in data_
};

class ZipFS {
 public:
  // Copies the archive's entries and sorts them by name in byte order. Never fails.
  ZipFS(std::shared_ptr<ZipArchive> archive, std::string label);

  base::Result<std::unique_ptr<ZipSeek>> open(std::string_view path) const;
  base::Result<ZipFI> stat(std::string_view path) const;
  // The same as stat(): an archive has no links.
  base::Result<ZipFI> lstat(std::string_view path) const;
  base::Result<std::vector<ZipFI>> read_dir(std::string_view path) const;
  // "zip(" + label + ")".
  std::string to_string() const;
  // Drops the entry list: afterwards every path but "/" is missing. Files already open go on.
  base::Result<void> close();

 private:
  struct Found {
    std::size_t pos = 0;
    std::string name;  // entry name without the leading "/", "" for the root
    bool root = false;
    bool exact = false;
  };
  base::Result<Found> find(std::string_view path) const;  // caller holds mu_
  base::Result<ZipFI> stat_locked(std::string_view path, Found* where) const;

  std::shared_ptr<ZipArchive> archive_;
  std::string label_;
  mutable std::shared_mutex mu_;  // guards list_ (only close() writes it)
  std::vector<ZipArchive::Entry> list_;
};

// Opens `bytes` as a ZIP archive and offers it as an HTTP file system: opening a name opens that
// path of a ZipFS labelled `label`; an opened file's stat() and read_dir() ask the ZipFS for the
// same path. An unreadable archive returns the archive reader's error.
base::Result<std::shared_ptr<http::FileSystem>> open_zip_fs_reader(
    std::string label, std::shared_ptr<const void> owner, std::string_view bytes);
base::Result<std::shared_ptr<http::FileSystem>> open_zip_fs_reader(
    std::string label, std::shared_ptr<const std::string> bytes);

}  // namespace launcher
