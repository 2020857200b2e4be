// Starting a program and waiting for it, one copy for every caller that runs a helper program
// (the opener, the browser, ...). No shell is involved: arguments reach the program as given.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct SpawnOptions {
  // Standard input, output and error on /dev/null instead of the caller's.
  bool quiet = false;
};

// Starts `argv[0]` (looked up on PATH) with `argv`. Errors read "start <program>: <reason>".
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// As spawn(), with `extra_env` ("NAME=value" each) added to, or replacing in, the caller's
// environment.
Result<pid_t> spawn_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                             const SpawnOptions& options = {});

// Waits for the process to end: its exit status, or 128 plus the signal that ended it.
Result<int> wait_exit(pid_t pid);

// Collects the process's exit status on a thread of its own whenever it ends, so that it
// leaves no zombie behind.
void reap_in_background(pid_t pid);

}  // namespace base
