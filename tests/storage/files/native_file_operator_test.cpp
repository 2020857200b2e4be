/*
 * Runs NativeFileOperator against real files, links, pipes and sockets in a temporary folder and
 * checks both its answers and what is left on disk. OperatorFixture builds the operator from its
 * options through make(), so a test that changes the options has to call make() again. Outside
 * programs are swapped for shell scripts from make_fake, which log their arguments for calls_of to
 * read back. MirrorFixture adds such scripts for the mount tools and a mount table file whose
 * content the tests write. Permission rules that go to the driver end up in RecordingDriver's
 * list.
 */
#include "storage/files/native_file_operator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/error.h"
#include "storage/files/errors.h"
#include "support.h"
#include "vmcontrol/streams/stream.h"

namespace {

namespace fs = std::filesystem;
using storage::files::File;
using storage::files::NativeFileOperator;

// A driver that counts the rules it is handed.
class RecordingDriver final : public storage::ACLsPermissionsDriver {
 public:
  // The rule itself is dropped and success is returned, so a test can check which path was handed
  // over and whether it was recursive, but not the owner or permissions.
  base::Result<> set_acl(const std::string& path, const storage::ACL&, bool recursive) override {
    calls.push_back(path + (recursive ? " recursive" : ""));
    return {};
  }
  // The suffix keeps this route apart from set_acl, so an exact comparison of the list also shows
  // which of the two was called.
  base::Result<> set_acl_at(int, const std::string& path, const storage::ACL&, bool recursive) override {
    calls.push_back(path + (recursive ? " recursive" : "") + " by descriptor");
    return {};
  }
  std::vector<std::string> calls;
};

// A program that appends its arguments, NUL-separated, as one line of `log` and exits with
// `status`.
std::string make_fake(const test_support::TempDir& dir, const std::string& name, int status) {
  const std::string path = dir.file(name);
  const std::string log = dir.file(name + ".log");
  // Quoting "$@" keeps an argument with spaces whole, and printf ends each one with a NUL, so the
  // arguments `--` and `a b` are logged as `--\0a b\0` and a newline. The braces send the whole
  // record through one append, and later runs add further lines. An argument that holds a newline
  // would be read back as two calls.
  test_support::write_file(path, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; echo; } >> " +
                                     test_support::shell_quote(log) + "\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Gives one inner list per run of the program, in the order of the runs. Tests also use an empty
// result as proof that the program was not started.
std::vector<std::vector<std::string>> calls_of(const test_support::TempDir& dir, const std::string& name) {
  std::vector<std::vector<std::string>> out;
  std::string all = test_support::read_file(dir.file(name + ".log"));
  std::size_t pos = 0;
  while (pos < all.size()) {
    const auto nl = all.find('\n', pos);
    const std::string line = all.substr(pos, nl - pos);
    // A last line without a newline is still taken: substr cuts the huge count down to the rest,
    // and pos then moves to the end to stop the loop.
    pos = nl == std::string::npos ? all.size() : nl + 1;
    std::vector<std::string> args;
    std::size_t p = 0;
    while (p < line.size()) {
      const auto z = line.find('\0', p);
      // Relies on the NUL that make_fake's script puts after each argument, the last one included.
      // For `--\0x\0` z is 2 and then 4, and p ends at 5, the size of the line. An empty argument
      // has z equal to p and is kept as an empty string.
      args.push_back(line.substr(p, z - p));
      p = z + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

// The scripts and logs live in `tools`, apart from `dir`, so they don't turn up when a test lists
// `dir`. The driver is shared with the operator so that a test can still read its calls. `op` is
// declared last and is therefore destroyed before the folders and the driver pointer.
struct OperatorFixture : ::testing::Test {
  test_support::TempDir dir{"varnic-native-op"};
  test_support::TempDir tools{"varnic-native-tools"};
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
  storage::files::NativeFileOperatorOptions options;
  std::unique_ptr<NativeFileOperator> op;

  void SetUp() override { make(); }
  // Replaces the operator with one built from the current options, while the folders and the
  // recorded driver calls stay.
  void make() {
    op = std::make_unique<NativeFileOperator>(vmcontrol::new_command_runner(), driver, options);
  }
  std::string p(const std::string& rel) const { return dir.file(rel); }
};

// Compares only the code, so extra text wrapped around an error doesn't matter.
bool has(const base::Error& err, const base::Error& want) { return base::has_code(err, want.code()); }

// Sorted because a folder is read in no fixed order.
std::vector<std::string> names_of(const std::vector<File>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(OperatorFixture, ListingKeepsDanglingLinksAndHidesDotNames) {
  dir.write("a.txt", "a");
  dir.write(".hidden", "h");
  // The target is relative and doesn't exist, so the listing has to report the stored text and not
  // a resolved path.
  ASSERT_EQ(::symlink("missing-target", p("dangling").c_str()), 0);

  auto shown = op->list_directory(dir.str(), false, {});
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(names_of(*shown), (std::vector<std::string>{"a.txt", "dangling"}));
  for (const auto& f : *shown) {
    if (f.name != "dangling") continue;
    // A link is shown as the link it is, whatever its target is or is not.
    EXPECT_EQ(f.type, "symlink");
    EXPECT_EQ(f.id, p("dangling"));
    EXPECT_EQ(f.link_target, "missing-target");
    // The size of a link is the length of its target text, here 14 bytes.
    EXPECT_EQ(f.size, std::string("missing-target").size());
    EXPECT_TRUE(f.error.empty()) << f.error;
  }
  // With hidden names asked for, `.hidden` appears, but the entries `.` and `..` still don't.
  auto all = op->list_directory(dir.str(), true, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{".hidden", "a.txt", "dangling"}));

  auto of_file = op->list_directory(p("a.txt"), false, {});
  ASSERT_FALSE(of_file);
  EXPECT_TRUE(has(of_file.error(), storage::files::err_not_directory()));
  auto missing = op->list_directory(p("nope"), false, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has(missing.error(), storage::files::err_dne()));
}

TEST_F(OperatorFixture, AListingAsksRoomForEachBatchOfNamesAndClosesItsFolderWhenRefused) {
  // 600 names make two full batches of 256 and a last one of 88, hence the three requests for room
  // expected below.
  for (int i = 0; i < 600; ++i) dir.write("entry-" + std::to_string(i), "");
  std::vector<std::size_t> asked;
  auto listed = op->list_directory(dir.str(), false, [&](std::size_t bytes) -> base::Result<void> {
    asked.push_back(bytes);
    return {};
  });
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 600u);
  // 256 names a batch, and the rest once the folder is read.
  ASSERT_EQ(asked.size(), 3u);
  for (auto bytes : asked) EXPECT_GT(bytes, 0u);
  // Room refused at the first batch: the listing ends with the room's answer and holds no
  // descriptor of the folder.
  auto open_descriptors = [] {
    // The iterator that counts has a descriptor of its own open, but it is in both counts and so
    // cancels out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_descriptors();
  auto refused =
      op->list_directory(dir.str(), false, [](std::size_t) -> base::Result<void> { return base::fail("no room now"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no room now");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(OperatorFixture, NameRule) {
  // The name with a NUL is built with an explicit length of 3, since a plain literal would end at
  // the NUL and become the valid name `a`. Two dots are refused anywhere in a name, as `x..y`
  // shows, and the empty name has a code of its own.
  const struct {
    std::string name;
    const char* code;
  } cases[] = {{"a/b", "invalid-file-name"},  {"..", "invalid-file-name"}, {"x..y", "invalid-file-name"},
               {"a{}b", "invalid-file-name"}, {"c:\\d", "invalid-file-name"}, {"<", "invalid-file-name"},
               {std::string("a\0b", 3), "invalid-file-name"}, {"", "empty-file-name"}};
  for (const auto& c : cases) {
    auto made = op->create_directory(dir.str(), c.name);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().code(), c.code) << c.name;
  }
  // A default-made iterator is the end iterator, so equality means the folder is still empty and
  // no refused name left an entry behind.
  EXPECT_EQ(fs::directory_iterator(dir.path()), fs::directory_iterator());
  // A single dot passes the rule and names the folder itself, which exists.
  auto dot = op->create_directory(dir.str(), ".");
  ASSERT_FALSE(dot);
  EXPECT_TRUE(dot.error().text().starts_with("failed to create directory: ")) << dot.error().text();

  auto made = op->create_directory(dir.str(), "sub");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->type, "directory");
  EXPECT_EQ(made->id, p("sub"));
  auto no_parent = op->create_directory(p("none"), "x");
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(has(no_parent.error(), storage::files::err_dne()));
}

TEST_F(OperatorFixture, CreateKeepsExistingContentAndMakesFilesWithoutExecuteBits) {
  dir.write("f", "keep me");
  // On an existing name "overwrite" fails, while "append" below succeeds and leaves the content
  // alone. The mode thus decides whether an existing file is an error.
  auto again = op->create(dir.str(), "f", "overwrite");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("File exists"), std::string::npos) << again.error().text();
  ASSERT_TRUE(op->create(dir.str(), "f", "append"));
  EXPECT_EQ(test_support::read_file(p("f")), "keep me");

  ASSERT_TRUE(op->create(dir.str(), "new", "overwrite"));
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(p("new").c_str(), &st), 0);
  // 07777 strips the file type and keeps the permission bits. With a mask of 022 the expected mode
  // is 0660 & ~022 = 0640.
  EXPECT_EQ(st.st_mode & 07777, 0660u & ~mask);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(OperatorFixture, WriteModes) {
  const struct {
    // "overwrite" replaces bytes from the start without shortening the file, so three bytes over
    // ten digits leave `3456789` in place, and an empty mode does the same. Only "truncate" drops
    // the old tail.
    const char* mode;
    const char* want;
  } cases[] = {{"overwrite", "xyz3456789"}, {"truncate", "xyz"}, {"append", "0123456789xyz"}, {"", "xyz3456789"}};
  for (const auto& c : cases) {
    // Each case starts from the same ten digits again, so no result depends on the case before.
    dir.write("f", "0123456789");
    auto w = op->write(p("f"), c.mode, base::Bytes{'x', 'y', 'z'});
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(test_support::read_file(p("f")), c.want) << c.mode;
  }
  auto missing = op->write(p("missing"), "append", base::Bytes{'x'});
  ASSERT_FALSE(missing);
  // Writing needs an existing file: a refused write must not leave a new one behind, not even in
  // "append" mode.
  EXPECT_FALSE(fs::exists(p("missing")));
}

TEST_F(OperatorFixture, ReadStopsAtTheEndAndNeverAllocatesTheAskedLength) {
  dir.write("f", "0123456789");
  auto all = op->read(p("f"), 0, 100, {});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(std::string(all->begin(), all->end()), "0123456789");
  // Offset 7 and length 2 give the bytes at positions 7 and 8.
  auto tail = op->read(p("f"), 7, 2, {});
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(tail->begin(), tail->end()), "78");
  // Reserving the asked length up front would fail here, so the result has to grow with the bytes
  // that are really read.
  auto huge = op->read(p("f"), 0, std::numeric_limits<std::uint64_t>::max(), {});
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_EQ(huge->size(), 10u);
  // An offset at or past the end is reported as end of file and not as an empty success. The last
  // value doesn't fit a signed 64-bit file offset, yet must give the same answer.
  for (std::uint64_t at : {std::uint64_t{10}, std::uint64_t{11}, std::numeric_limits<std::uint64_t>::max()}) {
    auto end = op->read(p("f"), at, 5, {});
    ASSERT_FALSE(end);
    EXPECT_TRUE(vmcontrol::is_eof(end.error())) << at;
  }
  auto missing = op->read(p("none"), 0, 1, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has(missing.error(), storage::files::err_dne()));
}

// The service hands the operator a checked real path; a link found there at the open (put in
// after the check) is refused, not followed, and its target is left as it was.
TEST_F(OperatorFixture, ReadWriteAndCreateDoNotFollowALinkAtThePath) {
  dir.write("target", "secret");
  fs::create_symlink(p("target"), p("link"));
  auto read = op->read(p("link"), 0, 100, {});
  ASSERT_FALSE(read);
  // The text is taken from strerror, so the check doesn't depend on how the C library words ELOOP.
  EXPECT_NE(read.error().text().find(std::strerror(ELOOP)), std::string::npos) << read.error().text();
  for (const char* mode : {"overwrite", "truncate", "append"}) {
    auto w = op->write(p("link"), mode, base::Bytes{'x'});
    ASSERT_FALSE(w) << mode;
    EXPECT_NE(w.error().text().find(std::strerror(ELOOP)), std::string::npos) << w.error().text();
  }
  // Both create modes must fail. "append" is the telling one, since it accepts an existing regular
  // file.
  EXPECT_FALSE(op->create(dir.str(), "link", "append"));
  EXPECT_FALSE(op->create(dir.str(), "link", "overwrite"));
  EXPECT_EQ(test_support::read_file(p("target")), "secret");
  EXPECT_TRUE(fs::is_symlink(p("link")));
}

// A named pipe with no peer would hold a blocking open for good; these return at once.
TEST_F(OperatorFixture, OnlyRegularFilesAreReadOrWritten) {
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0660), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = p("sock");
  // sun_path is a fixed array, so this strict check has to come before strcpy: it leaves room for
  // the closing NUL. A very long temporary path fails the test here.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // bind() is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> kinds = {"pipe", "sock"};
  // Making a device node needs privilege, so this kind is tested only where mknod succeeds and is
  // otherwise left out.
  if (::mknod(p("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) kinds.push_back("null");
  for (const auto& name : kinds) {
    SCOPED_TRACE(name);
    auto read = op->read(p(name), 0, 10, {});
    ASSERT_FALSE(read);
    EXPECT_TRUE(has(read.error(), storage::files::err_not_regular_file())) << read.error().text();
    for (const char* mode : {"overwrite", "truncate", "append"}) {
      auto w = op->write(p(name), mode, base::Bytes{'x'});
      ASSERT_FALSE(w) << mode;
      EXPECT_TRUE(has(w.error(), storage::files::err_not_regular_file())) << w.error().text();
    }
    auto made = op->create(dir.str(), name, "append");
    ASSERT_FALSE(made);
    EXPECT_TRUE(has(made.error(), storage::files::err_not_regular_file())) << made.error().text();
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_fifo(p("pipe")));
  // A folder isn't a regular file either, but it gets its own error, so callers can tell the two
  // apart.
  auto folder = op->read(dir.str(), 0, 10, {});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(has(folder.error(), storage::files::err_directory())) << folder.error().text();
}

TEST_F(OperatorFixture, MoveHandsAwkwardNamesToTheRealMvAsArguments) {
  fs::create_directory(p("d1"));
  fs::create_directory(p("d2"));
  // These names would be split or expanded by a shell, or taken for options if passed bare. Each
  // file holds its own name as content, so a mix-up would show in the read below.
  for (const std::string name : {"a b", "it's \"q\"", "x;rm -rf y", "-rf", "--help"}) {
    dir.write("d1/" + name, name);
    auto moved = op->move(p("d1/" + name), p("d2"));
    ASSERT_TRUE(moved) << name << ": " << moved.error().text();
    EXPECT_EQ(test_support::read_file(p("d2/" + name)), name);
    EXPECT_FALSE(fs::exists(p("d1/" + name)));
  }
}

TEST_F(OperatorFixture, MoveRefusesAnExistingDestinationOrAFileAsDirectory) {
  dir.write("d1/f", "source");
  dir.write("d2/f", "there");
  dir.write("plain", "file");
  auto clash = op->move(p("d1/f"), p("d2"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(has(clash.error(), storage::files::err_file_exists()));
  auto into_file = op->move(p("d1/f"), p("plain"));
  ASSERT_FALSE(into_file);
  EXPECT_TRUE(has(into_file.error(), storage::files::err_not_directory()));
  auto into_missing = op->move(p("d1/f"), p("nowhere"));
  ASSERT_FALSE(into_missing);
  EXPECT_TRUE(has(into_missing.error(), storage::files::err_not_directory()));
  // Checked after all three refusals: neither the source nor the file in the way has changed, and
  // the missing folder wasn't created.
  EXPECT_EQ(test_support::read_file(p("d1/f")), "source");
  EXPECT_EQ(test_support::read_file(p("d2/f")), "there");
  EXPECT_FALSE(fs::exists(p("nowhere")));
}

TEST_F(OperatorFixture, MoveProgramFailureHasTheFixedText) {
  // The options must change before make(), or the operator would go on running the real program.
  options.mv_program = make_fake(tools, "mv", 1);
  make();
  dir.write("d1/f", "x");
  fs::create_directory(p("d2"));
  auto moved = op->move(p("d1/f"), p("d2"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "failed to move file to different device");
  // `--` ends the options, so a path can't be read as one. The slash after the destination makes
  // mv accept it only as a folder.
  EXPECT_EQ(calls_of(tools, "mv"), (std::vector<std::vector<std::string>>{{"--", p("d1/f"), p("d2") + "/"}}));
}

TEST_F(OperatorFixture, RenameAndDelete) {
  dir.write("d/f", "x");
  dir.write("d/g", "y");
  // Renaming a file to the name it already has succeeds and is not taken for a clash with itself.
  ASSERT_TRUE(op->rename(p("d/f"), "f"));
  EXPECT_EQ(test_support::read_file(p("d/f")), "x");
  auto clash = op->rename(p("d/f"), "g");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(has(clash.error(), storage::files::err_file_exists()));
  auto gone = op->rename(p("d/none"), "h");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(has(gone.error(), storage::files::err_dne()));
  ASSERT_TRUE(op->rename(p("d/f"), "h"));
  EXPECT_EQ(test_support::read_file(p("d/h")), "x");

  // Without the recursive flag a folder is refused and its content stays.
  auto dir_delete = op->remove(p("d"), false);
  ASSERT_FALSE(dir_delete);
  EXPECT_TRUE(has(dir_delete.error(), storage::files::err_directory()));
  EXPECT_TRUE(fs::exists(p("d/h")));

  ASSERT_EQ(::symlink(p("d").c_str(), p("link").c_str()), 0);
  // Even with the recursive flag, removing a link to a folder takes away the link alone. `d/h`
  // behind it must survive.
  ASSERT_TRUE(op->remove(p("link"), true));
  EXPECT_FALSE(fs::is_symlink(p("link")));
  EXPECT_TRUE(fs::exists(p("d/h")));

  ASSERT_TRUE(op->remove(p("d"), true));
  EXPECT_FALSE(fs::exists(p("d")));
  // Removing something that is already gone is an error, recursive or not.
  auto missing = op->remove(p("d"), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has(missing.error(), storage::files::err_dne()));
}

TEST_F(OperatorFixture, HideAndUnhide) {
  dir.write("d/.f", "");
  dir.write("d/f", "");
  dir.write("d/..g", "");
  auto kept = op->hide_file(p("d/.f"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, p("d/.f"));
  // Hiding f would replace .f: refused, both stay.
  auto clash = op->hide_file(p("d/f"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(has(clash.error(), storage::files::err_file_exists()));
  EXPECT_TRUE(fs::exists(p("d/f")));
  EXPECT_TRUE(fs::exists(p("d/.f")));
  auto unclash = op->unhide_file(p("d/.f"));
  ASSERT_FALSE(unclash);
  EXPECT_TRUE(has(unclash.error(), storage::files::err_file_exists()));

  // All leading dots are stripped, so `..g` becomes `g`. Hiding it again below adds a single dot
  // and gives `.g`, so the pair doesn't restore the first name.
  auto shown = op->unhide_file(p("d/..g"));
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, p("d/g"));
  EXPECT_TRUE(fs::exists(p("d/g")));
  auto hidden = op->hide_file(p("d/g"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, p("d/.g"));
  // `d/plain` was never created. A name without a leading dot comes back unchanged and successful,
  // with no error for the missing file.
  auto plain = op->unhide_file(p("d/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, p("d/plain"));

  // These paths leave no usable new name: stripping `...` gives an empty one, and the root and
  // `..` have no name of their own to put a dot before.
  const struct {
    bool hide;
    std::string path;
    const char* text;
  } errors[] = {{false, p("d/..."), "file name consists entirely of '.', cannot unhide"},
                {false, "", "empty path given"},
                {true, "", "empty path given"},
                {true, "/", "cannot hide root directory"},
                {true, p("d/.."), "cannot hide '.' or '..' pseudo-directories"}};
  for (const auto& e : errors) {
    auto r = e.hide ? op->hide_file(e.path) : op->unhide_file(e.path);
    ASSERT_FALSE(r) << e.path;
    EXPECT_EQ(r.error().text(), e.text);
  }
}

TEST_F(OperatorFixture, GetFileDescribesTheEntryItself) {
  fs::create_directory(p("dir.txt"));
  // The link points at a folder, yet the type stays "symlink" and the MIME type is that of a
  // `.txt` name, so the entry is described without following it.
  ASSERT_EQ(::symlink("dir.txt", p("ln.txt").c_str()), 0);
  auto link = op->get_file(p("ln.txt"));
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->type, "symlink");
  EXPECT_EQ(link->link_target, "dir.txt");
  EXPECT_EQ(link->mime_type, "text/plain; charset=utf-8");
  auto missing = op->get_file(p("none"));
  ASSERT_FALSE(missing);
  // Only the start is compared, which leaves the system's own reason at the end open.
  EXPECT_TRUE(missing.error().text().starts_with("fileoperator: failed to stat path: " + p("none") + ": "));
}

TEST_F(OperatorFixture, NulBytesAreRefusedBeforeAnySystemCall) {
  // The explicit length keeps the NUL in the string. As a C string it would end at `x`, and a
  // system call would act on that other path, hence the refusal in each operation.
  const std::string bad = p("x") + std::string("\0y", 2);
  EXPECT_EQ(op->list_directory(bad, true, {}).error().code(), "invalid-file-name");
  EXPECT_EQ(op->read(bad, 0, 1, {}).error().code(), "invalid-file-name");
  EXPECT_EQ(op->write(bad, "", {}).error().code(), "invalid-file-name");
  EXPECT_EQ(op->remove(bad, true).error().code(), "invalid-file-name");
  EXPECT_EQ(op->move(bad, dir.str()).error().code(), "invalid-file-name");
  EXPECT_EQ(op->create_symlink(bad, p("l")).error().code(), "invalid-file-name");
}

// --- rules on files

storage::ACL rule(const std::string& owner, std::vector<std::pair<std::string, unsigned>> groups, unsigned others) {
  storage::ACL acl;
  acl.owner.object_name = owner;
  for (auto& [name, perms] : groups) {
    storage::Entry e;
    e.object_name = name;
    e.perms = perms;
    acl.groups.push_back(e);
  }
  acl.other_perms = others;
  return acl;
}

// Sets the options first and builds the operator last, which is why it calls make() itself and not
// the base SetUp.
struct MirrorFixture : OperatorFixture {
  void SetUp() override {
    options.bindfs_program = make_fake(tools, "bindfs", 0);
    options.fusermount_program = make_fake(tools, "fusermount", 0);
    options.mount_table = tools.file("mounts");
    // The first table lists no mount for the test folder, so a mirror set up under it counts as
    // new.
    test_support::write_file(options.mount_table, "proc /proc proc rw 0 0\n");
    make();
  }
};

TEST_F(MirrorFixture, BindfsArguments) {
  const std::string odd = p("a b 'q' \"d\";x");
  fs::create_directory(odd);
  // Owner 7, group 5 and others 0 give 750. With no group the name is `Nobody` and the digit 0,
  // hence 704. Of several groups only the first is used, and just the low three bits of a value
  // count: 8 becomes 0 and 37 becomes 5, hence 705.
  const struct {
    storage::ACL acl;
    std::vector<std::string> want_tail;
  } cases[] = {
      {rule("alice", {{"staff", 5}}, 0), {"-u", "alice", "-g", "staff", "-p", "750"}},
      {rule("bob", {}, 4), {"-u", "bob", "-g", "Nobody", "-p", "704"}},
      {rule("carol", {{"g", 8}, {"h", 7}}, 37), {"-u", "carol", "-g", "g", "-p", "705"}},
  };
  std::vector<std::vector<std::string>> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(op->apply_permission(odd, true, c.acl, false));
    auto args = c.want_tail;
    args.push_back(odd);
    // The folder is both source and mount point, so the mirror covers the folder it shows.
    args.push_back(odd);
    want.push_back(args);
  }
  EXPECT_EQ(calls_of(tools, "bindfs"), want);
  EXPECT_TRUE(calls_of(tools, "fusermount").empty());
}

TEST_F(MirrorFixture, AMirrorStillInPlaceIsKeptOrReplaced) {
  fs::create_directory(p("ro dir"));
  const auto acl = rule("alice", {{"staff", 5}}, 0);
  ASSERT_TRUE(op->apply_permission(p("ro dir"), true, acl, true));
  std::string escaped = p("ro dir");
  // A mount table writes a space in a path as `\040`, so the operator must decode it to find this
  // entry.
  escaped.replace(escaped.find(' '), 1, "\\040");
  test_support::write_file(options.mount_table, "proc /proc proc rw 0 0\n" + escaped + " " + escaped +
                                                    " fuse.bindfs rw,nosuid 0 0\n");
  // The table now shows the mirror in place and the rule is the same, so nothing is run: the one
  // logged call is from the first time.
  ASSERT_TRUE(op->apply_permission(p("ro dir"), true, acl, true));
  EXPECT_EQ(calls_of(tools, "bindfs").size(), 1u);
  EXPECT_TRUE(calls_of(tools, "fusermount").empty());

  // A changed rule needs an unmount and a new mount. The table line holds neither owner nor mode,
  // so the table alone can't reveal the change.
  ASSERT_TRUE(op->apply_permission(p("ro dir"), true, rule("alice", {{"staff", 7}}, 0), true));
  EXPECT_EQ(calls_of(tools, "fusermount"), (std::vector<std::vector<std::string>>{{"-u", p("ro dir")}}));
  const auto bindfs = calls_of(tools, "bindfs");
  ASSERT_EQ(bindfs.size(), 2u);
  // Index 5 is the value after `-p`, behind `-u alice -g staff`.
  EXPECT_EQ(bindfs[1][5], "770");
}

TEST_F(MirrorFixture, FilesWritableDrivesAndFailures) {
  dir.write("plain", "");
  // On a read-only drive a single file is accepted without a mirror, but a missing path is still
  // an error.
  ASSERT_TRUE(op->apply_permission(p("plain"), true, rule("a", {}, 0), false));
  EXPECT_TRUE(calls_of(tools, "bindfs").empty());
  auto missing = op->apply_permission(p("none"), true, rule("a", {}, 0), false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);

  // A writable drive goes to the driver instead of bindfs, with the recursive flag passed on.
  ASSERT_TRUE(op->apply_permission(dir.str(), false, rule("a", {}, 0), true));
  EXPECT_EQ(driver->calls, (std::vector<std::string>{dir.str() + " recursive"}));
  EXPECT_TRUE(calls_of(tools, "bindfs").empty());

  // Another name gives this script a log of its own, and make() is needed for the new program to
  // be used.
  options.bindfs_program = make_fake(tools, "failing-bindfs", 3);
  make();
  auto failed = op->apply_permission(dir.str(), true, rule("a", {}, 0), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "failed to change file ownership and permissions on read only drive: ensure bindfs is installed");
}

TEST_F(OperatorFixture, SystemPermissionsGiveTheHiddenFolderToThisProcess) {
  // The hidden folder must already exist: the call fails and names it rather than creating it.
  auto missing = op->apply_system_permissions(dir.str());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(".varnic"), std::string::npos);
  fs::create_directory(p(".varnic"));
  ASSERT_TRUE(op->apply_system_permissions(dir.str()));
  struct stat st {};
  ASSERT_EQ(::stat(p(".varnic").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
}

}  // namespace
