// Collects what the process-wide VM-control logger writes while a test runs. take() closes
// the logger's outputs (waiting for every line handed over) and returns the lines' data
// texts, which the logger has cleaned and lower-cased.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "vmcontrol/logger/logger.h"

namespace vmcontrol::testing {

class LogRecorder {
 public:
  LogRecorder() : writer_(std::make_shared<Writer>()) { get_logger().add_output(writer_, LogLevel::Trace); }
  ~LogRecorder() { get_logger().close(); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // "level: data" per line.
  std::vector<std::string> take() {
    get_logger().close();
    std::vector<std::string> out;
    for (const auto& line : writer_->lines()) {
      LogEntry entry;
      if (base::json::decode(line, entry)) out.push_back(entry.log_level + ": " + entry.data);
      else out.push_back(line);
    }
    return out;
  }

 private:
  class Writer : public TextWriter {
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
  std::shared_ptr<Writer> writer_;
};

}  // namespace vmcontrol::testing
