/*
 * Tests a read-only file system over a zip archive, together with the HTTP file system built on
 * it. Archives are made with the system's zip command, loaded into memory, opened, and then asked
 * for status, listings and content. Much of the work goes into folders, since an archive may name
 * a folder, merely imply it through its files, or hold a file of the same name. The rest covers
 * times, rewinding, damaged data, use from several threads, and who keeps the bytes alive once the
 * archive's owner is gone. The zip and touch commands must be installed.
 */
#include "launcher/bundles/zipfs.h"

#include <gtest/gtest.h>
#include "net/http/memory_writer.h"
#include "net/http/file_server.h"
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "net/http/file_system.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Builds archives with the real `zip` command, one staging folder per add(), so one archive
// can hold both a file "x" and entries under "x/".
class ZipMaker {
 public:
  // The process id separates test programs running at the same time, and the counter separates
  // makers within one program.
  ZipMaker() {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("zipfs-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~ZipMaker() { fs::remove_all(root_); }
  // The destructor deletes the folder, so a copy would remove it while the other object still uses
  // it.
  ZipMaker(const ZipMaker&) = delete;
  ZipMaker& operator=(const ZipMaker&) = delete;

  // Writes `files` (a name ending in "/" is a folder) into a fresh staging folder and runs
  // `env zip -q -X <options> out.zip <names...>` there.
  void add(const std::vector<std::pair<std::string, std::string>>& files, const std::string& options,
           const std::vector<std::string>& names, const std::string& env = "") {
    // A new folder for each call keeps names from clashing on disk: "x" can be a file in one stage
    // and a folder in the next.
    fs::path stage = root_ / ("stage" + std::to_string(stages_++));
    fs::create_directories(stage);
    for (const auto& [name, content] : files) {
      fs::path p = stage / name;
      if (name.ends_with("/")) {
        fs::create_directories(p);
        continue;
      }
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
      // The time is set after writing and before zip runs, because zip copies it from the file
      // into the entry.
      if (mtime_) run("touch -d @" + std::to_string(*mtime_) + " '" + p.string() + "'");
    }
    // zip adds to an archive that already exists, so several add() calls build up one file. The
    // env text stands right before the command and so affects zip alone. Paths and names are put
    // in single quotes and must not contain one.
    std::string cmd = "cd '" + stage.string() + "' && " + env + " zip -q -X " + options + " '" +
                      archive().string() + "'";
    for (const auto& n : names) cmd += " '" + n + "'";
    run(cmd);
  }

  // Modification time (Unix seconds) of the files written by later add() calls.
  void set_mtime(long long unix_seconds) { mtime_ = unix_seconds; }

  // Reads the archive as it is now, so later add() calls do not show in a buffer taken earlier.
  std::shared_ptr<const std::string> bytes() const {
    std::ifstream in(archive(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::make_shared<const std::string>(ss.str());
  }

  fs::path archive() const { return root_ / "out.zip"; }

 private:
  // A void function of its own, since ASSERT needs one. A failure ends run() but not its caller,
  // which goes on with the next command.
  static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  fs::path root_;
  int stages_ = 0;
  // While this is empty, files keep the time at which they were written.
  std::optional<long long> mtime_;
};

// Returns null after recording the failure, so callers check the pointer before they use it.
std::shared_ptr<ZipFS> make_fs(const ZipMaker& maker, std::string label = "test.zip") {
  auto archive = ZipArchive::open(maker.bytes());
  EXPECT_TRUE(archive.has_value()) << archive.error().text();
  if (!archive) return nullptr;
  return std::make_shared<ZipFS>(*archive, std::move(label));
}

// Collects content until a read gives 0 bytes or an error. The small default chunk spreads even
// short files over several reads, which tests that the position is carried from one to the next.
template <typename F>
std::string read_all(F& f, std::size_t chunk = 7) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = f.read(buf.data(), buf.size());
    EXPECT_TRUE(n.has_value()) << n.error().text();
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

using Listing = std::vector<std::pair<std::string, bool>>;  // name, is directory

// Cuts a listing down to names and kinds and keeps its order, so comparisons check the order too.
Listing listing(const std::vector<ZipFI>& list) {
  Listing out;
  for (const auto& fi : list) out.emplace_back(fi.name, fi.is_dir());
  return out;
}

// 64890 bytes of repetitive lines: large enough to need many reads, and sure to shrink when
// deflated.
std::string big_text() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  return s;
}

// ---- lookup, status and listing ----

struct StatCase {
  // One path and its expected status. The name field does double duty and holds the error text
  // when ok is false.
  std::string path;
  bool ok;
  std::string name;  // or the error text
  bool is_dir = false;
};

// Checks stat() and lstat() together, as both must give the same name, kind and error text.
void check_stats(const ZipFS& zfs, const std::vector<StatCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fi = zfs.stat(c.path);
    ASSERT_EQ(fi.has_value(), c.ok) << (fi ? fi->name : fi.error().text());
    if (c.ok) {
      EXPECT_EQ(fi->name, c.name);
      EXPECT_EQ(fi->is_dir(), c.is_dir);
      auto l = zfs.lstat(c.path);
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ(l->name, fi->name);
      EXPECT_EQ(l->is_dir(), fi->is_dir());
    } else {
      EXPECT_EQ(fi.error().text(), c.name);
      auto l = zfs.lstat(c.path);
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().text(), c.name);
    }
  }
}

TEST(ZipFS, NamesSortingBetweenADirectoryAndItsEntries) {
  // "a-b" sorts between "a" and "a/c": "/a" is only found by the second search.
  ZipMaker m;
  // The -D option leaves out entries for folders, so "a" exists only through "a/c". A dash sorts
  // before a slash, which puts "a-b" ahead of "a/c".
  m.add({{"a-b", "ab"}, {"a/c", "c"}}, "-D", {"a/c", "a-b"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  check_stats(*zfs, {
                        {"/", true, "", true},
                        {"/a", true, "a", true},
                        {"/a/", true, "a", true},
                        {"/a-b", true, "a-b", false},
                        {"/a/c", true, "c", false},
                        {"/a-", false, "open /a-: file does not exist"},
                        {"/b", false, "open /b: file does not exist"},
                        {"/a/c/d", false, "open /a/c/d: file does not exist"},
                    });
  auto root = zfs->read_dir("/");
  ASSERT_TRUE(root.has_value());
  // The order follows the archive names, so "a" comes second, at the place of "a/c".
  EXPECT_EQ(listing(*root), (Listing{{"a-b", false}, {"a", true}}));
  auto a = zfs->read_dir("/a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(listing(*a), (Listing{{"c", false}}));
}

TEST(ZipFS, DirectoryEntryItselfIsNotListed) {
  ZipMaker m;
  // Without -r, naming a folder stores just its own entry and none of its files.
  m.add({{"d/", ""}}, "", {"d"});  // the entry "d/" alone
  m.add({{"d/x.js", "let x = 1;\n"}, {"d/y/z.css", "p {}\n"}}, "-D", {"d/x.js", "d/y/z.css"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  auto d = zfs->read_dir("/d");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  // The entry "d/" lies under its own prefix with nothing after it, and it must not appear as a
  // child with an empty name.
  EXPECT_EQ(listing(*d), (Listing{{"x.js", false}, {"y", true}}));
  auto root = zfs->read_dir("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(listing(*root), (Listing{{"d", true}}));
  check_stats(*zfs, {{"/d", true, "d", true}, {"/d/y", true, "y", true}, {"/d/y/z.css", true, "z.css", false}});
}

TEST(ZipFS, RecursiveArchiveListsEachSubdirectoryOnce) {
  // zip -r writes "d/" and "d/y/" entries besides the files.
  ZipMaker m;
  m.add({{"d/x.js", "x"}, {"d/y/z.css", "z"}, {"d/y/w.css", "w"}, {"e.txt", "e"}}, "-r", {"d", "e.txt"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  auto d = zfs->read_dir("/d");
  ASSERT_TRUE(d.has_value());
  // Three entries start with "d/y/", the folder itself and two files, yet "y" is listed once.
  EXPECT_EQ(listing(*d), (Listing{{"x.js", false}, {"y", true}}));
  auto y = zfs->read_dir("/d/y/");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(listing(*y), (Listing{{"w.css", false}, {"z.css", false}}));
  auto root = zfs->read_dir("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(listing(*root), (Listing{{"d", true}, {"e.txt", false}}));
}

TEST(ZipFS, DirectoryWithoutEntryOfItsOwn) {
  ZipMaker m;
  m.add({{"d/x.js", "x"}}, "-D", {"d/x.js"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  // No entry is called "d/" here, so the folder is derived from the path of the file inside it.
  check_stats(*zfs, {{"/d", true, "d", true}, {"/d/x.js", true, "x.js", false}});
  auto d = zfs->read_dir("/d");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(listing(*d), (Listing{{"x.js", false}}));
}

TEST(ZipFS, FileShadowsEntriesUnderItsName) {
  ZipMaker m;
  m.add({{"x", "file x"}}, "", {"x"});
  m.add({{"x/y", "under x"}}, "-D", {"x/y"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  // The plain file wins for "/x", while "/x/y" can still be looked up by its full name.
  check_stats(*zfs, {{"/x", true, "x", false}, {"/x/y", true, "y", false}});
  auto d = zfs->read_dir("/x");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "ReadDir: /x is not a directory");
  auto f = zfs->open("/x");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(read_all(**f), "file x");
}

TEST(ZipFS, PathCleaningAndErrors) {
  ZipMaker m;
  m.add({{"d/x.js", "content of x"}}, "-D", {"d/x.js"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  // All of these clean to "/d/x.js". Double slashes and "." vanish, a trailing slash is dropped,
  // and ".." at the root stays at the root.
  for (const char* p : {"/d/x.js", "/d/../d/x.js", "//d//x.js", "/d/./x.js/", "/../../d/x.js"}) {
    SCOPED_TRACE(p);
    auto f = zfs->open(p);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(read_all(**f), "content of x");
  }
  struct ErrCase {
    std::string path;
    std::string text;
    bool not_exist;
  };
  // The messages show the cleaned path: "a/../b/./c" becomes "b/c" and the empty path becomes ".".
  // Cleaning does not make a relative path absolute, so those are refused with an error other than
  // "not exist".
  for (const auto& c : std::vector<ErrCase>{
           {"/missing", "open /missing: file does not exist", true},
           {"/d/../missing/", "open /missing: file does not exist", true},
           {"relative/path", "stat: not an absolute path: relative/path", false},
           {"a/../b/./c", "stat: not an absolute path: b/c", false},
           {"", "stat: not an absolute path: .", false},
       }) {
    SCOPED_TRACE(c.path);
    // The three operations must fail alike, so even open() and read_dir() report a relative path
    // with the "stat:" text.
    for (int op = 0; op < 3; ++op) {
      base::Error err;
      if (op == 0) err = zfs->stat(c.path).error();
      if (op == 1) err = zfs->open(c.path).error();
      if (op == 2) err = zfs->read_dir(c.path).error();
      EXPECT_EQ(err.text(), c.text);
      // Callers tell a missing file from a bad path by this code, so a relative path must not
      // carry it.
      EXPECT_EQ(err.code() == http::kErrNotExist, c.not_exist);
    }
  }
  // Directory refusals name the caller's path as given.
  EXPECT_EQ(zfs->open("/d/").error().text(), "Open: /d/ is a directory");
  EXPECT_EQ(zfs->open("/").error().text(), "Open: / is a directory");
  EXPECT_EQ(zfs->read_dir("//d//x.js").error().text(), "ReadDir: //d//x.js is not a directory");
}

TEST(ZipFS, Descriptions) {
  // zip writes the local wall-clock time into the MS-DOS fields; read back as UTC it is the
  // UTC time shifted by the zone's offset (JST is UTC+9, no daylight saving).
  const long long t = 1614834368;  // 2021-03-04T05:06:08Z, an even second
  ZipMaker m;
  // MS-DOS times count in steps of two seconds, so an odd second would not come back exactly.
  m.set_mtime(t);
  m.add({{"d/x.js", "12345"}}, "-D", {"d/x.js"}, "TZ=JST-9");
  m.add({{"big.txt", big_text()}}, "-D", {"big.txt"}, "TZ=UTC");
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);

  auto x = zfs->stat("/d/x.js");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->size(), 5);
  // Files are reported as read-only for all users.
  EXPECT_EQ(x->mode(), 0444u);
  EXPECT_FALSE(x->is_dir());
  // 05:06:08 UTC is 14:06:08 on a Japanese clock. Those digits read as UTC lie 9 * 3600 = 32400
  // seconds after t.
  EXPECT_EQ(x->mod_time(), system_clock::from_time_t(t + 9 * 3600));
  auto big = zfs->stat("/big.txt");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), static_cast<std::int64_t>(big_text().size()));
  EXPECT_EQ(big->mod_time(), system_clock::from_time_t(t));

  for (const char* p : {"/", "/d"}) {
    auto d = zfs->stat(p);
    ASSERT_TRUE(d.has_value());
    // Folders get fixed values, with size 0 and the clock's zero time, as "/" and "/d" have no
    // entry to take them from.
    EXPECT_EQ(d->mode(), ZipFI::kModeDir | 0555u);
    EXPECT_EQ(d->size(), 0);
    EXPECT_EQ(d->mod_time(), system_clock::time_point{});
    http::FileInfo info = d->to_file_info();
    EXPECT_TRUE(info.is_dir);
    // The HTTP form tells a folder by is_dir, so the folder bit is gone from mode and 0555 is
    // left.
    EXPECT_EQ(info.mode, 0555u);
  }
  http::FileInfo info = x->to_file_info();
  EXPECT_EQ(info.name, "x.js");
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mode, 0444u);
  EXPECT_FALSE(info.is_dir);
  EXPECT_EQ(zfs->to_string(), "zip(test.zip)");
}

TEST(ZipFS, TimeIsTheRawFieldsWhateverTheProcessZone) {
  // 2021-03-14 02:30 does not exist as New York wall-clock time (the clocks jump from 2:00 to
  // 3:00); read as UTC it must come back unchanged all the same.
  const long long t = 1615689000;  // 2021-03-14T02:30:00Z
  ZipMaker m;
  m.set_mtime(t);
  m.add({{"a.txt", "a"}}, "-D", {"a.txt"}, "TZ=UTC");
  const char* old = std::getenv("TZ");
  // The value is copied because changing the variable may overwrite the text that getenv pointed
  // to.
  std::string saved = old ? old : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  auto zfs = make_fs(m);
  // The zone belongs to the whole process, so it is put back before the checks, which could leave
  // the test early. A variable that was not set before is removed and not set to an empty text.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(zfs);
  auto fi = zfs->stat("/a.txt");
  ASSERT_TRUE(fi.has_value());
  EXPECT_EQ(fi->mod_time(), system_clock::from_time_t(t));
}

// ---- reading and seeking ----

TEST(ZipFS, ReadsStoredAndDeflatedEntriesAndRewinds) {
  ZipMaker m;
  m.add({{"stored.txt", big_text()}}, "-D -0", {"stored.txt"});
  m.add({{"d/x.js", big_text()}}, "-D -9", {"d/x.js"});
  auto bytes = m.bytes();
  // The stored entry alone takes 64890 bytes, so a total below 129780 means that the other one
  // shrank.
  ASSERT_LT(bytes->size(), 2 * big_text().size());  // one of the two really is compressed
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive.has_value());
  ZipFS zfs(*archive, "t");
  for (const char* p : {"/stored.txt", "/d/x.js"}) {
    SCOPED_TRACE(p);
    auto f = zfs.open(p);
    ASSERT_TRUE(f.has_value());
    // Moves away from the start first, so that the seek below has something to undo.
    std::vector<char> buf(100);
    auto n = (*f)->read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    auto pos = (*f)->seek(0, http::Whence::start);
    ASSERT_TRUE(pos.has_value()) << pos.error().text();
    EXPECT_EQ(*pos, 0);
    EXPECT_EQ(read_all(**f, 333), big_text());
    EXPECT_TRUE((*f)->close().has_value());
  }
  auto f = zfs.open("/d/x.js");
  ASSERT_TRUE(f.has_value());
  struct SeekCase {
    std::int64_t offset;
    http::Whence whence;
  };
  // Going back to the very start is the one seek on offer. Even a step of 0 from the current
  // position is refused, so callers cannot use seek to ask for the position or the size.
  for (const auto& c : std::vector<SeekCase>{{10, http::Whence::start},
                                             {0, http::Whence::current},
                                             {0, http::Whence::end},
                                             {-1, http::Whence::start}}) {
    auto r = (*f)->seek(c.offset, c.whence);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "unsupported Seek in d/x.js");
  }
  // A refused seek leaves the reader where it was.
  EXPECT_EQ(read_all(**f), big_text());
}

TEST(ZipFS, CorruptEntrySurfacesFromRead) {
  ZipMaker m;
  m.add({{"a.txt", big_text()}}, "-D -9", {"a.txt"});
  std::string bytes = *m.bytes();
  // The first entry's data starts after its 30-byte local header, name and extra field.
  std::size_t name_len = static_cast<unsigned char>(bytes[26]) | static_cast<unsigned char>(bytes[27]) << 8;
  // Both lengths are 16-bit numbers with the low byte first. With the 5-byte name "a.txt" and no
  // extra field, the data would start at 30 + 5 = 35.
  std::size_t extra_len = static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29]) << 8;
  std::size_t data = 30 + name_len + extra_len;
  // Changes 40 bytes inside the deflated data and leaves the headers intact.
  for (std::size_t i = data + 20; i < data + 60; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  auto archive = ZipArchive::open(std::make_shared<const std::string>(std::move(bytes)));
  // Opening still succeeds, because the damaged bytes belong to the content and not to the
  // archive's directory.
  ASSERT_TRUE(archive.has_value());
  ZipFS zfs(*archive, "t");
  auto f = zfs.open("/a.txt");
  ASSERT_TRUE(f.has_value());
  std::vector<char> buf(4096);
  bool failed = false;
  // The limit keeps a reader that reports neither an error nor an end from hanging the test. 1000
  // reads of 4096 bytes are far more than the 64890 needed.
  for (int i = 0; i < 1000; ++i) {
    auto n = (*f)->read(buf.data(), buf.size());
    if (!n) {
      failed = true;
      EXPECT_FALSE(n.error().text().empty());
      break;
    }
    if (*n == 0) break;
  }
  EXPECT_TRUE(failed);
}

TEST(ZipFS, ConcurrentReadersGetTheirOwnContent) {
  ZipMaker m;
  std::string one = big_text();
  // Unlike the other text in both length and content, so bytes from the wrong file would be
  // noticed.
  std::string two = std::string(50000, 'q') + "tail";
  m.add({{"one.txt", one}, {"two.txt", two}}, "-D", {"one.txt", "two.txt"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it. The rest is taken by reference and outlives the
    // threads, which are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring threads start on different files and each one switches on every round, so
        // both files are being read at once.
        bool first = (t + i) % 2 == 0;
        auto f = zfs->open(first ? "/one.txt" : "/two.txt");
        if (!f) {
          ++bad;
          continue;
        }
        std::string got;
        // The small buffer takes more than 1000 reads to get through the first file, which gives
        // the threads many chances to overlap.
        std::vector<char> buf(61);
        for (;;) {
          auto n = (*f)->read(buf.data(), buf.size());
          if (!n) {
            ++bad;
            break;
          }
          if (*n == 0) break;
          got.append(buf.data(), *n);
        }
        if (got != (first ? one : two)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ZipFS, CloseEmptiesTheListButOpenFilesGoOn) {
  ZipMaker m;
  m.add({{"a.txt", "aaa"}}, "-D", {"a.txt"});
  auto zfs = make_fs(m);
  ASSERT_TRUE(zfs);
  auto f = zfs->open("/a.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(zfs->close().has_value());
  // After close() the entries are gone, but the root is still there as a folder.
  EXPECT_EQ(zfs->stat("/a.txt").error().code(), http::kErrNotExist);
  EXPECT_TRUE(zfs->stat("/").has_value());
  // Drops the test's reference to the file system; the open file must hold on to what it needs by
  // itself.
  zfs.reset();
  EXPECT_EQ(read_all(**f), "aaa");
}

// ---- the HTTP file system ----

TEST(ZipHttpFS, OpensFilesAndRefusesDirectories) {
  ZipMaker m;
  m.add({{"index.html", "<h1>hi</h1>"}, {"d/x.js", "x"}}, "-D", {"index.html", "d/x.js"});
  auto bytes = m.bytes();
  auto hfs = open_zip_fs_reader("Varnic.zip", bytes);
  ASSERT_TRUE(hfs.has_value());
  bytes.reset();  // the file system keeps its own reference

  auto f = (*hfs)->open("/index.html");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  auto st = (*f)->stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->name, "index.html");
  EXPECT_EQ(st->size, 11);
  EXPECT_EQ(st->mode, 0444u);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ((*f)->read_dir().error().text(), "ReadDir: /index.html is not a directory");
  // The way a file server sniffs the content type and then rewinds.
  std::vector<char> buf(4);
  ASSERT_TRUE((*f)->read(buf.data(), buf.size()).has_value());
  ASSERT_TRUE((*f)->seek(0, http::Whence::start).has_value());
  EXPECT_EQ(read_all(**f), "<h1>hi</h1>");
  // The HTTP file has the same limit as the plain one: it can go back to 0 and nowhere else.
  EXPECT_EQ((*f)->seek(5, http::Whence::start).error().text(), "unsupported Seek in index.html");
  EXPECT_TRUE((*f)->close().has_value());
  EXPECT_TRUE((*f)->close().has_value());  // a second close does nothing

  EXPECT_EQ((*hfs)->open("/d").error().text(), "Open: /d is a directory");

  // What a file server answers for names inside the bundle that name no file.
  for (std::string path : std::vector<std::string>{"/d/", std::string("/a\0b", 4), "/" + std::string(5000, 'n'),
                                                   "/d/none"}) {
    // A folder answers 404 too, with no listing, because this file system refuses to open folders.
    // The second name is built with an explicit length of 4, as the text would otherwise end at
    // its zero byte.
    http::Request req;
    req.method = "GET";
    req.path = path;
    http::MemoryWriter w;
    http::serve_files(**hfs, req, w);
    // The size labels a failure, since a path may hold a zero byte or thousands of letters. The
    // four sizes, 3, 4, 5001 and 7, tell the cases apart.
    EXPECT_EQ(w.take_reply().status, 404) << path.size();
  }
  auto missing = (*hfs)->open("/nope.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), http::kErrNotExist);
  EXPECT_EQ(missing.error().text(), "open /nope.js: file does not exist");

  // An opened file outlives the file system it came from.
  auto g = (*hfs)->open("/d/x.js");
  ASSERT_TRUE(g.has_value());
  // Releases the file system held in the result while g is still open.
  hfs->reset();
  EXPECT_EQ(read_all(**g), "x");
}

TEST(ZipHttpFS, ArchiveInsideLargerBuffer) {
  ZipMaker m;
  m.add({{"a.txt", "inner"}}, "-D", {"a.txt"});
  // The 512 leading bytes stand for other data in the same buffer, so positions in the archive
  // must count from the start of the view.
  auto whole = std::make_shared<std::string>(512, 'h');
  *whole += *m.bytes();
  std::string_view archive = std::string_view(*whole).substr(512);
  // The owner and the view are passed separately: the first keeps the whole buffer alive and the
  // second marks the archive within it.
  auto hfs = open_zip_fs_reader("Varnic.zip", std::shared_ptr<const void>(whole), archive);
  ASSERT_TRUE(hfs.has_value()) << hfs.error().text();
  // From here on the buffer lives through the reference given to the file system.
  whole.reset();
  auto f = (*hfs)->open("/a.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(read_all(**f), "inner");
}

TEST(ZipHttpFS, UnreadableArchiveGivesTheReadersError) {
  // Garbage and an empty buffer must end in the same error, so the reader has to cope with input
  // shorter than a zip header.
  for (const std::string& bytes : {std::string("this is not a zip archive at all"), std::string()}) {
    auto hfs = open_zip_fs_reader("x", std::make_shared<const std::string>(bytes));
    ASSERT_FALSE(hfs.has_value());
    EXPECT_EQ(hfs.error().text(), "Not a zip archive");
  }
}

TEST(ZipFS, EachFileInflatesOnceForAllConcurrentReaders) {
  ZipMaker m;
  std::vector<std::pair<std::string, std::string>> files;
  // Each file gets its own tail, so a mix-up is noticed: f0 has none, and f2 ends in 2000 times
  // the letter "c".
  for (int i = 0; i < 4; ++i) files.push_back({"f" + std::to_string(i) + ".js", big_text() + std::string(i * 1000, 'a' + i)});
  files.push_back({"empty.txt", ""});
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  m.add(files, "-D -9", names);
  auto archive = ZipArchive::open(m.bytes());
  ASSERT_TRUE(archive.has_value());
  ZipFS zfs(*archive, "t");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The index moves through the five files, and each thread starts at (t mod 5). Threads 0
        // and 5 therefore open the same file in step, and each thread visits each file 4 times.
        const auto& [name, content] = files[static_cast<std::size_t>(t + i) % files.size()];
        auto f = zfs.open("/" + name);
        if (!f) {
          ++bad;
          continue;
        }
        if (read_all(**f, 1000) != content) ++bad;
        // A rewind reads the same bytes again.
        if (!(*f)->seek(0, http::Whence::start) || read_all(**f, 333) != content) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // The 8 threads make 160 opens with two passes each, yet the count is 5, one per file, with the
  // empty one included.
  EXPECT_EQ((*archive)->inflations(), files.size());
  auto again = zfs.open("/f0.js");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_all(**again), files[0].second);
  // The earlier handles are gone by now, so the inflated bytes must be kept by the archive and not
  // by an open file.
  EXPECT_EQ((*archive)->inflations(), files.size());
  ASSERT_TRUE((*again)->close().has_value());
  // A closed file refuses even a read of 0 bytes, which shows that the state is checked before the
  // buffer or its size matters.
  EXPECT_FALSE((*again)->read(nullptr, 0).has_value());
}

}  // namespace
}  // namespace launcher
