// A record of shell calls, one JSON object per line: {"method":"set_size","args":[520,456]},
// with a "result" member where the call answered something (a dialog's choice). Kept in memory
// (the most recent kMaxLines lines) and, when a file is given, appended to it as it happens,
// so a test can read what a running program did with its window.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/unix_socket.h"

namespace shell {

class Trace {
 public:
  static constexpr std::size_t kMaxLines = 10000;

  Trace() = default;
  // Opens `file` for appending (created with mode 0600 when missing); empty means memory only.
  base::Result<void> open(const std::filesystem::path& file);

  // Records one line; `json_object` is the line's JSON text without a line feed.
  void record(std::string json_object);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;  // guards lines_ and the file's write order
  std::deque<std::string> lines_;
  UniqueFd file_;
};

}  // namespace shell
