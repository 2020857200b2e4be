/*
 * Checks file serving at two levels: one test runs file_server behind a real server and asks it
 * with curl, the others call serve_files on a request built in memory. The fixture writes a fresh
 * folder for each of its tests and serves only the subfolder root. Two hand-written file systems
 * then take the folder's place, to see which status and body come out when a folder cannot be
 * opened or a file cannot seek.
 */
#include "net/http/file_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <map>

#include "net/http/dir_file_system.h"
#include "net/http/memory_writer.h"
#include "net/http/test_support.h"

namespace http {
namespace {

// Runs serve_files on one request without a network: the target is parsed into the request, the
// headers are set on it, and the reply is taken from a MemoryWriter.
Reply get(FileSystem& fs, std::string target, std::string method = "GET",
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  EXPECT_TRUE(Request::parse_target(target, req));
  for (auto& [k, v] : headers) req.header.set(k, v);
  MemoryWriter w;
  serve_files(fs, req, w);
  Reply r = w.take_reply();
  // MemoryWriter leaves the status at 0 when only a body was written. An HTTP server sends 200 for
  // that, so the tests can compare with 200.
  if (r.status == 0) r.status = 200;
  return r;
}

// Only root is served. outside.txt lies beside it and holds a word that no file in root holds, so
// finding that word in a reply means the folder was left.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("root/index.html", "<html>home</html>");
    dir_.write("root/docs/a.txt", "alpha");
    dir_.write("root/docs/b&c.css", "body{}");
    dir_.write("root/docs/what?.js", "x()");
    dir_.write("root/docs/a:b", "colon");
    dir_.write("root/docs/sub/deep.json", "{}");
    dir_.write("root/docs/<tag>", "t");
    dir_.write("root/page", "  <!DOCTYPE html><p>no extension</p>");
    dir_.write("root/notes", "just words");
    // The length is given because a C string would end at the NUL, the third byte, and leave two
    // bytes.
    dir_.write("root/blob", std::string("\x01\x02\x00\x03", 4));
    dir_.write("root/app.mjs", "export {}");
    dir_.write("root/digits.txt", "0123456789");
    dir_.write("root/empty.txt", "");
    dir_.write("outside.txt", "secret");
    // A fixed modification time, so that conditional requests are predictable.
    utimbuf times{1136214245, 1136214245};
    ::utime((dir_.path() / "root/digits.txt").c_str(), &times);
    fs_ = std::make_shared<DirFileSystem>(dir_.path() / "root");
  }
  test::TempDir dir_;
  std::shared_ptr<DirFileSystem> fs_;
};

TEST_F(FileServerTest, FolderServesIndexAndRedirects) {
  Reply home = get(*fs_, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<html>home</html>");
  EXPECT_EQ(home.header.get("Content-Type"), "text/html; charset=utf-8");

  // The locations are relative, so the client resolves them against the path it asked for: docs/
  // from /docs gives /docs/, and ../a.txt from /docs/a.txt/ gives /docs/a.txt. A query is carried
  // over.
  struct Case {
    std::string target, location;
  } redirects[] = {
      {"/index.html", "./"},
      {"/index.html?x=1", "./?x=1"},
      {"/docs", "docs/"},
      {"/docs?secret=s", "docs/?secret=s"},
      {"/docs/a.txt/", "../a.txt"},
      {"/docs/sub", "sub/"},
  };
  for (const auto& c : redirects) {
    Reply r = get(*fs_, c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header.get("Location"), c.location) << c.target;
  }
}

TEST_F(FileServerTest, FolderWithoutIndexIsListed) {
  Reply r = get(*fs_, "/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "text/html; charset=utf-8");
  // Entries come in byte order, so < precedes the letters and a.txt precedes a:b. A bare a:b would
  // be read as a link with the scheme a, hence the ./ before it. An unescaped ? would start a
  // query, hence %3F.
  EXPECT_EQ(r.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Ctag%3E\">&lt;tag&gt;</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"b&c.css\">b&amp;c.css</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"what%3F.js\">what?.js</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, ContentTypes) {
  // The first five targets have an extension to go by. The last three have none, so their content
  // decides: /page is HTML despite its leading spaces, and the control bytes of /blob make it
  // binary.
  struct Case {
    std::string target, type;
  } cases[] = {
      {"/docs/a.txt", "text/plain; charset=utf-8"},
      {"/docs/b&c.css", "text/css; charset=utf-8"},
      {"/docs/what%3F.js", "text/javascript; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/docs/sub/deep.json", "application/json"},
      {"/page", "text/html; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Reply r = get(*fs_, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header.get("Content-Type"), c.type) << c.target;
  }
  // Sniffing rewinds: the whole file is still sent.
  EXPECT_EQ(get(*fs_, "/page").body, "  <!DOCTYPE html><p>no extension</p>");
  EXPECT_EQ(get(*fs_, "/blob").body, std::string("\x01\x02\x00\x03", 4));
}

TEST_F(FileServerTest, MissingAndEscapingPathsAre404) {
  // /docs/a.txt/more treats a file as a folder; the last two climb above root, towards a file that
  // exists there. The body is the same for each, so a reply does not tell an escape from a plain
  // miss.
  for (std::string target : {"/nope.txt", "/docs/a.txt/more", "/../outside.txt", "/docs/../../outside.txt"}) {
    Reply r = get(*fs_, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

// Links out of the folder name no file, however they are reached; links that stay inside
// serve as their targets do. A name with a NUL in it names no file either.
TEST_F(FileServerTest, NothingOutsideTheFolderIsServedThroughALink) {
  // docs/up leads to root itself, which is inside, so /docs/up/notes is served.
  // /docs/up/outside.txt then means root/outside.txt, and /docs/up/up needs an entry named up in
  // root; neither exists.
  const auto root = dir_.path() / "root";
  std::filesystem::create_symlink(dir_.path() / "outside.txt", root / "out-absolute");
  std::filesystem::create_symlink("../outside.txt", root / "out-relative");
  std::filesystem::create_symlink("/etc", root / "etc");
  std::filesystem::create_symlink("..", root / "docs" / "up");
  std::filesystem::create_symlink("../../outside.txt", root / "docs" / "out-from-below");
  std::filesystem::create_symlink("a.txt", root / "docs" / "in-same");
  std::filesystem::create_symlink("../digits.txt", root / "docs" / "in-above");
  // /index.html%00.txt would give the index page if the name were cut at the NUL, as a C string
  // is, so the 404 shows that the name is taken whole.
  for (std::string target : {"/out-absolute", "/out-relative", "/etc/passwd", "/etc/", "/docs/up/outside.txt",
                             "/docs/out-from-below", "/docs/up/up/outside.txt", "/a%00b", "/index.html%00.txt"}) {
    Reply r = get(*fs_, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
  // The listing shows a link out as a link, not what it leads to.
  std::filesystem::create_symlink(dir_.path() / "outside.txt", root / "docs" / "sub" / "out-file");
  Reply listing = get(*fs_, "/docs/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("out-file"), std::string::npos) << listing.body;
  EXPECT_EQ(get(*fs_, "/docs/sub/out-file").status, 404);
  EXPECT_EQ(get(*fs_, "/docs/in-same").body, "alpha");
  EXPECT_EQ(get(*fs_, "/docs/in-above").body, "0123456789");
  EXPECT_EQ(get(*fs_, "/docs/up/notes").body, "just words");
}

TEST_F(FileServerTest, RangesAndConditionalsOverTheNetwork) {
  test::TestServer server(file_server(fs_));
  const std::string url = server.url("/digits.txt");

  auto whole = test::curl("", url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-length"), "10");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("last-modified"), "Mon, 02 Jan 2006 15:04:05 GMT");

  // The file has 10 bytes, at 0 to 9. An end past the file is cut, so 8-100 gives 8-9; a suffix of
  // 100 gives the whole file, still as 206. The range 10- is well formed but starts past the last
  // byte, so its 416 names the size; 5-2 and an unknown unit are malformed and get no
  // Content-Range.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"lines=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto r = test::curl("-H " + test::shell_quote("Range: " + c.range), url);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
  }

  // HTTP dates count whole seconds: a date equal to the file's gives 304, while one a second
  // earlier makes the file count as changed, and it is sent again.
  auto same = test::curl("-H 'If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT'", url);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.has("content-type"));
  auto older = test::curl("-H 'If-Modified-Since: Mon, 02 Jan 2006 15:04:04 GMT'", url);
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, "0123456789");
  // If-Range with another date: the range is ignored.
  auto changed = test::curl("-H 'Range: bytes=0-1' -H 'If-Range: Tue, 03 Jan 2006 00:00:00 GMT'", url);
  EXPECT_EQ(changed.status, 200);
  auto current = test::curl("-H 'Range: bytes=0-1' -H 'If-Range: Mon, 02 Jan 2006 15:04:05 GMT'", url);
  EXPECT_EQ(current.status, 206);

  auto head = test::curl("-I", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.body, "");

  // An empty file ignores the range rather than refusing it.
  auto empty = test::curl("-H 'Range: bytes=0-'", server.url("/empty.txt"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-length"), "0");

  auto redirect = test::curl("", server.url("/docs"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "docs/");
  auto missing = test::curl("", server.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// A file system like a bundle's archive: folders cannot be opened, and a file can only be
// rewound to its start.
class RewindOnlyFs : public FileSystem {
 public:
  std::map<std::string, std::string> files;  // "/d/x.js" -> content

  // An exact key opens a file. Otherwise a key below the name makes it a folder, as /d/x does for
  // /d; the name / gets no second slash, or no key would match. The folder error carries no code
  // and ends as a 500, while the coded ones end as 403 and 404.
  base::Result<std::unique_ptr<File>> open(std::string_view name) override {
    std::string n(name);
    if (n == "/secret") return base::fail_code(std::string(kErrPermission), "open /secret: permission denied");
    auto it = files.find(n);
    if (it != files.end()) return std::make_unique<RewindFile>(n, it->second);
    for (const auto& [path, content] : files) {
      if (path.starts_with(n == "/" ? "/" : n + "/")) {
        return base::fail("Open: " + n + " is a directory");
      }
    }
    return base::fail_code(std::string(kErrNotExist), "open " + n + ": file does not exist");
  }

 private:
  class RewindFile : public File {
   public:
    RewindFile(std::string path, std::string content) : path_(std::move(path)), content_(std::move(content)) {}
    base::Result<std::size_t> read(char* buf, std::size_t n) override {
      // pos_ never passes the end, so the subtraction cannot wrap; at the end k is 0, which tells
      // the reader that the file is over.
      std::size_t k = std::min(n, content_.size() - pos_);
      std::copy_n(content_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    // Refuses any move but the one back to the start. The message drops the path's leading slash,
    // so /d/x reads as d/x in the 416 that the test expects.
    base::Result<std::int64_t> seek(std::int64_t offset, Whence whence) override {
      if (offset != 0 || whence != Whence::start) return base::fail("unsupported Seek in " + path_.substr(1));
      pos_ = 0;
      return 0;
    }
    base::Result<FileInfo> stat() override {
      FileInfo info;
      info.name = path_.substr(path_.rfind('/') + 1);
      info.size = static_cast<std::int64_t>(content_.size());
      return info;
    }
    base::Result<std::vector<FileInfo>> read_dir() override { return base::fail("not a directory"); }
    base::Result<void> close() override { return {}; }

   private:
    std::string path_;
    std::string content_;
    std::size_t pos_ = 0;
  };
};

TEST(FileServerRewindOnly, SniffsRewindsAndRefusesLaterRanges) {
  RewindOnlyFs fs;
  fs.files["/d/x"] = "<html><body>bundle page</body></html>";
  fs.files["/d/y.css"] = "p{}";

  Reply page = get(fs, "/d/x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<html><body>bundle page</body></html>");
  // No modification time known: no Last-Modified, and If-Modified-Since is ignored.
  EXPECT_FALSE(page.header.has("Last-Modified"));
  EXPECT_EQ(get(fs, "/d/y.css", "GET", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}).status, 200);

  // Bytes 0-5 can be reached by rewinding alone. The next range starts at 6, so its seek fails and
  // the message becomes the body of a 416.
  Reply first = get(fs, "/d/x", "GET", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, "<html>");
  Reply later = get(fs, "/d/x", "GET", {{"Range", "bytes=6-"}});
  EXPECT_EQ(later.status, 416);
  EXPECT_EQ(later.body, "unsupported Seek in d/x\n");

  Reply folder = get(fs, "/d/");
  EXPECT_EQ(folder.status, 500);
  EXPECT_EQ(folder.body, "500 Internal Server Error\n");
  Reply root = get(fs, "/");
  EXPECT_EQ(root.status, 500);
  Reply refused = get(fs, "/secret");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "403 Forbidden\n");
  EXPECT_EQ(get(fs, "/none").status, 404);
}

// A name without an extension forces the type to be read from the content, after which the file
// must go back to its start. When that fails the first byte is already used up, so the answer must
// be an error and not a shortened body.
TEST(FileServerRewindOnly, SniffFailureToRewindIs500) {
  class NoSeekFs : public FileSystem {
   public:
    base::Result<std::unique_ptr<File>> open(std::string_view) override {
      class F : public File {
       public:
        base::Result<std::size_t> read(char* buf, std::size_t n) override {
          if (done_ || n == 0) return std::size_t{0};
          done_ = true;
          buf[0] = 'x';
          return std::size_t{1};
        }
        base::Result<std::int64_t> seek(std::int64_t, Whence) override { return base::fail("no seek"); }
        base::Result<FileInfo> stat() override {
          FileInfo i;
          i.name = "noext";
          i.size = 1;
          return i;
        }
        base::Result<std::vector<FileInfo>> read_dir() override { return base::fail("no"); }
        base::Result<void> close() override { return {}; }

       private:
        bool done_ = false;
      };
      return std::make_unique<F>();
    }
  } fs;
  Reply r = get(fs, "/noext");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "seeker can't seek\n");
}

}  // namespace
}  // namespace http
