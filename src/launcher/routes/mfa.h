// What the launcher's "/connect/mfa" routes and the sign-in window (window/mfa_app.h) share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop.h"

namespace launcher {

// The longest a sign-in waits for its result, and the largest result it takes.
inline constexpr std::chrono::minutes kMfaWaitLimit{10};
inline constexpr std::size_t kMfaResultLimit = 64 * 1024;

// The origin ("scheme://host[:port]", as a browser sends it in Origin) of the sign-in page at
// `address`; empty when the address has none.
std::string mfa_origin(std::string_view address);

// The one MFA sign-in that may wait at a time and the hand-over of its result. Each sign-in
// holds its child window, so at most one such child exists; its result is taken only from the
// origin of the address its window shows, and only by that sign-in. A sign-in whose window's
// process has ended gives way to the next one, which takes its place; one shown in the system
// browser (no window process) holds its place until it ends. Safe for concurrent use.
class MfaWaiter {
 public:
  using Id = std::uint64_t;

  // A result refused, with the status and the text to answer.
  struct Refusal {
    int status;
    std::string text;
  };

  enum class End { result, client_gone, timed_out, stopping, replaced };
  struct Outcome {
    End end;
    std::string result;  // with End::result
  };

  MfaWaiter() = default;
  MfaWaiter(const MfaWaiter&) = delete;
  MfaWaiter& operator=(const MfaWaiter&) = delete;

  // Takes the waiting place for a sign-in shown at `address`; a refusal when another sign-in
  // whose window is open (or that has none) holds it, or the launcher stops. A sign-in whose
  // window's process has ended is replaced: its wait ends with End::replaced.
  std::optional<Refusal> begin(std::string_view address, Id& id);
  // Records the process of sign-in `id`'s window. The process is not reaped here: the sign-in
  // that started it does that once its wait has ended.
  void set_window(Id id, pid_t window);
  // Why a result posted from `origin` would not be taken now; nothing when it would.
  std::optional<Refusal> refusal(std::string_view origin) const;
  // Hands `result` to the waiting sign-in when `origin` is its page's; else the refusal.
  std::optional<Refusal> deliver(std::string_view origin, std::string result);
  // Waits until sign-in `id` has its result, `client_gone` turns true (looked at now and
  // then), the wait limit has passed since begin(), another sign-in has taken its place, or
  // the launcher stops.
  Outcome wait(Id id, const std::function<bool()>& client_gone);
  // Gives up the waiting place of `id`, once its child has ended.
  void end(Id id);
  // Ends every wait now and refuses later sign-ins: the launcher stops.
  void stop();

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::optional<Id> current_;
  std::optional<pid_t> window_;  // the current sign-in's window process, once started
  std::string origin_;
  std::optional<std::string> result_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  Id next_ = 1;
};

// Whether `url` may be shown in the sign-in window: empty (nothing to show) or an http or https
// address. Any other scheme (javascript:, data:, file:) would run in the window's own page.
bool is_mfa_address(std::string_view url);

// The command line of the sign-in window for a main window at `pos` with `size`: 50 points
// inside it on every side.
std::vector<std::string> mfa_arguments(const std::string& executable, std::string_view url, shell::Position pos,
                                       shell::Size size);

}  // namespace launcher
