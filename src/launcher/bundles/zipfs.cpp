/*
 * Serves files out of a ZIP archive in memory through three layers: an archive wrapper that owns
 * the libzip handle, a sorted name index for path lookup, and an HTTP adapter. Opening a path
 * looks it up under the index's shared lock, copies the entry out, then asks the archive for a
 * whole inflated copy, falling back to a streaming reader when there is none. An opened file
 * shares ownership of the archive, so it outlives a closed index. Locks nest as slot mutex, then
 * archive mutex, then budget mutex; taking them the other way round could deadlock.
 */
#include "launcher/bundles/zipfs.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "net/http/url.h"

namespace launcher {
namespace {

using Clock = std::chrono::system_clock;

// Reads a little-endian field without a bounds check, so the caller must know that two bytes exist
// at `at`. The casts to unsigned char keep a byte such as 0xff from being sign-extended into the
// upper bits where char is signed.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

// The MS-DOS fields as a UTC time. Out-of-range fields roll over into the next unit, so a
// zero date reads as 1979-11-30 rather than failing.
Clock::time_point dos_time_to_utc(std::uint16_t date, std::uint16_t time) {
  using namespace std::chrono;
  int year = (date >> 9) + 1980;
  int month = (date >> 5) & 0xf;  // 0..15
  int day = date & 0x1f;          // 0..31
  // Months are counted from 0 here so that overflow becomes plain division. A zero date gives m0 =
  // -1, hence December 1979, and day 0 then steps back from December 1 to November 30. Month 13
  // gives m0 = 12, hence January of the next year.
  int m0 = month - 1;
  year += m0 < 0 ? -1 : m0 / 12;
  m0 = ((m0 % 12) + 12) % 12;
  sys_days first{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(m0 + 1)} / 1};
  // The units are added as durations to the first of the month, so day 31 of a shorter month or
  // minute 63 carries over by itself. DOS time stores seconds halved, hence the factor of 2.
  sys_seconds t = first + days{day - 1} + hours{time >> 11} + minutes{(time >> 5) & 0x3f} +
                  seconds{(time & 0x1f) * 2};
  return time_point_cast<Clock::duration>(t);
}

// What libzip does not expose: the raw date, time and 32-bit size fields of each central
// directory header, in directory order. Empty when the directory cannot be walked.
struct RawHeader {
  std::string name;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint32_t size = 0;
};

// Finds the end record, takes the entry count and directory offset from it or from its ZIP64
// counterpart, then steps from header to header. A failed check gives up the whole walk, and
// open() then keeps the values libzip reported.
std::optional<std::vector<RawHeader>> walk_central_directory(std::string_view b) {
  constexpr std::size_t kEocdLen = 22;
  if (b.size() < kEocdLen) return std::nullopt;
  std::size_t eocd = std::string_view::npos;
  // The end record is followed by a comment whose length is a 16-bit field, so the search goes
  // back at most 0xffff bytes beyond the record's own 22.
  std::size_t lowest = b.size() - kEocdLen > 0xffff ? b.size() - kEocdLen - 0xffff : 0;
  // The start is one too high because the condition decrements before the body runs: the first
  // position tried is size - 22 and the last is `lowest` itself, even when that is 0.
  for (std::size_t pos = b.size() - kEocdLen + 1; pos-- > lowest;) {
    // The signature could also occur inside the comment, so the record must also have a comment
    // length that fits in the remaining bytes.
    if (u32(b, pos) == 0x06054b50 && pos + kEocdLen + u16(b, pos + 20) <= b.size()) {
      eocd = pos;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  std::uint64_t count = u16(b, eocd + 10);
  std::uint64_t offset = u32(b, eocd + 16);
  // All-ones values mean that the real number did not fit and stands in the ZIP64 record, which is
  // reached through a 20-byte locator directly before the end record.
  if (count == 0xffff || offset == 0xffffffff) {
    if (eocd < 20 || u32(b, eocd - 20) != 0x07064b50) return std::nullopt;
    std::uint64_t z64 = u64(b, eocd - 20 + 8);
    // Comparing the remainder with 56, instead of adding 56 to z64, keeps a huge offset from
    // wrapping past the check.
    if (z64 > b.size() || b.size() - z64 < 56 || u32(b, z64) != 0x06064b50) return std::nullopt;
    count = u64(b, z64 + 32);
    offset = u64(b, z64 + 48);
  }
  // Each header takes at least 46 bytes, so a larger count cannot be true; refusing it here also
  // bounds the reserve below by the archive's size.
  if (offset > b.size() || count > b.size() / 46) return std::nullopt;
  std::vector<RawHeader> out;
  out.reserve(count);
  std::size_t at = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` never exceeds b.size(): it starts at a checked offset and advances only by a `total`
    // that was found to fit, so the subtraction cannot wrap.
    if (b.size() - at < 46 || u32(b, at) != 0x02014b50) return std::nullopt;
    std::size_t name_len = u16(b, at + 28);
    // The name, the extra field and the comment follow the fixed 46 bytes, and their three lengths
    // together lead to the next header.
    std::size_t total = 46 + name_len + u16(b, at + 30) + u16(b, at + 32);
    if (b.size() - at < total) return std::nullopt;
    out.push_back({std::string(b.substr(at + 46, name_len)), u16(b, at + 14), u16(b, at + 12),
                   u32(b, at + 24)});
    at += total;
  }
  return out;
}

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

base::Error not_exist(std::string_view path) {
  return base::Error::coded(std::string(http::kErrNotExist),
                            "open " + std::string(path) + ": file does not exist");
}

}  // namespace

// ---- ZipArchive ----

base::Result<std::shared_ptr<ZipArchive>> ZipArchive::open(std::shared_ptr<const std::string> bytes) {
  // A null pointer becomes an empty view, which the other overload refuses as not being a ZIP
  // archive.
  std::string_view view = bytes ? std::string_view(*bytes) : std::string_view();
  return open(std::shared_ptr<const void>(bytes), view);
}

base::Result<std::shared_ptr<ZipArchive>> ZipArchive::open(std::shared_ptr<const void> owner,
                                                           std::string_view bytes) {
  // libzip reads zero bytes as an empty archive; they are not a ZIP archive at all.
  if (bytes.empty()) return base::fail(zip_error_text(ZIP_ER_NOZIP));
  // The constructor is private, which rules out make_shared. From here on an early return destroys
  // the object, and its destructor discards the handle if one was opened.
  std::shared_ptr<ZipArchive> a(new ZipArchive());
  a->owner_ = std::move(owner);
  a->bytes_ = bytes;

  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer; owner_ keeps it alive instead.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::fail(std::move(text));
  }
  a->za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (a->za_ == nullptr) {
    // The archive takes over the source only when opening succeeds, so on failure it must be freed
    // here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::fail(std::move(text));
  }
  zip_error_fini(&err);

  zip_int64_t n = zip_get_num_entries(a->za_, 0);
  a->entries_.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW returns the name bytes unconverted, which the comparison with the raw
    // directory names below depends on.
    if (zip_stat_index(a->za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return base::fail(zip_error_strerror(zip_get_error(a->za_)));
    }
    Entry e;
    e.name = st.name != nullptr ? st.name : "";
    e.index = static_cast<std::uint64_t>(i);
    e.size = static_cast<std::uint32_t>(
        std::min<zip_uint64_t>(st.size, std::numeric_limits<std::uint32_t>::max()));
    // libzip hands the date and time over as local time; undo that here. The directory walk
    // below replaces it with the exact fields whenever it can.
    std::tm tm{};
    std::time_t t = st.mtime;
    if (localtime_r(&t, &tm) != nullptr) e.modified = Clock::from_time_t(timegm(&tm));
    a->entries_.push_back(std::move(e));
    // Slots sit behind pointers because a mutex cannot be moved when the vector grows. One is
    // added per entry, so an entry's index also finds its slot.
    a->slots_.push_back(std::make_unique<Slot>());
  }

  // The raw fields are taken over for all entries or for none: the count and each name must agree
  // position by position, otherwise an entry could receive another's size and date.
  if (auto raw = walk_central_directory(bytes); raw && raw->size() == a->entries_.size()) {
    bool same = true;
    for (std::size_t i = 0; i < raw->size() && same; ++i) same = (*raw)[i].name == a->entries_[i].name;
    if (same) {
      for (std::size_t i = 0; i < raw->size(); ++i) {
        a->entries_[i].size = (*raw)[i].size;
        a->entries_[i].modified = dos_time_to_utc((*raw)[i].date, (*raw)[i].time);
      }
    }
  }
  return a;
}

std::size_t ZipArchive::inflations() const {
  std::lock_guard lock(budget_mu_);
  return inflations_;
}

// The slot mutex is held throughout, so simultaneous first readers of one entry cause a single
// inflation while other entries go their own way until they need mu_.
std::shared_ptr<const std::string> ZipArchive::inflated(std::uint64_t index) {
  if (index >= slots_.size()) return nullptr;
  Slot& slot = *slots_[index];
  std::lock_guard slot_lock(slot.mu);
  if (slot.tried) return slot.data;
  // Set before the attempt, so a refusal or failure is remembered too: later calls return null at
  // once instead of trying again.
  slot.tried = true;
  std::size_t size = entries_[index].size;
  {
    std::lock_guard lock(budget_mu_);
    // inflated_bytes_ never exceeds the limit, so the subtraction cannot wrap. With 100 MiB of the
    // 128 taken, an entry of 30 MiB is refused because only 28 are left.
    if (size > kInflatedLimit - inflated_bytes_) return nullptr;
    // The claimed size is reserved before inflating, so entries inflated at the same time cannot
    // together pass the limit. Each failure path below must give it back.
    inflated_bytes_ += size;
  }
  auto give_back = [&] {
    std::lock_guard lock(budget_mu_);
    inflated_bytes_ -= size;
  };
  auto data = std::make_shared<std::string>();
  {
    std::lock_guard lock(mu_);
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (f == nullptr) {
      zip_error_clear(za_);
      give_back();
      return nullptr;
    }
    // The size field is what the archive claims; the copy holds what actually inflates, and an
    // entry that inflates to more than it claimed is left to the streaming readers.
    data->resize(size);
    std::size_t got = 0;
    bool ok = true;
    for (;;) {
      // Once the buffer is full, reading goes on into this one byte. For a claimed size of 5, a
      // sixth byte means that the claim was too small, while 0 confirms the end. Reading up to the
      // end also lets libzip report a checksum mismatch.
      char probe;
      char* at = got < size ? data->data() + got : &probe;
      zip_int64_t n = zip_fread(f, at, got < size ? size - got : 1);
      if (n < 0 || (got >= size && n > 0)) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (zip_fclose(f) != 0) ok = false;
    if (!ok) {
      give_back();
      return nullptr;
    }
    data->resize(got);
  }
  {
    std::lock_guard lock(budget_mu_);
    // An entry that inflated to less than it claimed returns the difference: 100 claimed and 80
    // produced frees 20. The rest stays counted, as a slot keeps its copy for the archive's
    // lifetime.
    inflated_bytes_ -= size - data->size();
    ++inflations_;
  }
  slot.data = std::move(data);
  return slot.data;
}

ZipArchive::~ZipArchive() {
  // Discarding closes the handle without writing anything. It runs before the members are
  // destroyed, so the bytes libzip reads from still exist.
  if (za_ != nullptr) zip_discard(za_);
}

// ---- ZipFI ----

http::FileInfo ZipFI::to_file_info() const {
  http::FileInfo fi;
  fi.name = name;
  fi.size = size();
  fi.mod_time = mod_time();
  // The mask drops kModeDir, which lies outside the permission bits; is_dir carries that fact
  // instead.
  fi.mode = mode() & 0777;
  fi.is_dir = is_dir();
  return fi;
}

// ---- ZipSeek ----

base::Result<struct zip_file*> ZipSeek::open_reader(ZipArchive& archive, std::uint64_t index) {
  // Takes the archive's mutex itself, so a caller must not already hold it.
  std::lock_guard lock(archive.mu_);
  zip_file_t* f = zip_fopen_index(archive.za_, index, 0);
  if (f == nullptr) {
    // The error state belongs to the shared archive handle, so its text is copied and the state
    // cleared before the lock is released.
    std::string text = zip_error_strerror(zip_get_error(archive.za_));
    zip_error_clear(archive.za_);
    return base::fail(std::move(text));
  }
  return f;
}

ZipSeek::~ZipSeek() {
  if (reader_ != nullptr) {
    // The reader is closed in the destructor's body, while archive_ still keeps the libzip handle
    // alive.
    std::lock_guard lock(archive_->mu_);
    zip_fclose(reader_);
  }
}

base::Result<std::size_t> ZipSeek::read(char* buf, std::size_t n) {
  if (data_) {
    // pos_ never passes the copy's size, so at the end `take` is 0, which is the end-of-file
    // answer.
    std::size_t take = std::min(n, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, take);
    pos_ += take;
    return take;
  }
  if (reader_ == nullptr) return base::fail("read " + entry_.name + ": file already closed");
  if (n == 0) return 0;
  std::lock_guard lock(archive_->mu_);
  zip_int64_t got = zip_fread(reader_, buf, n);
  if (got < 0) return base::fail(zip_error_strerror(zip_file_get_error(reader_)));
  return static_cast<std::size_t>(got);
}

base::Result<std::int64_t> ZipSeek::seek(std::int64_t offset, http::Whence whence) {
  if (offset != 0 || whence != http::Whence::start) {
    return base::fail("unsupported Seek in " + entry_.name);
  }
  if (data_) {
    pos_ = 0;
    return 0;
  }
  // The new reader is opened before the old one is closed, so a failure leaves the current
  // position usable. The lock comes only afterwards because open_reader takes the same mutex.
  auto fresh = open_reader(*archive_, entry_.index);
  if (!fresh) return base::fail(fresh.error());
  std::lock_guard lock(archive_->mu_);
  if (reader_ != nullptr) zip_fclose(reader_);
  reader_ = *fresh;
  return 0;
}

base::Result<void> ZipSeek::close() {
  // Dropping the copy sends later reads to the null reader check, where they fail as closed.
  // Closing again succeeds and does nothing.
  data_.reset();
  if (reader_ == nullptr) return {};
  int code;
  {
    std::lock_guard lock(archive_->mu_);
    code = zip_fclose(reader_);
    // Cleared even when zip_fclose reports an error, since the reader is gone either way and the
    // destructor must not close it again.
    reader_ = nullptr;
  }
  if (code != 0) return base::fail(zip_error_text(code));
  return {};
}

// ---- ZipFS ----

ZipFS::ZipFS(std::shared_ptr<ZipArchive> archive, std::string label)
    : archive_(std::move(archive)), label_(std::move(label)) {
  if (archive_) list_ = archive_->entries();
  // Lookup needs this order for its binary search. The stable sort keeps entries of the same name
  // in directory order, so the first of them is the one found.
  std::stable_sort(list_.begin(), list_.end(),
                   [](const ZipArchive::Entry& a, const ZipArchive::Entry& b) { return a.name < b.name; });
}

// Searches for the exact name first, then for anything beneath it. With "a-b", "a.txt" and
// "a/x.js", a search for "/a" lands on "a-b", and the second search for "a/" reaches "a/x.js",
// which makes "a" a directory.
base::Result<ZipFS::Found> ZipFS::find(std::string_view path) const {
  std::string cleaned = http::clean_path(path);
  Found f;
  if (cleaned == "/") {
    f.root = true;
    return f;
  }
  if (cleaned.front() != '/') return base::fail("stat: not an absolute path: " + cleaned);
  f.name = cleaned.substr(1);

  auto less = [](const ZipArchive::Entry& e, const std::string& n) { return e.name < n; };
  auto it = std::lower_bound(list_.begin(), list_.end(), f.name, less);
  if (it == list_.end()) return base::fail(not_exist(cleaned));
  if (it->name == f.name) {
    f.pos = static_cast<std::size_t>(it - list_.begin());
    f.exact = true;
    return f;
  }
  // Names such as "a-b" and "a.txt" sort between "a" and "a/...", so the directory needs a
  // second search of its own.
  std::string dir = f.name + "/";
  // Starting from `it` is enough, because the name with "/" appended sorts after the name itself.
  auto jt = std::lower_bound(it, list_.end(), dir, less);
  if (jt != list_.end() && jt->name.starts_with(dir)) {
    f.pos = static_cast<std::size_t>(jt - list_.begin());
    return f;
  }
  return base::fail(not_exist(cleaned));
}

// Expects the caller to hold mu_, so that open() and read_dir() can use the result and list_ under
// one lock. The entry is copied into the result, which therefore stays valid after close().
base::Result<ZipFI> ZipFS::stat_locked(std::string_view path, Found* where) const {
  auto found = find(path);
  if (!found) return base::fail(found.error());
  ZipFI fi;
  if (!found->root) {
    std::size_t slash = found->name.rfind('/');
    fi.name = slash == std::string::npos ? found->name : found->name.substr(slash + 1);
    if (found->exact) fi.file = list_[found->pos];
  }
  // Comes last because it moves out the name and position read above.
  if (where != nullptr) *where = std::move(*found);
  return fi;
}

base::Result<ZipFI> ZipFS::stat(std::string_view path) const {
  std::shared_lock lock(mu_);
  return stat_locked(path, nullptr);
}

base::Result<ZipFI> ZipFS::lstat(std::string_view path) const { return stat(path); }

base::Result<std::unique_ptr<ZipSeek>> ZipFS::open(std::string_view path) const {
  ZipArchive::Entry entry;
  {
    std::shared_lock lock(mu_);
    auto fi = stat_locked(path, nullptr);
    if (!fi) return base::fail(fi.error());
    // A bundle's folders are not served: to a file server a folder is as absent as a missing file.
    if (fi->is_dir()) {
      return base::fail(base::Error::coded(std::string(http::kErrNotExist), "Open: " + std::string(path) + " is a directory"));
    }
    // Copied so that inflating happens after the lock is released; a slow decompression then does
    // not hold up close(). The entry's index refers to the archive's own order, which sorting
    // list_ does not change.
    entry = *fi->file;
  }
  if (auto data = archive_->inflated(entry.index)) {
    return std::unique_ptr<ZipSeek>(new ZipSeek(archive_, std::move(entry), std::move(data)));
  }
  auto reader = ZipSeek::open_reader(*archive_, entry.index);
  if (!reader) return base::fail(reader.error());
  return std::unique_ptr<ZipSeek>(new ZipSeek(archive_, std::move(entry), *reader));
}

// Scans the sorted run of names under the directory and reduces each to its first component. Under
// "d", the names "d/", "d/a/1", "d/a/2" and "d/b.js" yield the directory "a" once and the file
// "b.js".
base::Result<std::vector<ZipFI>> ZipFS::read_dir(std::string_view path) const {
  std::shared_lock lock(mu_);
  Found where;
  auto fi = stat_locked(path, &where);
  if (!fi) return base::fail(fi.error());
  if (!fi->is_dir()) return base::fail("ReadDir: " + std::string(path) + " is not a directory");

  std::string prefix = where.root ? "" : where.name + "/";
  std::vector<ZipFI> out;
  // Points into the names in list_, which stay in place while the shared lock is held.
  std::string_view previous;
  for (std::size_t i = where.root ? 0 : where.pos; i < list_.size(); ++i) {
    const ZipArchive::Entry& e = list_[i];
    // Names sharing a prefix are adjacent in the sorted list, so the first one without it ends the
    // directory.
    if (!e.name.starts_with(prefix)) break;
    std::string_view rest = std::string_view(e.name).substr(prefix.size());
    std::size_t slash = rest.find('/');
    bool dir = slash != std::string_view::npos;
    if (dir) rest = rest.substr(0, slash);
    // The directory's own entry has an empty rest, which equals the initial previous name.
    if (rest == previous) continue;
    previous = rest;
    ZipFI item;
    item.name = std::string(rest);
    if (!dir) item.file = e;
    out.push_back(std::move(item));
  }
  return out;
}

std::string ZipFS::to_string() const { return "zip(" + label_ + ")"; }

base::Result<void> ZipFS::close() {
  // The exclusive lock waits for lookups in progress, which hold references into list_.
  std::unique_lock lock(mu_);
  list_.clear();
  list_.shrink_to_fit();
  return {};
}

// ---- HTTP file system ----

namespace {

class ZipHttpFile final : public http::File {
 public:
  ZipHttpFile(std::shared_ptr<const ZipFS> fs, std::string path, std::unique_ptr<ZipSeek> file)
      : fs_(std::move(fs)), path_(std::move(path)), file_(std::move(file)) {}

  base::Result<std::size_t> read(char* buf, std::size_t n) override { return file_->read(buf, n); }
  base::Result<std::int64_t> seek(std::int64_t offset, http::Whence whence) override {
    return file_->seek(offset, whence);
  }
  base::Result<http::FileInfo> stat() override {
    auto fi = fs_->stat(path_);
    if (!fi) return base::fail(fi.error());
    return fi->to_file_info();
  }
  // ZipFS::open refuses directories, so path_ named a file when this object was made, and the call
  // hands on the error from ZipFS::read_dir.
  base::Result<std::vector<http::FileInfo>> read_dir() override {
    auto list = fs_->read_dir(path_);
    if (!list) return base::fail(list.error());
    std::vector<http::FileInfo> out;
    out.reserve(list->size());
    for (const ZipFI& fi : *list) out.push_back(fi.to_file_info());
    return out;
  }
  base::Result<void> close() override { return file_->close(); }

 private:
  std::shared_ptr<const ZipFS> fs_;
  std::string path_;
  std::unique_ptr<ZipSeek> file_;
};

class ZipHttpFS final : public http::FileSystem {
 public:
  // Each opened file receives its own share of fs_, so it can still answer stat() after this
  // object is gone.
  explicit ZipHttpFS(std::shared_ptr<const ZipFS> fs) : fs_(std::move(fs)) {}

  base::Result<std::unique_ptr<http::File>> open(std::string_view name) override {
    auto f = fs_->open(name);
    if (!f) return base::fail(f.error());
    return std::unique_ptr<http::File>(new ZipHttpFile(fs_, std::string(name), std::move(*f)));
  }

 private:
  std::shared_ptr<const ZipFS> fs_;
};

}  // namespace

base::Result<std::shared_ptr<http::FileSystem>> open_zip_fs_reader(
    std::string label, std::shared_ptr<const void> owner, std::string_view bytes) {
  auto archive = ZipArchive::open(std::move(owner), bytes);
  if (!archive) return base::fail(archive.error());
  auto fs = std::make_shared<const ZipFS>(std::move(*archive), std::move(label));
  return std::shared_ptr<http::FileSystem>(std::make_shared<ZipHttpFS>(std::move(fs)));
}

base::Result<std::shared_ptr<http::FileSystem>> open_zip_fs_reader(
    std::string label, std::shared_ptr<const std::string> bytes) {
  // Taken before `bytes` is moved from. Moving the pointer does not move the string, so the view
  // stays valid under its new owner.
  std::string_view view = bytes ? std::string_view(*bytes) : std::string_view();
  return open_zip_fs_reader(std::move(label), std::shared_ptr<const void>(std::move(bytes)), view);
}

}  // namespace launcher
