// The build a self-update wrote, started and watched until it serves in the updating launcher's
// place, and the copy's own side of that hand-over.
//
// The copy runs with the launcher's arguments, standard input and standard output. Its standard
// error is a pipe the launcher reads: each line goes on to the launcher's own standard error,
// and the last one is kept to say why a copy ended. Two more descriptors are open in the copy:
// kReadyFd, on which it writes its address ("http://127.0.0.1:<port>" and a line feed) once it
// holds the single-instance lock and its door is open, and kLauncherStderrFd, the launcher's
// standard error, which the copy takes as its own from then on, since the launcher ends soon
// after.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace launcher {

inline constexpr int kReadyFd = 3;
inline constexpr int kLauncherStderrFd = 4;

// How long the updating launcher waits for the copy to serve before it ends the copy and goes
// on itself.
inline constexpr std::chrono::seconds kCopyServeLimit{20};

// How the wait for a copy ended.
struct CopyOutcome {
  bool serving = false;
  // The copy's address, when it serves.
  std::string address;
  // Why it does not serve: "exit status 3: <its last line of standard error>", "it did not
  // answer within 20 s", ...
  std::string failure;
};

class UpdatedCopy {
 public:
  // Starts `argv` as described above, with `extra_env` ("NAME=value") added to the environment.
  // Errors read "start <program>: <reason>".
  static base::Result<UpdatedCopy> start(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& extra_env);

  UpdatedCopy(UpdatedCopy&& other) noexcept;
  UpdatedCopy& operator=(UpdatedCopy&&) = delete;
  // A copy that serves is left to run (and reaped whenever it ends); one that does not is
  // ended by wait_until_serving() before.
  ~UpdatedCopy();

  pid_t pid() const { return pid_; }

  // Passes the copy's standard error on until the copy has written its address and that
  // address answers HTTP, the copy has ended, or `limit` has passed. A copy that does not
  // serve is ended (SIGTERM, then SIGKILL) and waited for before this returns.
  CopyOutcome wait_until_serving(std::chrono::milliseconds limit);

 private:
  UpdatedCopy(pid_t pid, base::UniqueFd ready, base::UniqueFd errors)
      : pid_(pid), ready_(std::move(ready)), errors_(std::move(errors)) {}

  pid_t pid_ = -1;
  bool ended_ = false;  // waited for already
  base::UniqueFd ready_;
  base::UniqueFd errors_;
};

// In a copy started by an update (`started_by_update`): writes `address` for the updating
// launcher and takes the launcher's standard error as this program's own. Does nothing else.
void report_serving_to_updating_launcher(bool started_by_update, const std::string& address);

}  // namespace launcher
