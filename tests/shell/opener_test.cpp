/*
 * Checks how the opener launches an outside program: which one it picks by default, that an
 * address reaches it as one unaltered argument, that a failed run is reported, and that bad input
 * or a missing program gives an error. A shell script in a temporary folder plays the program and
 * records its arguments in a file that the tests read back.
 */
#include "shell/opener.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

using shell::Opener;
using shell_test::TempDir;

namespace {

// A stand-in opener that writes each argument it got on a line of its own.
std::string fake_opener(const TempDir& dir, int exit_code) {
  std::filesystem::path script = dir.path() / "fake-open";
  // Writes under a temporary name and renames at the end, so wait_for_args, which polls for the
  // file, cannot read a half-written one.
  shell_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                     (dir.path() / "args").native() + ".tmp\"\nmv \"" +
                                     (dir.path() / "args").native() + ".tmp\" \"" + (dir.path() / "args").native() +
                                     "\"\nexit " + std::to_string(exit_code) + "\n");
  ::chmod(script.c_str(), 0700);
  return script.native();
}

std::string wait_for_args(const TempDir& dir) {
  // 400 tries of 25 ms give the program about 10 seconds, since open_url is not relied on to wait
  // for it.
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(dir.path() / "args")) return shell_test::read_file(dir.path() / "args");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "<never ran>";
}

}  // namespace

TEST(Opener, DefaultProgramIsTheSystemOpener) {
#ifdef __APPLE__
  EXPECT_EQ(Opener::default_program(), "open");
#else
  EXPECT_EQ(Opener::default_program(), "xdg-open");
#endif
}

TEST(Opener, AddressIsOneArgumentNeverAShellString) {
  TempDir dir;
  Opener opener(fake_opener(dir, 0));
  std::string url = "http://127.0.0.1:8080/a b?x=$(touch pwned);y=`id`&z='q'";
  ASSERT_TRUE(opener.open_url(url).has_value());
  EXPECT_EQ(wait_for_args(dir), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST(Opener, FileOpeningWaitsAndReportsTheOpenersFailure) {
  TempDir dir;
  Opener ok(fake_opener(dir, 0));
  ASSERT_TRUE(ok.open_file(dir.path() / "Varnic-x.rdp").has_value());
  // The opener has finished when open_file returns.
  EXPECT_EQ(shell_test::read_file(dir.path() / "args"), (dir.path() / "Varnic-x.rdp").native() + "\n");

  TempDir dir2;
  Opener failing(fake_opener(dir2, 3));
  auto r = failing.open_file(dir2.path() / "x.rdp");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("exited with status 3"), std::string::npos) << r.error().text();
}

TEST(Opener, RefusesWhatWouldReadAsAnOptionAndMissingPrograms) {
  TempDir dir;
  Opener opener(fake_opener(dir, 0));
  EXPECT_FALSE(opener.open_url("--help").has_value());
  EXPECT_FALSE(opener.open_url("").has_value());
  // The explicit length 10 keeps the NUL and the y after it; built from the plain literal, the
  // string would end before the NUL.
  EXPECT_FALSE(opener.open_url(std::string("http://x\0y", 10)).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "args"));

  Opener missing((dir.path() / "no-such-opener").native());
  EXPECT_FALSE(missing.open_url("http://127.0.0.1/").has_value());
  EXPECT_FALSE(missing.open_file("/tmp/x").has_value());
}
