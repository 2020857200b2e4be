#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

TEST(LogSink, TakesWholeLinesUntilCleared) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  base::log_line("first");
  base::logf("second %d", 2);
  base::set_log_sink({});
  base::log_line("to standard error again");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second 2\n)"))) << lines[1];
}

}  // namespace
