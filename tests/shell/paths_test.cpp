// The home folder: $HOME when it is absolute, else the user database's entry.
#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Puts HOME back as it was when the test ends, even when an ASSERT returns early, so later tests
// see the real value.
class HomeVariable {
 public:
  HomeVariable() {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  ~HomeVariable() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void set(const char* value) {
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set, which differs from set to an empty string: the destructor then
  // unsets it.
  std::optional<std::string> saved_;
};

TEST(HomeDirectory, AbsoluteHomeElseTheUserDatabase) {
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied because a later getpwuid call may overwrite the entry it points to.
  const std::string from_database = entry->pw_dir;
  struct Case {
    const char* home;
    std::string want;
  };
  const Case cases[] = {{"/srv/ann", "/srv/ann"}, {"relative/ann", from_database}, {"", from_database},
                        {nullptr, from_database}};
  HomeVariable variable;
  for (const auto& c : cases) {
    variable.set(c.home);
    auto home = shell::home_directory();
    ASSERT_TRUE(home) << home.error().text();
    EXPECT_EQ(*home, c.want) << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
