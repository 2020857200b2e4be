// Deep folder chains and a low descriptor limit, for the tests that hold the walks of the storage
// operators and the file service to a fixed few descriptors whatever a tree's depth.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/unique_fd.h"

namespace test_support {

// Deeper than the sanitizer build's stack holds frames of a walk, and than the descriptors of
// a walk that keeps one per level; VARNIC_DEEP_TREE asks for another depth (100000 for the
// full figure).
inline int deep_tree_depth() {
  static const int depth = [] {
    const char* asked = std::getenv("VARNIC_DEEP_TREE");
    const int n = asked ? std::atoi(asked) : 0;
    return n > 0 ? n : 3000;
  }();
  return depth;
}

// The lowest descriptor number free now: a new descriptor takes the lowest free number, and the
// limit counts numbers, not descriptors.
inline int lowest_free_descriptor() {
  const int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// The soft descriptor limit a few above what is open now, for the life of the holder.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit now = old_;
    now.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor() + spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit old_{};
};

// "<top>/d/d/.../d" `depth` folders deep below `top`, with a file at the bottom and one in every
// thousandth folder.
inline void make_chain(const std::string& top, int depth) {
  using base::UniqueFd;
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top;
  UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (int i = 0; i < depth; ++i) {
    if (i % 1000 == 0) {
      UniqueFd f(::openat(at.get(), "x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(f);
      ASSERT_EQ(::write(f.get(), "x", 1), 1);
    }
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << "level " << i;
    UniqueFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << "level " << i;
    at = std::move(next);
  }
  UniqueFd f(::openat(at.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
}

}  // namespace test_support
