// The walk every tree walk by descriptors takes: it hands out each folder's names in sorted
// order, goes down only where the caller enters, comes back up through the folder entered from,
// lists a folder again on asking, and stops rather than go on elsewhere when a folder it is in
// was moved meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/files/folder_cursor.h"
#include "support.h"

namespace {

using storage::files::FolderCursor;
using storage::files::FolderWalk;

// Walks the tree at `top`, going into every folder, and tells what it met: "name" for an
// entry, "> name" when a folder is entered, "< name" when it is left.
std::vector<std::string> events_of(const std::string& top) {
  // The cursor holds the open folder and the walk moves it, so cursor.fd() refers to whichever
  // folder the walk is in at that moment.
  FolderCursor cursor;
  EXPECT_EQ(cursor.start(AT_FDCWD, top), 0);
  FolderWalk walk(cursor);
  // Entering a folder does not list it: a listing is asked for at the start and again after each
  // enter, before next is called.
  EXPECT_EQ(walk.list(), 0);
  std::vector<std::string> events;
  for (;;) {
    if (walk.next() == FolderWalk::Step::leave) {
      // Names used up at depth 0 mean the whole tree is done; deeper down they mean going back to
      // the parent.
      if (walk.depth() == 0) break;
      // The folder's name is taken before leaving, since afterwards the walk stands in the parent.
      events.push_back("< " + walk.folder());
      EXPECT_EQ(walk.leave(), 0);
      continue;
    }
    const std::string entry = walk.name();
    events.push_back(entry);
    struct stat st {};
    // Not following links makes a link to a folder look like a link, so it is reported but never
    // entered.
    EXPECT_EQ(::fstatat(cursor.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    if (!S_ISDIR(st.st_mode)) continue;
    // Passing the stat result ties the enter to the entry just looked at; another one under that
    // name is refused with ESTALE.
    EXPECT_EQ(walk.enter(entry, &st), 0);
    events.push_back("> " + walk.folder());
    EXPECT_EQ(walk.list(), 0);
  }
  return events;
}

TEST(FolderWalk, GoesDepthFirstInNameOrderAndComesBackThroughEachFolder) {
  test_support::TempDir dir("varnic-walk");
  dir.write("top/c/e/f", "");
  dir.write("top/c/d", "");
  dir.write("top/a", "");
  std::filesystem::create_directories(dir.file("top/b"));
  std::filesystem::create_symlink("c", dir.file("top/link"));
  // After "> b" and "< b" the walk goes on with "c", so the parent's remaining names survive a
  // visit below. "link" points at a folder but has no "> link".
  const std::vector<std::string> want = {"a", "b",   "> b", "< b", "c",   "> c", "d",
                                         "e", "> e", "f",   "< e", "< c", "link"};
  EXPECT_EQ(events_of(dir.file("top")), want);
}

TEST(FolderWalk, ListsAFolderAgainOnAskingAndGoesOnWithItsNewNames) {
  test_support::TempDir dir("varnic-walk");
  dir.write("top/a", "");
  FolderCursor cursor;
  ASSERT_EQ(cursor.start(AT_FDCWD, dir.file("top")), 0);
  FolderWalk walk(cursor);
  ASSERT_EQ(walk.list(), 0);
  ASSERT_EQ(walk.next(), FolderWalk::Step::entry);
  EXPECT_EQ(walk.name(), "a");
  dir.write("top/b", "");
  EXPECT_EQ(walk.next(), FolderWalk::Step::leave) << "the listing is the one taken";
  // Listing again starts over from the first name, so "a" is handed out a second time before "b".
  ASSERT_EQ(walk.list(), 0);
  EXPECT_EQ(walk.names(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(walk.next(), FolderWalk::Step::entry);
  EXPECT_EQ(walk.name(), "a");
  ASSERT_EQ(walk.next(), FolderWalk::Step::entry);
  EXPECT_EQ(walk.name(), "b");
  EXPECT_EQ(walk.next(), FolderWalk::Step::leave);
  EXPECT_EQ(walk.leave(), EINVAL) << "the folder begun in is not left";
}

TEST(FolderWalk, AFolderMovedWhileTheWalkIsInItStopsTheWayBack) {
  test_support::TempDir dir("varnic-walk");
  dir.write("top/in/x", "");
  std::filesystem::create_directories(dir.file("elsewhere"));
  FolderCursor cursor;
  ASSERT_EQ(cursor.start(AT_FDCWD, dir.file("top")), 0);
  FolderWalk walk(cursor);
  ASSERT_EQ(walk.list(), 0);
  ASSERT_EQ(walk.next(), FolderWalk::Step::entry);
  // The stat argument is optional; without it the entry is opened by name alone.
  ASSERT_EQ(walk.enter(walk.name()), 0);
  ASSERT_EQ(walk.list(), 0);
  // The open folder stays usable after the rename and its names are already listed, so "x" is
  // still handed out. Only the way back is affected, as the folder's parent is now "elsewhere" and
  // not "top".
  ASSERT_EQ(std::rename(dir.file("top/in").c_str(), dir.file("elsewhere/in").c_str()), 0);
  ASSERT_EQ(walk.next(), FolderWalk::Step::entry);
  EXPECT_EQ(walk.name(), "x");
  EXPECT_EQ(walk.next(), FolderWalk::Step::leave);
  EXPECT_EQ(walk.leave(), ESTALE);
  EXPECT_EQ(walk.depth(), 1u) << "the walk stays in the folder it could not leave";
  EXPECT_EQ(walk.folder(), "in");
}

TEST(FolderWalk, EntersNoLinkAndNoOtherEntryThanTheOneSeen) {
  test_support::TempDir dir("varnic-walk");
  std::filesystem::create_directories(dir.file("top/real"));
  std::filesystem::create_directories(dir.file("top/other"));
  std::filesystem::create_directory_symlink("real", dir.file("top/link"));
  FolderCursor cursor;
  ASSERT_EQ(cursor.start(AT_FDCWD, dir.file("top")), 0);
  FolderWalk walk(cursor);
  ASSERT_EQ(walk.list(), 0);
  struct stat other {};
  // The identity of a different folder, used below to stand for an entry swapped between the look
  // and the enter.
  ASSERT_EQ(::stat(dir.file("top/other").c_str(), &other), 0);
  const int through_link = walk.enter("link");
  // Opening a link as a folder without following it may fail with either error, so both are
  // accepted.
  EXPECT_TRUE(through_link == ELOOP || through_link == ENOTDIR) << through_link;
  EXPECT_EQ(walk.enter("real", &other), ESTALE);
  // A refused enter changes nothing: the walk stays at its depth with its listing intact, and the
  // caller can go on to the next name.
  EXPECT_EQ(walk.depth(), 0u);
  EXPECT_EQ(walk.names(), (std::vector<std::string>{"link", "other", "real"})) << "the listing stays";
}

TEST(FolderNames, LeaveOutTheDotsAndStopWhenTheTakerSaysSo) {
  test_support::TempDir dir("varnic-walk");
  for (const char* name : {"one", "two", "three", ".hidden"}) dir.write(name, "");
  FolderCursor cursor;
  ASSERT_EQ(cursor.start(AT_FDCWD, dir.str()), 0);
  std::vector<std::string> names;
  ASSERT_EQ(storage::files::folder_names(cursor.fd(), names), 0);
  // folder_names promises no order here, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "three", "two"}));
  int taken = 0;
  // Opening "." anew gives a descriptor with a read position of its own, so the listing above does
  // not affect this one.
  const int listed = ::openat(cursor.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(listed, 0);
  // The taker answers true for the first name and false for the second, which ends the listing at
  // 2 of the 4 names. Stopping early is not an error, so the result is still 0.
  EXPECT_EQ(storage::files::for_each_name(listed, [&](const std::string&) { return ++taken < 2; }), 0);
  EXPECT_EQ(taken, 2);
}

}  // namespace
