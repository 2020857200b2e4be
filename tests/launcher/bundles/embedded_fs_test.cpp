/*
 * Tests file trees packed into one blob and served over HTTP. The first tests build a blob in
 * memory, parse it, open a sub-tree of it and send requests through the static file server, so
 * that lookup, listing, ranges and refusals are judged by the reply a client would get. The
 * parameterised tests then work on open file handles directly, running the same checks over an
 * embedded tree and over a temporary folder with equal content. A change in the behaviour of one
 * tree therefore shows up as a difference from the other.
 */
#include "launcher/bundles/embedded_fs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "net/http/dir_file_system.h"
#include "net/http/file_server.h"
#include "net/http/file_system.h"
#include "net/http/memory_writer.h"

namespace {

// Writes the blob layout by hand: a 6-byte header, then for each file a 4-byte name length, the
// name, an 8-byte data length and the data. The lengths are copied in the machine's own byte
// order. A file "a/b" holding "x" adds 4 + 3 + 8 + 1 = 16 bytes.
std::string pack(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "VNPK1\n";
  for (const auto& [name, data] : files) {
    std::uint32_t n = static_cast<std::uint32_t>(name.size());
    std::uint64_t s = data.size();
    out.append(reinterpret_cast<const char*>(&n), 4).append(name);
    out.append(reinterpret_cast<const char*>(&s), 8).append(data);
  }
  return out;
}

// Runs one GET through the file server without a socket and hands back the captured reply. An
// empty range sends no Range header at all, which asks for the whole file.
http::Reply get(http::FileSystem& fs, std::string path, std::string range = "") {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  if (!range.empty()) r.header.set("Range", range);
  http::MemoryWriter w;
  http::serve_files(fs, r, w);
  return w.take_reply();
}

TEST(EmbeddedFS, ServesASubTreeWithFoldersAndRanges) {
  std::string blob = pack({{"frontend/dist/index.html", "<html>launcher</html>"},
                           {"frontend/dist/assets/app.js", "console.log(1)"},
                           {"swagger/swagger.json", "{}"}});
  auto files = launcher::EmbeddedFiles::parse(blob);
  ASSERT_TRUE(files) << files.error().text();
  auto fs = launcher::open_embedded_fs(*files, "frontend/dist");
  ASSERT_TRUE(fs) << fs.error().text();

  EXPECT_EQ(get(**fs, "/").body, "<html>launcher</html>");
  EXPECT_EQ(get(**fs, "/assets/app.js").header.get("Content-Type"), "text/javascript; charset=utf-8");
  auto listing = get(**fs, "/assets/");
  EXPECT_NE(listing.body.find("app.js"), std::string::npos);
  // "console." is 8 bytes long, so a range that starts at byte 8 leaves "log(1)", and the status
  // is 206 for partial content.
  auto part = get(**fs, "/assets/app.js", "bytes=8-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "log(1)");
  EXPECT_EQ(get(**fs, "/swagger/swagger.json").status, 404);  // other trees stay out of reach
  // Climbing with ".." must not leave the opened sub-tree, although the blob does hold that file.
  EXPECT_EQ(get(**fs, "/../swagger/swagger.json").status, 404);
}

TEST(EmbeddedFS, BadBlobsAndEmptyTreesFail) {
  EXPECT_FALSE(launcher::EmbeddedFiles::parse("nope"));
  std::string truncated = pack({{"a/b", "0123456789"}});
  // The length field still promises 10 bytes of data while 7 are left, so the parser has to
  // compare lengths with what remains.
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(launcher::EmbeddedFiles::parse(truncated));
  auto files = launcher::EmbeddedFiles::parse(pack({{"a/b", "x"}}));
  ASSERT_TRUE(files);
  // A folder name that matches no file is an error, not an empty file system.
  EXPECT_FALSE(launcher::open_embedded_fs(*files, "missing"));
}

TEST(EmbeddedFS, BuiltinTreesArePresent) {
  // Keys are full paths without a leading slash, unlike the paths in requests.
  const auto& files = launcher::EmbeddedFiles::builtin().files();
  EXPECT_TRUE(files.contains("frontend/dist/index.html"));
  EXPECT_TRUE(files.contains("swagger/index.html"));
  EXPECT_TRUE(files.contains("swagger/swagger.json"));
  EXPECT_TRUE(files.contains("swagger/swagger-initializer.js"));
  EXPECT_TRUE(files.contains("swagger/swagger-ui-bundle.js"));
}

// The edges of http::File that every file system the static file server serves from agrees
// on, held to one table over a folder on disk and an embedded tree with the same files: a seek
// past the end, a seek no position can hold, a folder's stat, a second close.
namespace file_edges {

namespace fs = std::filesystem;

// Adding a positive number to this overflows a 64-bit position, which is what the refused seeks
// rely on.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 11 bytes long; the expected positions and tails below are worked out from that.
const std::string kText = "hello, file";

// "/a.txt" holding kText and the folder "/d" holding "/d/b.txt", from each kind of tree.
class FileEdges : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The parameter is a C string, so it is turned into a std::string to compare the text and not
    // the pointers.
    if (std::string(GetParam()) == "embedded") {
      blob_ = pack({{"t/a.txt", kText}, {"t/d/b.txt", "b"}});
      auto files = launcher::EmbeddedFiles::parse(blob_);
      ASSERT_TRUE(files) << files.error().text();
      // The parsed files move into a member before the tree is opened, because the local result
      // ends with this branch while fs_ is used for the whole test.
      files_ = std::make_unique<launcher::EmbeddedFiles>(std::move(*files));
      auto opened = launcher::open_embedded_fs(*files_, "t");
      ASSERT_TRUE(opened) << opened.error().text();
      fs_ = *opened;
    } else {
      std::string pattern = (fs::temp_directory_path() / "file-edges-XXXXXX").string();
      // mkdtemp replaces the X characters in place, so pattern holds the real folder name only
      // after the call. dir_ is set after that succeeds, and TearDown has nothing to remove if it
      // fails.
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      dir_ = pattern;
      fs::create_directory(dir_ / "d");
      // The unnamed stream is closed at the end of the statement, so the bytes are written out
      // before the folder is opened as a tree.
      std::ofstream(dir_ / "a.txt") << kText;
      std::ofstream(dir_ / "d" / "b.txt") << "b";
      fs_ = std::make_shared<http::DirFileSystem>(dir_);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // ASSERT macros need a void function, so a failed open is recorded with EXPECT and returned as
  // null. Callers must check the pointer before using it.
  std::unique_ptr<http::File> open(const char* name) {
    auto f = fs_->open(name);
    EXPECT_TRUE(f) << f.error().text();
    return f ? std::move(*f) : nullptr;
  }

  // Members are destroyed in reverse order, so fs_ goes first, then files_, then blob_.
  std::string blob_;
  std::unique_ptr<launcher::EmbeddedFiles> files_;
  fs::path dir_;
  std::shared_ptr<http::FileSystem> fs_;
};

TEST_P(FileEdges, SeeksPastTheEndAreKeptAndReadNothing) {
  const std::int64_t size = static_cast<std::int64_t>(kText.size());
  struct Case {
    const char* what;
    std::int64_t offset;
    http::Whence whence;
    std::int64_t position;
  };
  // With 11 bytes of text, a MiB past the end is 11 + 1048576 = 1048587. The last case starts from
  // position 0 of a fresh file and lands on 1048576.
  for (const Case& c : std::vector<Case>{{"to the end", 0, http::Whence::end, size},
                                         {"one past the end", size + 1, http::Whence::start, size + 1},
                                         {"a MiB past the end", 1 << 20, http::Whence::end, size + (1 << 20)},
                                         {"from the position", 1 << 20, http::Whence::current, 1 << 20}}) {
    SCOPED_TRACE(c.what);
    auto f = open("/a.txt");
    ASSERT_TRUE(f);
    auto at = f->seek(c.offset, c.whence);
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(*at, c.position);
    // The filler shows that a read past the end leaves the buffer untouched as well as returning
    // 0.
    std::string buf(8, '#');
    auto n = f->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(buf, "########");
    // Back from there, the bytes are read as from any other place.
    ASSERT_EQ(f->seek(-3, http::Whence::end).value_or(-1), size - 3);
    n = f->read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(buf.substr(0, *n), "ile");
  }
}

TEST_P(FileEdges, SeeksBeforeTheStartOrBeyondAnyPositionFailAndLeaveThePosition) {
  struct Case {
    const char* what;
    std::int64_t offset;
    http::Whence whence;
  };
  // From position 6 in 11 bytes, the targets are -1, 11 - 100 = -89, kMax + 11 and kMax + 6. The
  // last two do not fit a signed 64-bit number, so they have to be caught before the addition.
  for (const Case& c : std::vector<Case>{{"before the start", -1, http::Whence::start},
                                         {"before the start from the end", -100, http::Whence::end},
                                         {"past the largest from the end", kMax, http::Whence::end},
                                         {"past the largest from the position", kMax, http::Whence::current}}) {
    SCOPED_TRACE(c.what);
    auto f = open("/a.txt");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->seek(6, http::Whence::start).value_or(-1), 6);
    EXPECT_FALSE(f->seek(c.offset, c.whence));
    std::string buf(16, '\0');
    auto n = f->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().text();
    // Reading from offset 6 gives the space and "file", which proves that the refused seek moved
    // nothing.
    EXPECT_EQ(buf.substr(0, *n), " file");
  }
}

TEST_P(FileEdges, AFolderStatsAsAFolderOfSizeZeroAndReadsNothing) {
  for (const char* name : {"/d", "/"}) {
    SCOPED_TRACE(name);
    auto f = open(name);
    ASSERT_TRUE(f);
    auto st = f->stat();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->is_dir);
    EXPECT_EQ(st->size, 0);
    char c = 0;
    // Reading a folder is an error and not an end of file, which would be a successful read of 0
    // bytes.
    EXPECT_FALSE(f->read(&c, 1));
    auto listed = f->read_dir();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_FALSE(listed->empty());
  }
  auto d = open("/d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stat().value().name, "d");
  auto file = open("/a.txt");
  ASSERT_TRUE(file);
  auto st = file->stat();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ(st->size, static_cast<std::int64_t>(kText.size()));
  EXPECT_EQ(st->name, "a.txt");
  EXPECT_FALSE(file->read_dir());
}

TEST_P(FileEdges, ASecondCloseSucceedsAndDoesNothing) {
  for (const char* name : {"/a.txt", "/d"}) {
    SCOPED_TRACE(name);
    auto f = open(name);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->close());
    EXPECT_TRUE(f->close());
  }
}

// The parameter text becomes the suffix of each test name, so it may hold only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Trees, FileEdges, ::testing::Values("embedded", "folder"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace file_edges

}  // namespace
