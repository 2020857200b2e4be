/*
 * Starts the system's opener as a child process, after check_target() has accepted the operand.
 * open_url() reports only whether the start worked, while open_file() also reports the exit
 * status.
 */
#include "shell/opener.h"

#include "base/process.h"

namespace shell {

Opener::Opener(std::string program) : program_(std::move(program)) {}

std::string Opener::default_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}


base::Result<void> Opener::check_target(std::string_view arg) {
  if (arg.empty()) return base::fail("nothing to open");
  if (arg.front() == '-') return base::fail("refusing to open \"" + std::string(arg) + "\": it reads as an option");
  // Program arguments end at the first NUL, so the opener would see a shortened name.
  if (arg.find('\0') != std::string_view::npos) return base::fail("refusing to open a name with a NUL byte");
  return {};
}

base::Result<void> Opener::open_url(std::string_view url) const {
  if (auto ok = check_target(url); !ok) return ok;
  auto pid = base::spawn({program_, std::string(url)});
  if (!pid) return std::unexpected(pid.error());
  // An ended child stays a zombie until someone waits for it, and this method does not.
  base::reap_in_background(*pid);
  return {};
}

base::Result<void> Opener::open_file(const std::filesystem::path& file) const {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (ec) return base::fail("resolve " + file.native() + ": " + ec.message());
  // Checked after being made absolute, so a file named "-a.txt" passes: its path begins with '/'.
  if (auto ok = check_target(abs.native()); !ok) return ok;
  auto pid = base::spawn({program_, abs.native()});
  if (!pid) return std::unexpected(pid.error());
  auto code = base::wait_exit(*pid);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return base::fail(program_ + " exited with status " + std::to_string(*code));
  return {};
}

}  // namespace shell
