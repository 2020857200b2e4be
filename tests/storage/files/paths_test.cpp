/*
 * Checks the free functions that make and remove links and hide files, using real entries in a
 * folder of each test's own. Every test compares the returned path or exact error text and then
 * looks at the disk, since a refused call must leave both names as they were. Paths are joined as
 * plain text by PathsDir, so names with a NUL byte reach the functions whole.
 */
#include "storage/files/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace storage::files {
namespace {

namespace fs = std::filesystem;

// The test's folder; `dir / name` joins as text, so a name may carry bytes a path would refuse.
class PathsDir : public test_support::TempDir {
 public:
  PathsDir() : test_support::TempDir("files-paths") {}
  // Adds one slash and the name as it is, with no clean-up, so `folder/` keeps its trailing slash.
  std::string operator/(std::string_view name) const { return str() + "/" + std::string(name); }
};

void write(const std::string& p, const std::string& text) { test_support::write_file(p, text); }
std::string read(const std::string& p) { return test_support::read_file(p); }

TEST(Paths, Symlinks) {
  PathsDir dir;
  write(dir / "target", "t");
  // Only `target` exists so far, so the call has to create the parents `a/b` itself.
  ASSERT_TRUE(create_symlink(dir / "target", dir / "a/b/link"));
  EXPECT_EQ(read(dir / "a/b/link"), "t");
  auto again = create_symlink(dir / "target", dir / "a/b/link");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "symlink already exists");
  ASSERT_TRUE(remove_symlink(dir / "a/b/link"));
  // Removing the link must leave its target alone.
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_FALSE(fs::is_symlink(dir / "a/b/link"));

  // A broken link: creating over it fails in the system call, removing says it does not exist.
  fs::create_symlink(dir / "gone", dir / "broken");
  auto over = create_symlink(dir / "target", dir / "broken");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("File exists"), std::string::npos);
  auto rm = remove_symlink(dir / "broken");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().text(), "symlink does not exist");

  const std::string nul = dir / std::string("x\0y", 3);
  // Both calls run while the list is built, before the first check in the loop.
  for (auto r : {create_symlink(dir / "target", nul), remove_symlink(nul)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid-file-name");
    EXPECT_EQ(r.error().text(), "[invalid-file-name]: File name contains invalid characters");
  }
  // Had the name been cut at the NUL, a link called `x` would be here.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Paths, HideFile) {
  PathsDir dir;
  write(dir / "report.txt", "new");
  auto hidden = hide_file(dir / "report.txt");
  ASSERT_TRUE(hidden) << hidden.error().text();
  EXPECT_EQ(*hidden, dir / ".report.txt");
  EXPECT_EQ(read(dir / ".report.txt"), "new");
  EXPECT_FALSE(fs::exists(dir / "report.txt"));
  // A name that already starts with a dot comes back unchanged and gets no second one.
  EXPECT_EQ(*hide_file(dir / ".report.txt"), dir / ".report.txt");

  // An existing hidden name is never replaced: both entries stay.
  write(dir / "report.txt", "other");
  auto clash = hide_file(dir / "report.txt");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "failed to rename '" + (dir / "report.txt") + "' to '" + (dir / ".report.txt") +
                                      "': [file-exists]: File already exists at destination");
  // The code must survive the rename text wrapped around it, because callers test for the code and
  // not the words.
  EXPECT_TRUE(base::has_code(clash.error(), "file-exists"));
  EXPECT_EQ(read(dir / "report.txt"), "other");
  EXPECT_EQ(read(dir / ".report.txt"), "new");

  fs::create_directory(dir / "folder");
  // The trailing slash is dropped before the name is taken, so `folder/` becomes `.folder`.
  // Otherwise the last part would be empty.
  EXPECT_EQ(*hide_file(dir / "folder/"), dir / ".folder");

  struct Case {
    std::string path, error;
  };
  // A path made only of slashes counts as the root, however many there are, and the empty path has
  // its own message. Each case is refused on its text alone.
  for (const auto& c : std::vector<Case>{{"", "empty path given"},
                                         {"/", "cannot hide root directory"},
                                         {"///", "cannot hide root directory"},
                                         {dir / ".", "cannot hide '.' or '..' pseudo-directories"},
                                         {"..", "cannot hide '.' or '..' pseudo-directories"},
                                         {dir / std::string("a\0b", 3), "[invalid-file-name]: File name contains invalid characters"}}) {
    auto r = hide_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A missing file passes the checks on its name and fails only in the rename, so the message
  // holds the system's reason inside the outer text.
  auto missing = hide_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to rename '" + (dir / "missing") + "' to '" + (dir / ".missing") +
                                        "': rename " + (dir / "missing") + " " + (dir / ".missing") +
                                        ": No such file or directory");
}

}  // namespace
}  // namespace storage::files
