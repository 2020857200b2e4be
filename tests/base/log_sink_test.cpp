/*
 * Checks that a log sink receives whole lines, with time stamp and line feed, until an empty sink
 * is set.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "pattern.h"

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
  // Clear the sink before mu and lines go out of scope: the lambda holds references to both.
  base::set_log_sink({});
  base::log_line("to standard error again");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(test_support::full_match(lines[0], "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} first\n")) << lines[0];
  EXPECT_TRUE(test_support::full_match(lines[1], "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} second 2\n")) << lines[1];
}

}  // namespace
