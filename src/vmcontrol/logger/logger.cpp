/*
 * Fans log messages out to several outputs, each with its own queue and writing thread, so that a
 * slow writer does not hold up the callers. Levelled messages are filtered per output and written
 * as JSON entries, while raw text from named sources or the base log sink goes to every output as
 * plain lines. Both paths clean the text before queueing it. The logger's lock guards the list of
 * outputs and each output's lock guards its queue; closing detaches the outputs first and then
 * drains them.
 */
#include "vmcontrol/logger/logger.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <sys/time.h>
#include <thread>

#include "base/format.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/thread.h"

namespace vmcontrol {

namespace {

// Replaces in one pass from left to right and does not look at inserted text again, so "{{{"
// becomes "{[{" under the first rule of sanitize(). `from` must not be empty, or the search would
// never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Builds the time prefix of a line, such as "07:08:09.000042 " for microseconds. Microseconds
// bring the time with them even without kLogTime, and kLogUTC only selects the zone, so alone it
// gives no prefix.
std::string header(unsigned flags) {
  if ((flags & (kLogDate | kLogTime | kLogMicroseconds)) == 0) return {};
  // A single clock reading supplies both the seconds and the microseconds, so the two parts cannot
  // disagree.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  const std::time_t secs = tv.tv_sec;
  if ((flags & kLogUTC) != 0) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  char buf[64];
  std::string out;
  if ((flags & kLogDate) != 0) {
    std::strftime(buf, sizeof buf, "%Y/%m/%d ", &tm);
    out += buf;
  }
  if ((flags & (kLogTime | kLogMicroseconds)) != 0) {
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    out += buf;
    if ((flags & kLogMicroseconds) != 0) {
      std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(tv.tv_usec));
      out += buf;
    }
    out += ' ';
  }
  return out;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Error: return "Error";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// Breaks up double braces and angle brackets: "{{<a>}}" becomes "{[(a)]}". Every replacement is as
// long as what it replaces, so the length stays the same.
std::string sanitize(std::string_view text) {
  std::string s(text);
  replace_all(s, "{{", "{[");
  replace_all(s, "}}", "]}");
  replace_all(s, "<", "(");
  replace_all(s, ">", ")");
  return s;
}

// One output: its writer, level and flags, and the thread that writes what is handed to it.
class Logger::Output {
 public:
  // Where no thread can be started for the output, each line is written by the caller instead.
  Output(std::shared_ptr<TextWriter> writer, LogLevel level, unsigned flags)
      : writer_(std::move(writer)), level_(level), flags_(flags) {
    // The members are initialised before the constructor body runs, so the new thread finds the
    // queue and its lock ready.
    if (auto started = base::start_thread("a log output", [this] { run(); })) {
      thread_ = std::move(*started);
    } else {
      direct_ = true;
    }
  }
  ~Output() { stop_and_drain(); }

  const TextWriter* writer() const { return writer_.get(); }
  LogLevel level() const { return level_; }

  struct Item {
    bool json = false;
    std::string text;  // the cleaned message (json) or the text as handed over
    std::string level;
    Context ctx;
  };

  void push(Item item) {
    std::lock_guard lock(mu_);
    // Writing under the lock keeps lines from concurrent callers apart when there is no thread to
    // put them in order.
    if (direct_) {
      write(std::move(item));
      return;
    }
    queue_.push_back(std::move(item));
    cv_.notify_one();
  }

  // Writes everything still queued, then ends the thread.
  void stop_and_drain() {
    {
      std::lock_guard lock(mu_);
      // A later call returns here, so the destructor does not join a second time after close().
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_one();
    }
    // The join happens outside the lock because the thread needs that lock to take the remaining
    // items.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping, so items queued before the stop
        // are still written.
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      // The lock is released by now, so callers can go on queueing while the writer is busy.
      write(std::move(item));
    }
  }

  // The time prefix is taken here, so on a threaded output it shows when the line was written, not
  // when it was logged.
  void write(Item item) {
    std::string line = header(flags_);
    if (item.json) {
      LogEntry entry;
      entry.log_level = std::move(item.level);
      // Only the message is lowered; the level keeps its spelling, such as "Warning".
      entry.data = lower_ascii(std::move(item.text));
      entry.context = std::move(item.ctx);
      auto json = base::json::encode(entry);
      if (json) line += *json;  // an entry that cannot be encoded is an empty line
    } else {
      line += item.text;
    }
    if (line.empty() || line.back() != '\n') line += '\n';
    writer_->write(line);
  }

  std::shared_ptr<TextWriter> writer_;
  LogLevel level_;
  unsigned flags_;
  std::mutex mu_;  // guards queue_ and stopping_; held by a caller that writes its line itself
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool direct_ = false;  // no thread of its own: fixed once constructed
  std::thread thread_;
};

namespace {

// A named source: every text becomes "[name] text" on the logger's text path.
class SourceWriter : public TextWriter {
 public:
  // Keeps a reference, so the logger has to outlive the sources made from it.
  SourceWriter(Logger& logger, std::string name)
      : logger_(logger), prefix_(std::string("[").append(name).append("] ")) {}
  void write(std::string_view text) override {
    std::string line = prefix_;
    line += text;
    // The prefix is never empty, so back() is valid even for empty text.
    if (line.back() != '\n') line += '\n';
    logger_.write(line);
  }

 private:
  Logger& logger_;
  std::string prefix_;
};

}  // namespace

Logger::Logger() = default;

Logger::~Logger() { close(); }

// A null writer is ignored. Adding the same writer again changes nothing: the first level and
// flags stay.
void Logger::add_output(std::shared_ptr<TextWriter> writer, LogLevel min_level, unsigned flags) {
  if (!writer) return;
  std::unique_lock lock(mu_);
  for (const auto& o : outputs_) {
    if (o->writer() == writer.get()) return;
  }
  outputs_.push_back(std::make_shared<Output>(std::move(writer), min_level, flags));
}

void Logger::close() {
  std::vector<std::shared_ptr<Output>> old;
  {
    // The exclusive lock waits for callers that are still pushing, so their items are queued
    // before the drain starts. Draining after its release lets other threads use the logger
    // meanwhile; their messages are dropped unless an output is added again.
    std::unique_lock lock(mu_);
    old.swap(outputs_);
  }
  for (const auto& o : old) o->stop_and_drain();
}

std::shared_ptr<TextWriter> Logger::create_source(std::string name) {
  return std::make_shared<SourceWriter>(*this, std::move(name));
}

void Logger::log_message(const Context& ctx, LogLevel level, std::string_view message) {
  // A shared lock lets several threads log at once and keeps the outputs in place until the item
  // has been pushed.
  std::shared_lock lock(mu_);
  if (outputs_.empty()) return;
  const std::string text = sanitize(message);
  const std::string name(level_name(level));
  for (const auto& o : outputs_) {
    // Relies on the levels being numbered by rising severity: an output set to Warning takes
    // Warning and Error.
    if (static_cast<int>(o->level()) <= static_cast<int>(level)) o->push(Output::Item{true, text, name, ctx});
  }
}

// Raw text has no level, so every output receives it whatever its minimum. The result is the size
// of the text as given, even without outputs.
std::size_t Logger::write(std::string_view text) {
  if (text.empty()) return 0;
  std::shared_lock lock(mu_);
  const std::string cleaned = sanitize(text);
  for (const auto& o : outputs_) o->push(Output::Item{false, cleaned, {}, {}});
  return text.size();
}

void Logger::set_as_default_logger() {
  // The sink captures this logger, so the logger has to live for as long as the sink is installed.
  base::set_log_sink([this](std::string_view line) { write(line); });
}

void Logger::vlog(const Context& ctx, LogLevel level, const char* format, va_list args) {
  {
    // Skips the formatting when nobody listens. The lock is dropped before log_message() takes it
    // again, so one thread does not hold it twice.
    std::shared_lock lock(mu_);
    if (outputs_.empty()) return;
  }
  // A format that fails is logged as an empty message.
  log_message(ctx, level, base::vformat(format, args).value_or(""));
}

// A macro, because va_start has to run in the variadic function itself and name its last fixed
// parameter, here `format`.
#define VMC_LOG_BODY(ctx, level)  \
  va_list args;                   \
  va_start(args, format);         \
  vlog(ctx, level, format, args); \
  va_end(args)

void Logger::trace(const char* format, ...) { VMC_LOG_BODY(Context{}, LogLevel::Trace); }
void Logger::trace_with_context(const Context& ctx, const char* format, ...) { VMC_LOG_BODY(ctx, LogLevel::Trace); }
void Logger::debug(const char* format, ...) { VMC_LOG_BODY(Context{}, LogLevel::Debug); }
void Logger::debug_with_context(const Context& ctx, const char* format, ...) { VMC_LOG_BODY(ctx, LogLevel::Debug); }
void Logger::info(const char* format, ...) { VMC_LOG_BODY(Context{}, LogLevel::Info); }
void Logger::info_with_context(const Context& ctx, const char* format, ...) { VMC_LOG_BODY(ctx, LogLevel::Info); }
void Logger::warning(const char* format, ...) { VMC_LOG_BODY(Context{}, LogLevel::Warning); }
void Logger::warning_with_context(const Context& ctx, const char* format, ...) {
  VMC_LOG_BODY(ctx, LogLevel::Warning);
}
void Logger::error(const char* format, ...) { VMC_LOG_BODY(Context{}, LogLevel::Error); }
void Logger::error_with_context(const Context& ctx, const char* format, ...) { VMC_LOG_BODY(ctx, LogLevel::Error); }
void Logger::log(const Context& ctx, LogLevel level, const char* format, ...) { VMC_LOG_BODY(ctx, level); }

#undef VMC_LOG_BODY

namespace {

// Sends text to the base log under a fixed prefix. Trailing newlines are removed first, and text
// made only of newlines is dropped, so no line consists of the prefix alone.
class LauncherLogWriter final : public TextWriter {
 public:
  explicit LauncherLogWriter(std::string name) : prefix_(std::string("[").append(name).append("] ")) {}
  void write(std::string_view text) override {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return;
    std::string line = prefix_;
    line += text;
    base::log_line(line);
  }

 private:
  std::string prefix_;
};

}  // namespace

std::shared_ptr<TextWriter> launcher_log_writer(std::string name) {
  return std::make_shared<LauncherLogWriter>(std::move(name));
}

// Initialising a local static is thread-safe, so concurrent first calls get the same logger.
Logger& get_logger() {
  static Logger* logger = new Logger;  // never destroyed: other threads may log while the process ends
  return *logger;
}

}  // namespace vmcontrol
