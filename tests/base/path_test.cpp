/*
 * Tables of inputs and wanted results fix how a path is reduced to relative form and then joined
 * to a base.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

TEST(Paths, CleanRelativePath) {
  // A `..` with nothing left to cancel is dropped, so a/../../x gives x.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {".", "."}, {"/", ""}, {"/a//b/./c/", "a/b/c"}, {"a/../b", "b"}, {"../x", "x"},
           {"a/../../x", "x"}, {"/../x", "x"}, {"..", ""}, {"../..", ""}, {"a/..", "."}}) {
    EXPECT_EQ(clean_relative_path(in), want) << in;
  }
}

TEST(Paths, JoinRelativePath) {
  struct Case {
    std::string base, rel, want;
  };
  // A rel that climbs or starts with a slash still lands under base: ../../etc on /mnt/d gives
  // /mnt/d/etc.
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"/mnt/d", "/a/../b", "/mnt/d/b"},
                                         {"/mnt/d", "", "/mnt/d"},
                                         {"", "x/y", "x/y"},
                                         {"/mnt/d", "../../etc", "/mnt/d/etc"},
                                         {"/mnt/d/", "/", "/mnt/d"},
                                         {"", "/", ""}}) {
    EXPECT_EQ(join_relative_path(c.base, c.rel), c.want) << c.base << " + " << c.rel;
  }
}

}  // namespace
}  // namespace base
