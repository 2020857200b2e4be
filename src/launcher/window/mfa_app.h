// The sign-in window: a second copy of the program, started with -mfa by GET "/connect/mfa",
// that shows the platform's multi-factor sign-in page in a small window on top of the main one.
// It has no launcher server, no port, no log file and no single-instance lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/handler.h"
#include "shell/desktop.h"

namespace launcher {

class MfaApp {
 public:
  MfaApp(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) : x_(x), y_(y), w_(w), h_(h) {}

  // The start hook: places the window at (x, y) and sizes it w by h.
  void startup(shell::Desktop& window) const;

  std::int64_t x() const { return x_; }
  std::int64_t y() const { return y_; }
  std::int64_t w() const { return w_; }
  std::int64_t h() const { return h_; }

 private:
  std::int64_t x_, y_, w_, h_;
};

MfaApp new_mfa_app(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h);

// The window's one page, whatever is asked: a script that leaves it for `url`, the address
// written into the script as one JavaScript string that nothing in it can end or extend.
std::string mfa_navigation_page(std::string_view url);

// Answers every request of the sign-in window with the navigation page for `url`.
http::Handler mfa_handler(std::string url);

// Runs the sign-in window until it closes: 0 then; 1 when the shell fails (logged on standard
// error).
int run_mfa_app(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::string url);

}  // namespace launcher
