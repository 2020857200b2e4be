// The VM-control library's process-wide, levelled logger. It owns a list of outputs, each a
// text writer with a minimum level; every entry at or above an output's level is written to it
// as one JSON line. Log calls never wait for an output: each output has one writer thread that
// takes entries in the order they were handed over. The logger is also a plain text writer, so
// the process's text log (set_as_default_logger) and named sources can end up in its outputs.
//
// All members are safe to call from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/time.h"

namespace vmcontrol {

enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

// "Trace" .. "Error"; empty for any other value.
std::string_view level_name(LogLevel level);

// What an entry is about.
struct Context {
  std::string user_id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("user_id", &Context::user_id)}; }
};

// One entry; also a row of the store's log table (which keeps updated_at itself).
struct LogEntry {
  std::uint64_t id = 0;
  base::Time created_at;
  base::Time updated_at;
  std::string log_level;
  std::string data;
  Context context;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &LogEntry::id), field("ts", &LogEntry::created_at),
                        field("log_level", &LogEntry::log_level), field("data", &LogEntry::data),
                        field("context", &LogEntry::context)};
  }
};

// Where an output's lines go. write() gets one whole line, line feed included, and is called
// from one thread at a time per output.
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual void write(std::string_view text) = 0;
};

// The header in front of each line of an output, as bits.
enum LogFlags : unsigned {
  kLogNoHeader = 0,
  kLogDate = 1,          // 2009/01/23
  kLogTime = 2,          // 01:23:23
  kLogMicroseconds = 4,  // 01:23:23.123123 (implies the time)
  kLogUTC = 32,          // UTC instead of local time
};

// The clean-up every message gets: "{{" -> "{[", "}}" -> "]}", "<" -> "(", ">" -> ")".
std::string sanitize(std::string_view text);

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds an output; a writer that is already an output is not added again (its level stays).
  void add_output(std::shared_ptr<TextWriter> writer, LogLevel min_level, unsigned flags = kLogNoHeader);
  // Removes every output, then waits until everything already handed to them is written.
  void close();
  // A text writer into this logger's text path with the line prefix "[name] ".
  std::shared_ptr<TextWriter> create_source(std::string name);

  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug_with_context(const Context& ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error_with_context(const Context& ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info_with_context(const Context& ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log(const Context& ctx, LogLevel level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // The process's text log (base::log_line) goes into this logger's text path from now on.
  void set_as_default_logger();
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void trace_with_context(const Context& ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warning_with_context(const Context& ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // One entry with an already formatted message.
  void log_message(const Context& ctx, LogLevel level, std::string_view message);

  // The text path: the cleaned text, case and all, to every output whatever its level, not as
  // JSON. Returns the number of bytes taken (0 for none, and nothing is written).
  std::size_t write(std::string_view text);

 private:
  class Output;
  void vlog(const Context& ctx, LogLevel level, const char* format, va_list args);

  std::shared_mutex mu_;                          // guards outputs_
  std::vector<std::shared_ptr<Output>> outputs_;  // in the order added
};

// The process-wide logger, made with no outputs on first use.
Logger& get_logger();

// An output writer into the process's launcher log (base::log_line), each line after the
// prefix "[name] ". Not for a logger that is the default logger (its lines would come back).
std::shared_ptr<TextWriter> launcher_log_writer(std::string name);

}  // namespace vmcontrol
