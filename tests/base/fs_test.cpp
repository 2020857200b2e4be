// Folders made with their mode whatever the umask; sending a whole buffer on a socket: short
// sends are continued, a peer that has gone is an error and never a signal; a rename that never
// replaces what stands at its target.
#include "base/fs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace {

TEST(SendAll, SendsEveryByteAndAGonePeerIsAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string bytes(4 << 20, 'v');  // far more than the socket's buffer
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(base::send_all(fds[0], bytes));
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_EQ(got, bytes);

  ::close(fds[1]);
  auto gone = base::send_all(fds[0], "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "write: Broken pipe");
  ::close(fds[0]);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MakeDirectories, FoldersItMakesGetTheModeWhateverTheUmaskAndOthersKeepTheirs) {
  test_support::TempDir tmp("varnic-fs");
  const std::string root = tmp.str();
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  for (mode_t mask : {mode_t{002}, mode_t{022}, mode_t{077}}) {
    const std::string top = root + "/m" + std::to_string(mask);
    const mode_t old = ::umask(mask);
    auto made = base::make_directories(top + "/a//b/", 0755);
    ::umask(old);
    ASSERT_TRUE(made) << made.error().text();
    for (const std::string& dir : {top, top + "/a", top + "/a/b"}) EXPECT_EQ(mode_of(dir), 0755u) << dir << " " << mask;
  }
  EXPECT_TRUE(base::make_directories(root + "/m2/a", 0700));
  EXPECT_EQ(mode_of(root + "/m2/a"), 0755u);  // already there
  EXPECT_EQ(mode_of(root), 0700u);

  ASSERT_TRUE(base::write_file(root + "/file", "x", 0600));
  auto blocked = base::make_directories(root + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + root + "/file: Not a directory");
}

TEST(RenameNoReplace, RenamesOnlyOntoAFreeName) {
  test_support::TempDir tmp("varnic-fs");
  tmp.write("a", "first");
  auto moved = base::rename_no_replace(tmp.file("a"), tmp.file("b"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(test_support::read_file(tmp.file("b")), "first");

  // A taken name, whether a file or a dangling link, is left as it is and so is the source.
  tmp.write("c", "second");
  ASSERT_EQ(::symlink("nowhere", tmp.file("dangling").c_str()), 0);
  for (const std::string taken : {"b", "dangling"}) {
    auto kept = base::rename_no_replace(tmp.file("c"), tmp.file(taken));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_FALSE(*kept) << taken;
  }
  EXPECT_EQ(test_support::read_file(tmp.file("b")), "first");
  EXPECT_EQ(test_support::read_file(tmp.file("c")), "second");

  auto missing = base::rename_no_replace(tmp.file("none"), tmp.file("d"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "rename " + tmp.file("none") + " " + tmp.file("d") + ": No such file or directory");
}

}  // namespace
