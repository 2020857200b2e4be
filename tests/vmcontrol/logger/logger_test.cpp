#include "vmcontrol/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "thread_budget.h"

namespace vmcontrol {
namespace {

class Recorder : public TextWriter {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Logger, EntryLineByteForByte) {
  Logger log;
  auto out = std::make_shared<Recorder>();
  log.add_output(out, LogLevel::Trace);
  log.info("Hello <World> {{x}}");
  log.info_with_context(Context{"u1"}, "A & B %d", 7);
  log.close();
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":0,"ts":"0001-01-01T00:00:00Z","log_level":"Info","data":"hello (world) {[x]}","context":{"user_id":""}})"
            "\n");
  EXPECT_EQ(lines[1],
            R"({"id":0,"ts":"0001-01-01T00:00:00Z","log_level":"Info","data":"a \u0026 b 7","context":{"user_id":"u1"}})"
            "\n");
}

// An output that cannot have a thread of its own writes each entry on the thread that logs it.
TEST(Logger, AnOutputWithoutAThreadWritesOnTheCaller) {
  Logger log;
  auto out = std::make_shared<Recorder>();
  {
    test_support::ThreadBudgetSpent spent;
    ASSERT_GE(spent.fill(), 1u);
    log.add_output(out, LogLevel::Trace);
    log.info("written at once");
    ASSERT_EQ(out->lines().size(), 1u);
    EXPECT_NE(out->lines()[0].find("written at once"), std::string::npos) << out->lines()[0];
  }
  log.info("and later");
  log.close();
  EXPECT_EQ(out->lines().size(), 2u);
}

TEST(Logger, LevelsOutputsAndClose) {
  Logger log;
  auto warn = std::make_shared<Recorder>();
  auto all = std::make_shared<Recorder>();
  log.add_output(warn, LogLevel::Warning);
  log.add_output(warn, LogLevel::Trace);  // the same writer again: kept once, at Warning
  log.add_output(all, LogLevel::Trace);
  log.trace("t");
  log.debug("d");
  log.info("i");
  log.warning("w");
  log.error("e");
  log.log(Context{}, static_cast<LogLevel>(9), "odd");
  log.close();
  auto levels = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      const auto at = l.find("\"log_level\":\"") + 13;
      out.push_back(l.substr(at, l.find('"', at) - at));
    }
    return out;
  };
  EXPECT_EQ(levels(warn->lines()), (std::vector<std::string>{"Warning", "Error", ""}));
  EXPECT_EQ(levels(all->lines()), (std::vector<std::string>{"Trace", "Debug", "Info", "Warning", "Error", ""}));
  // After close, entries go nowhere.
  log.error("late");
  EXPECT_EQ(all->lines().size(), 6u);
}

TEST(Logger, TextPathSourcesAndDefaultLogger) {
  Logger log;
  auto out = std::make_shared<Recorder>();
  log.add_output(out, LogLevel::Error);  // the text path ignores levels
  EXPECT_EQ(log.write(""), 0u);
  auto db = log.create_source("db");
  db->write("Opened <x>");
  log.set_as_default_logger();
  base::log_line("From The Text Log");
  base::set_log_sink({});
  log.close();
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[db] Opened (x)\n");
  EXPECT_TRUE(lines[1].ends_with(" From The Text Log\n")) << lines[1];
}

TEST(Logger, Sanitize) { EXPECT_EQ(sanitize("{{a}} <b> {c}"), "{[a]} (b) {c}"); }

// The process-wide logger outlives every static object, so a line logged while the process
// ends, after main has returned, still goes out. Run in a fresh process.
TEST(Logger, ProcessWideInstanceOutlivesStaticObjects) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  class Stderr final : public TextWriter {
   public:
    void write(std::string_view text) override { (void)::write(2, text.data(), text.size()); }
  };
  struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() {
      get_logger().error("logged at exit");
      get_logger().close();
    }
  };
  EXPECT_EXIT(
      {
        static LogsWhenDestroyed late;  // made before the logger, so destroyed after it would be
        get_logger().add_output(std::make_shared<Stderr>(), LogLevel::Info);
        EXPECT_EQ(&get_logger(), &get_logger());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "logged at exit");
}

}  // namespace
}  // namespace vmcontrol
