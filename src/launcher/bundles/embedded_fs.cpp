/*
 * Turns the blob linked into the executable into a map from path to bytes and serves a sub-tree of
 * it as a file system. open_embedded_fs copies the entries below a root, with the root stripped
 * from their paths, into an EmbeddedFS, which derives the folders from the file paths. Opening a
 * path yields an EmbeddedFile with its own position, which goes back to the EmbeddedFS for stat
 * and listings. Contents are passed around as views and copied only by read, so the blob must
 * outlive everything made from it.
 */
#include "launcher/bundles/embedded_fs.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "net/http/url.h"

extern "C" {
// Only the addresses of these two symbols matter: their distance is the blob's length.
extern const char varnic_embedded_start[];
extern const char varnic_embedded_end[];
}

namespace launcher {
namespace {

constexpr std::string_view kMagic = "VNPK1\n";

// Moves one fixed-size number from the front of the input to out. On too little input it returns
// false and leaves both untouched. memcpy is used because a number that follows a name of
// arbitrary length may be unaligned.
template <typename T>
bool take(std::string_view& in, T& out) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&out, in.data(), sizeof(T));  // the packer writes little-endian, as this machine is
  in.remove_prefix(sizeof(T));
  return true;
}

base::Error not_exist(std::string_view op, std::string_view name) {
  return base::Error::coded(std::string(http::kErrNotExist),
                            std::string(op) + " " + std::string(name) + ": file does not exist");
}

// Cleans "/a//b/../c/" to "a/c"; the root is "". Never above the root.
std::string clean(std::string_view name) { return http::clean_path(std::string("/").append(name)).substr(1); }

class EmbeddedFS;

// An open file or folder. The shared pointer keeps the EmbeddedFS alive for as long as the file is
// open, even after the caller has dropped the file system. A folder has empty data and refuses
// read.
class EmbeddedFile final : public http::File {
 public:
  EmbeddedFile(std::shared_ptr<const EmbeddedFS> fs, std::string path, std::string_view data, bool dir)
      : fs_(std::move(fs)), path_(std::move(path)), data_(data), dir_(dir) {}

  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (dir_) return base::fail("read " + path_ + ": is a directory");
    // A position past the end (a seek may leave one) reads nothing, and no pointer is formed
    // from it.
    if (pos_ >= data_.size()) return std::size_t{0};
    std::size_t count = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ += count;
    return count;
  }

  base::Result<std::int64_t> seek(std::int64_t offset, http::Whence whence) override {
    std::int64_t base = whence == http::Whence::start     ? 0
                        : whence == http::Whence::current ? static_cast<std::int64_t>(pos_)
                                                          : static_cast<std::int64_t>(data_.size());
    std::int64_t target = 0;
    // The sum is checked for overflow before use, and a target before the start is refused; both
    // leave the position as it was. In a file of 100 bytes, -10 from the end gives 90, while 150
    // from the start is accepted and later reads return 0.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
      return base::fail("seek " + path_ + ": invalid argument");
    }
    pos_ = static_cast<std::size_t>(target);
    return target;
  }

  base::Result<http::FileInfo> stat() override;
  base::Result<std::vector<http::FileInfo>> read_dir() override;
  base::Result<void> close() override { return {}; }

 private:
  std::shared_ptr<const EmbeddedFS> fs_;
  std::string path_;  // cleaned, relative to the tree's root; "" for the root
  std::string_view data_;
  bool dir_;
  std::size_t pos_ = 0;
};

class EmbeddedFS final : public http::FileSystem, public std::enable_shared_from_this<EmbeddedFS> {
 public:
  EmbeddedFS(std::map<std::string, std::string_view, std::less<>> files) : files_(std::move(files)) {
    for (const auto& [name, _] : files_) {
      // Adds each ancestor folder of a file: "a/b/c.js" contributes "a" and "a/b". Folders exist
      // only through the files below them.
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        dirs_.insert(name.substr(0, slash));
      }
    }
    // The root contains no slash to be found by the loop, so it is added by hand.
    dirs_.insert("");
  }

  base::Result<std::unique_ptr<http::File>> open(std::string_view name) override {
    std::string path = clean(name);
    if (auto it = files_.find(path); it != files_.end()) {
      // shared_from_this needs this object to be owned by a shared_ptr already, which
      // open_embedded_fs ensures with make_shared.
      return std::make_unique<EmbeddedFile>(shared_from_this(), path, it->second, false);
    }
    if (dirs_.contains(path)) {
      return std::make_unique<EmbeddedFile>(shared_from_this(), path, std::string_view{}, true);
    }
    return base::fail(not_exist("open", name));
  }

  // Describes a path without checking that it exists: whatever is not a file is reported as a
  // folder. Callers must pass paths that came from open or list.
  http::FileInfo info(const std::string& path) const {
    http::FileInfo fi;
    fi.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (auto it = files_.find(path); it != files_.end()) {
      fi.size = static_cast<std::int64_t>(it->second.size());
      fi.mode = 0444;
    } else {
      fi.is_dir = true;
      fi.mode = 0555;
    }
    return fi;
  }

  std::vector<http::FileInfo> list(const std::string& dir) const {
    std::string prefix = dir.empty() ? "" : dir + "/";
    std::set<std::string> names;
    // The map is sorted, so the paths sharing a prefix are neighbours, and the walk can stop at
    // the first one without it.
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
      std::string rest = it->first.substr(prefix.size());
      // Keeps only the first component; the set merges repeats. With "a/b.js", "a/c/d.js" and
      // "a/c/e.js", listing "a" gives "b.js" and "c".
      names.insert(rest.substr(0, rest.find('/')));
    }
    std::vector<http::FileInfo> out;
    for (const auto& n : names) out.push_back(info(prefix + n));
    return out;
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string> dirs_;
};

// Defined here because the body needs the complete EmbeddedFS.
base::Result<http::FileInfo> EmbeddedFile::stat() { return fs_->info(path_); }

base::Result<std::vector<http::FileInfo>> EmbeddedFile::read_dir() {
  if (!dir_) return base::fail("readdir " + path_ + ": not a directory");
  return fs_->list(path_);
}

}  // namespace

base::Result<EmbeddedFiles> EmbeddedFiles::parse(std::string_view blob) {
  if (!blob.starts_with(kMagic)) return base::fail("embedded files: bad header");
  blob.remove_prefix(kMagic.size());
  EmbeddedFiles out;
  // Each entry is a 4-byte name length, the name, an 8-byte data size and the data, with no
  // padding. Lengths are compared with what remains after the number itself was taken, so no slice
  // reaches past the blob. A blob with nothing after the magic gives an empty set.
  while (!blob.empty()) {
    std::uint32_t name_len = 0;
    std::uint64_t size = 0;
    if (!take(blob, name_len) || blob.size() < name_len) return base::fail("embedded files: truncated name");
    std::string name(blob.substr(0, name_len));
    blob.remove_prefix(name_len);
    if (!take(blob, size) || blob.size() < size) return base::fail("embedded files: truncated data of " + name);
    // The stored view points into the blob. If a name occurs twice, emplace keeps the first entry.
    out.files_.emplace(std::move(name), blob.substr(0, size));
    blob.remove_prefix(size);
  }
  return out;
}

const EmbeddedFiles& EmbeddedFiles::builtin() {
  // Parsed on the first call; the language makes this initialization happen once even with several
  // threads. A blob that fails to parse yields an empty set, which shows up later as
  // open_embedded_fs failing.
  static const EmbeddedFiles files = [] {
    auto parsed = parse(std::string_view(varnic_embedded_start,
                                         static_cast<std::size_t>(varnic_embedded_end - varnic_embedded_start)));
    return parsed ? std::move(*parsed) : EmbeddedFiles{};
  }();
  return files;
}

base::Result<std::shared_ptr<http::FileSystem>> open_embedded_fs(const EmbeddedFiles& files,
                                                                  std::string_view root) {
  // The trailing slash keeps the match to whole components: "swagger/" does not select
  // "swagger2/x".
  std::string prefix = clean(root) + "/";
  std::map<std::string, std::string_view, std::less<>> sub;
  for (auto it = files.files().lower_bound(prefix); it != files.files().end() && it->first.starts_with(prefix); ++it) {
    sub.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (sub.empty()) return base::fail("open " + std::string(root) + ": file does not exist");
  return std::shared_ptr<http::FileSystem>(std::make_shared<EmbeddedFS>(std::move(sub)));
}

}  // namespace launcher
