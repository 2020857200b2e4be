/*
 * Checks how a path on disk becomes a file record: its kind, size, permissions, MIME type, hidden
 * flag and link target, and which keys its JSON carries. The disk cases make a real entry in a
 * temporary folder and pass it through entry_of, which stats the path and builds the record from
 * the result. Kinds that are awkward to make or to reach that way are tested on a FileInfo filled
 * in by hand. The last case pins the texts of the shared error values.
 */
#include "storage/files/file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/json/writer.h"
#include "storage/files/errors.h"
#include "support.h"

namespace {

using storage::files::File;
using storage::files::FileInfo;

// An encoding error comes back as its text, so it appears in the message of the check that fails.
std::string json_of(const File& f) {
  auto j = base::json::encode(f);
  return j ? *j : j.error().text();
}

// When the stat fails, the failure is recorded and an empty FileInfo stands in, so the calling
// test goes on to its own checks.
File entry_of(const std::string& path) {
  auto info = storage::files::stat_path(path, true);
  EXPECT_TRUE(info) << info.error().text();
  return storage::files::new_directory_entry(path, info ? *info : FileInfo{});
}

TEST(FileRecord, RegularFileHasNoLinkOrErrorKey) {
  test_support::TempDir dir;
  dir.write("notes.txt", "hello");
  const File f = entry_of(dir.file("notes.txt"));
  EXPECT_EQ(f.type, "file");
  EXPECT_EQ(f.name, "notes.txt");
  EXPECT_EQ(f.size, 5);
  EXPECT_FALSE(f.hidden);
  EXPECT_EQ(f.mime_type, "text/plain; charset=utf-8");
  const std::string json = json_of(f);
  EXPECT_EQ(json.find("\"link\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
  // A key that must be present also shows that the two absences above were read from a real record
  // and not from an error's text.
  EXPECT_NE(json.find("\"mimeType\""), std::string::npos) << json;
}

// The kind decides before the extension does, so ".zip" must not make the folder an archive.
TEST(FileRecord, DirectoryIsInodeDirectoryWhateverItsExtension) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir.file("archive.zip"));
  const File f = entry_of(dir.file("archive.zip"));
  EXPECT_EQ(f.type, "directory");
  EXPECT_EQ(f.mime_type, "inode/directory");
}

TEST(FileRecord, MimeTypeByExtension) {
  const struct {
    const char* path;
    // Only the last extension of the last path part counts, in either case: "x.tar.gz" is gzip,
    // and the dot in "/d.txt/plain" belongs to a folder.
    const char* want;
  } cases[] = {{"/d/noext", ""},         {"/d/x.unknownext", ""}, {"/d/A.TXT", "text/plain; charset=utf-8"},
               {"/d.txt/plain", ""},     {"/d/x.tar.gz", "application/gzip"}, {"/d/p.png", "image/png"}};
  for (const auto& c : cases) EXPECT_EQ(storage::files::mime_type_by_extension(c.path), c.want) << c.path;
}

TEST(FileRecord, DotNamesAreHidden) {
  // The name in the info decides, not the path argument: here the path has no dot name, and below
  // only the path has one.
  for (const char* name : {".profile", ".", ".."}) {
    FileInfo info;
    info.name = name;
    EXPECT_TRUE(*storage::files::is_file_hidden(info, "/ignored/path")) << name;
  }
  FileInfo plain;
  plain.name = "plain";
  EXPECT_FALSE(*storage::files::is_file_hidden(plain, "/x/.hidden"));
}

TEST(FileRecord, LinkCarriesItsTargetsKindAndItsOwnTarget) {
  test_support::TempDir dir;
  dir.write("bin/app", "1234567");
  ASSERT_EQ(::symlink("bin/app", dir.file("current").c_str()), 0);
  const File f = entry_of(dir.file("current"));
  // The kind is that of the file pointed to, while link_target keeps the link's own text, relative
  // as it was written.
  EXPECT_EQ(f.type, "file");
  EXPECT_EQ(f.size, 7);
  EXPECT_EQ(f.link_target, "bin/app");
  EXPECT_NE(json_of(f).find("\"link\":\"bin/app\""), std::string::npos);
}

TEST(FileRecord, KindsOfIrregularEntries) {
  test_support::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  EXPECT_EQ(entry_of(dir.file("pipe")).type, "namedpipe");

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir.file("s");
  // Strictly less, because the copy below also takes the terminating zero byte.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Binding is what creates the socket's entry on disk; nothing needs to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(entry_of(sock).type, "socket");
  ::close(fd);

  // Making a real device node needs privileges, so the mode is set by hand.
  FileInfo dev;
  dev.name = "tty0";
  dev.mode = S_IFCHR | 0620;
  EXPECT_EQ(storage::files::entry_type_from_info(dev), "unknown");
  // entry_of reports the target's kind for a link, so this answer is checked from the mode alone.
  FileInfo link;
  link.mode = S_IFLNK | 0777;
  EXPECT_EQ(storage::files::entry_type_from_info(link), "symlink");
}

TEST(FileRecord, PermLeavesOutSetIdBits) {
  test_support::TempDir dir;
  dir.write("f", "");
  ASSERT_EQ(::chmod(dir.file("f").c_str(), 04750), 0);
  // 04750 is the set-user-ID bit plus 0750, and 0750 is 7*64 + 5*8 = 488. With the bit kept it
  // would be 2536.
  EXPECT_EQ(entry_of(dir.file("f")).perm, 488u);
}

TEST(FileErrors, CodesAndTexts) {
  const struct {
    const base::Error& err;
    const char* text;
  } cases[] = {
      {storage::files::err_dne(), "[path-dne]: path does not exist"},
      {storage::files::err_not_directory(), "[not-a-directory]: path does not refer to a directory"},
      {storage::files::err_directory(), "[is-directory]: path refers to a directory"},
      {storage::files::err_file_exists(), "[file-exists]: File already exists at destination"},
      {storage::files::err_read_only(), "[dest-read-only]: Cannot perform operation, destination read-only"},
      {storage::files::err_empty_file_name(), "[empty-file-name]: File name cannot be empty"},
      {storage::files::err_invalid_file_name(), "[invalid-file-name]: File name contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.text);
  // Both calls must give the same object, not merely equal ones.
  EXPECT_EQ(&storage::files::err_dne(), &storage::files::err_dne());
}

}  // namespace
