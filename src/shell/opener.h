// Opening an address or a file with what the user's system chooses for it: "xdg-open" on
// Linux, "open" on macOS. The program is started with the address as its one argument, never
// through a command interpreter.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace shell {

class Opener {
 public:
  // `program` is looked up in PATH when it holds no '/'.
  explicit Opener(std::string program = default_program());

  static std::string default_program();
  // Refuses what the opener could not take as its one operand: nothing, a text starting with
  // '-' (it would read as an option) or one holding a NUL byte.
  static base::Result<void> check_target(std::string_view target);
  const std::string& program() const { return program_; }

  // Starts the opener for `url` and returns without waiting for it (a browser may keep it
  // running). Refuses an address the opener would read as one of its options.
  base::Result<void> open_url(std::string_view url) const;
  // Starts the opener for `file` (made absolute) and waits until it exits; a non-zero exit is
  // an error.
  base::Result<void> open_file(const std::filesystem::path& file) const;

 private:
  std::string program_;
};

}  // namespace shell
