// "/connect/mfa": GET starts the sign-in window and waits for its result; POST, sent by the
// sign-in page when it is done, hands the result to the waiting GET. Any page the user opens
// and any local program can send these requests, so one sign-in waits at a time, its wait
// ends with its caller, and its result is taken only from the sign-in page's own origin.
// Closing the sign-in window does not end the wait; a new sign-in then takes its place.
#include "launcher/routes/mfa.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/process.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/reply.h"
#include "net/http/handler.h"
#include "net/http/url.h"

namespace launcher {

bool is_mfa_address(std::string_view url) {
  if (url.empty()) return true;
  auto parts = http::split_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && url.find('\0') == std::string_view::npos;
}

std::vector<std::string> mfa_arguments(const std::string& executable, std::string_view url, shell::Position pos,
                                       shell::Size size) {
  return {executable,
          "-mfa",
          "-url=" + std::string(url),
          "-x=" + std::to_string(pos.x + 50),
          "-y=" + std::to_string(pos.y + 50),
          "-w=" + std::to_string(size.width - 100),
          "-h=" + std::to_string(size.height - 100)};
}

std::string mfa_origin(std::string_view address) {
  auto parts = http::split_url(address);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
      parts->host.find('@') != std::string::npos) {
    return {};
  }
  std::string host = parts->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string origin = parts->scheme + "://" + host;
  const bool default_port = parts->port.empty() || (parts->scheme == "http" && parts->port == "80") ||
                            (parts->scheme == "https" && parts->port == "443");
  if (!default_port) origin += ":" + parts->port;
  return origin;
}

namespace {

// Whether the process `pid`, a child of this one, has ended: it is a zombie, or gone. It is
// not reaped, so the pid stays its own until its parent's thread waits for it.
bool process_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

std::optional<MfaWaiter::Refusal> MfaWaiter::begin(std::string_view address, Id& id) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Refusal{503, "the launcher is stopping"};
    // A result that has arrived is the waiting sign-in's, whatever became of its window.
    if (current_ && (!window_ || result_ || !process_ended(*window_))) {
      return Refusal{409, "an MFA sign-in is already waiting"};
    }
    id = next_++;
    current_ = id;
    window_.reset();
    origin_ = mfa_origin(address);
    result_.reset();
    deadline_ = std::chrono::steady_clock::now() + kMfaWaitLimit;
  }
  changed_.notify_all();  // a sign-in replaced ends its wait
  return std::nullopt;
}

void MfaWaiter::set_window(Id id, pid_t window) {
  std::lock_guard lock(mu_);
  if (current_ == id) window_ = window;
}

std::optional<MfaWaiter::Refusal> MfaWaiter::refusal(std::string_view origin) const {
  std::lock_guard lock(mu_);
  if (!current_ || result_ || stopping_) return Refusal{409, "no MFA sign-in is waiting"};
  if (origin_.empty() || origin != origin_) return Refusal{403, "MFA result from another origin refused"};
  return std::nullopt;
}

std::optional<MfaWaiter::Refusal> MfaWaiter::deliver(std::string_view origin, std::string result) {
  {
    std::lock_guard lock(mu_);
    if (!current_ || result_ || stopping_) return Refusal{409, "no MFA sign-in is waiting"};
    if (origin_.empty() || origin != origin_) return Refusal{403, "MFA result from another origin refused"};
    result_ = std::move(result);
  }
  changed_.notify_all();
  return std::nullopt;
}

MfaWaiter::Outcome MfaWaiter::wait(Id id, const std::function<bool()>& client_gone) {
  // How often the caller's connection is looked at: the door tells of a caller that left only
  // when asked.
  constexpr std::chrono::milliseconds kLook{200};
  std::unique_lock lock(mu_);
  while (true) {
    if (stopping_) return {End::stopping, {}};
    if (current_ != id) return {End::replaced, {}};
    if (result_) return {End::result, std::move(*result_)};
    if (std::chrono::steady_clock::now() >= deadline_) return {End::timed_out, {}};
    lock.unlock();
    const bool gone = client_gone();
    lock.lock();
    if (gone) return {End::client_gone, {}};
    changed_.wait_until(lock, std::min(deadline_, std::chrono::steady_clock::now() + kLook));
  }
}

void MfaWaiter::end(Id id) {
  std::lock_guard lock(mu_);
  if (current_ != id) return;
  current_.reset();
  window_.reset();
  origin_.clear();
  result_.reset();
}

void MfaWaiter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

namespace routes {
namespace {

std::string own_executable(const LauncherState& s) {
  if (!s.config.self_executable.empty()) return s.config.self_executable;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) base::fatal("Error getting executable path: " + ec.message());
  return exe.string();
}

}  // namespace

void mfa_setup(LauncherState& s, Req& r, Writer& w) {
  std::string url = r.query("url");
  base::log_line("Got MFA url: " + url + "\n");
  std::printf("Got MFA url: %s\n", url.c_str());
  std::fflush(stdout);
  if (!is_mfa_address(url)) {
    http_err(w, "Invalid MFA address: only http and https addresses are shown", 400);
    return;
  }
  std::string exe = own_executable(s);
  shell::Desktop* window = s.window.load();
  if (window == nullptr) {
    write_text(w, 503, "window not ready");
    return;
  }
  MfaWaiter::Id id = 0;
  if (auto refused = s.mfa.begin(url, id)) {
    http_err(w, refused->text, refused->status);
    return;
  }
  base::SpawnOptions options;
  options.end_with_parent = true;  // no sign-in window outlives the launcher, however it ends
  auto child = base::spawn(mfa_arguments(exe, url, window->position(), window->size()), options);
  if (!child) {
    base::log_line("Could not start the MFA window (" + child.error().text() + "); opening the address in the browser");
    if (auto copied = window->set_clipboard_text(url); !copied) {
      base::log_line("Could not copy the MFA address to the clipboard: " + copied.error().text());
    }
    if (auto opened = window->open_url(url); !opened) {
      base::log_line("Could not open the MFA address in the browser: " + opened.error().text());
    }
  }
  if (child) s.mfa.set_window(id, *child);
  MfaWaiter::Outcome outcome = s.mfa.wait(id, [&w] { return w.client_gone(); });
  if (child) {
    ::kill(*child, SIGKILL);
    (void)base::wait_exit(*child);
  }
  // Only now, with its child gone, may another sign-in start one.
  s.mfa.end(id);
  switch (outcome.end) {
    case MfaWaiter::End::result:
      break;
    case MfaWaiter::End::client_gone:
      base::log_line("MFA sign-in given up: its caller left");
      return;
    case MfaWaiter::End::timed_out:
      base::log_line("MFA sign-in given up: no result in time");
      write_text(w, 504, "the MFA sign-in was not completed in time");
      return;
    case MfaWaiter::End::stopping:
      write_text(w, 503, "the launcher is stopping");
      return;
    case MfaWaiter::End::replaced:
      http_err(w, "the MFA sign-in was replaced by a new one", 409);
      return;
  }
  base::log_line("MFA setup complete");
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(outcome.result);
}

bool mfa_complete_head(LauncherState& s, const http::Request& head, Writer& w) {
  if (auto refused = s.mfa.refusal(head.header.get("Origin"))) {
    http_err(w, refused->text, refused->status);
    return false;
  }
  return true;
}

void mfa_complete(LauncherState& s, Req& r, Writer& w) {
  const std::string origin = r.header.get("Origin");
  if (!mfa_complete_head(s, r, w)) return;
  std::string body;
  bool too_large = false;
  auto read = r.read_body([&](std::string_view piece) -> base::Result<void> {
    if (piece.size() > kMfaResultLimit - body.size()) {
      too_large = true;
      return base::fail("MFA result too large");
    }
    body.append(piece);
    return {};
  });
  if (!read) {
    if (too_large) {
      http_err(w, "MFA result too large", 413);
      return;
    }
    http::write_error(w, read.error().text(), 500);
    return;
  }
  base::log_line("Got MFA result message");
  // Only the sign-in that waits takes a result, and only from its own page's origin; one kept
  // for later would answer a future sign-in with a stale or forged result.
  if (auto refused = s.mfa.deliver(origin, std::move(body))) {
    http_err(w, refused->text, refused->status);
    return;
  }
  base::log_line("Sent message to browser");
  w.write_header(200);
  (void)w.write("MFA setup complete.");
}

}  // namespace routes
}  // namespace launcher
