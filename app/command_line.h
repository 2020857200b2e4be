// The program's command line. An option is "-name" or "--name"; its value follows "=" or comes as
// the next argument, except a boolean's, which only "=" gives ("-mfa" alone is true). The first
// argument that is no option, or "--", ends the options. Integers are decimal; booleans are
// 1, t, T, true, True, TRUE and their false counterparts. "-h" and "-help" ask for the usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct CommandLine {
  bool mfa = false;
  std::string url;
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  std::string app_frontend_dir;
  std::string connect_frontend_dir;
};

struct ParseOutcome {
  enum Kind { ok, help, error } kind = ok;
  std::string message;  // for errors and help: the text to print on standard error (usage included)
};

// `debug_options` adds -app-frontend-dir and -connect-frontend-dir.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& program,
                                bool debug_options, CommandLine& out);

}  // namespace app
