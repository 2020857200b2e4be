// The helpers every test suite shares (the small ones inline, so that a suite may use them
// without linking the library): a private temporary folder, whole-file reads and writes,
// filler bytes, a command runner, an environment variable set for one test, a wait for a state
// with its limit scaled for a slower machine, and a loopback fake server from tests/tools
// started for one test.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// A wait's limit that only a hang reaches, times VARNIC_TEST_TIME_SCALE for a slower machine, as
// the end-to-end harnesses' deadlines are.
inline std::chrono::seconds patience(std::chrono::seconds limit) {
  const char* scale = std::getenv("VARNIC_TEST_TIME_SCALE");
  const double factor = scale != nullptr && *scale != '\0' ? std::strtod(scale, nullptr) : 1.0;
  return std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * (factor > 0 ? factor : 1.0)));
}

// Waits until `done()` holds, looking first and then every few milliseconds; false once
// `limit` (scaled by `patience`) has passed, so that a fault fails the test instead of hanging
// it. The limit is never what a test measures.
template <typename Done>
bool eventually(Done&& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh folder under the system's temporary folder (or under `parent`), removed with
// everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varnic-test", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The absolute path of `name` inside the folder.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Writes `content` to `name` inside the folder, making its parent folders.
  void write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content, making its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// `n` bytes that look random and are the same on every run for the same `seed`, so that a lost,
// repeated or misplaced chunk changes them. `Out` is std::string or a vector of bytes.
template <typename Out = std::string>
Out byte_pattern(std::size_t n, unsigned seed = 0) {
  Out out(n, 0);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<typename Out::value_type>(x >> 24);
  }
  return out;
}

// `s` quoted for the shell.
std::string shell_quote(std::string_view s);

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command did not end normally
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh and collects its output.
CommandResult run_command(const std::string& command);
// The same, collecting standard output only; standard error stays the test's own.
CommandResult run_command_stdout(const std::string& command);

inline TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

inline TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

inline void TempDir::write(std::string_view name, std::string_view content) const { write_file(path_ / name, content); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The folder of the fakes and fixture tools, tests/tools in the source tree.
std::string tools_dir();

// A program from tests/tools (run with python3) that listens on a free loopback port and prints
// "PORT <n>" as its first line. It is stopped when the object goes away: its standard input is
// closed and SIGTERM sent, then SIGKILL if it still runs two seconds later.
class FakeServer {
 public:
  FakeServer(std::string_view script, std::vector<std::string> args = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1", bool tls = false) const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
