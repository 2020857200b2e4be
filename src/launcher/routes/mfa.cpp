// "/connect/mfa": GET starts the sign-in window and waits for its result; POST, sent by the
// sign-in page when it is done, hands the result to the waiting GET.
#include "launcher/routes/mfa.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/process.h"
#include "launcher/routes/handlers.h"
#include "launcher/routes/reply.h"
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

namespace routes {
namespace {

std::string own_executable(const LauncherState& s) {
  if (!s.self_executable.empty()) return s.self_executable;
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
  auto child = base::spawn(mfa_arguments(exe, url, window->position(), window->size()));
  if (!child) {
    base::log_line("Could not start the MFA window (" + child.error().text() + "); opening the address in the browser");
    if (auto copied = window->set_clipboard_text(url); !copied) {
      base::log_line("Could not copy the MFA address to the clipboard: " + copied.error().text());
    }
    if (auto opened = window->open_url(url); !opened) {
      base::log_line("Could not open the MFA address in the browser: " + opened.error().text());
    }
  }
  std::optional<std::string> result = s.mfa_channel.recv();
  if (child) {
    ::kill(*child, SIGKILL);
    (void)base::wait_exit(*child);
  }
  if (!result) {
    write_text(w, 503, "the launcher is stopping");
    return;
  }
  base::log_line("MFA setup complete");
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(*result);
}

void mfa_complete(LauncherState& s, Req& r, Writer& w) {
  std::string body;
  auto read = r.read_body([&](std::string_view piece) -> base::Result<void> {
    body.append(piece);
    return {};
  });
  if (!read) {
    http::write_error(w, read.error().text(), 500);
    return;
  }
  base::log_line("Got MFA result message");
  // Only a sign-in that waits takes a result; one kept for later would answer a future
  // sign-in with a stale or forged result.
  if (!s.mfa_channel.try_send(std::move(body))) {
    http_err(w, "no MFA sign-in is waiting", 409);
    return;
  }
  base::log_line("Sent message to browser");
  w.write_header(200);
  (void)w.write("MFA setup complete.");
}

}  // namespace routes
}  // namespace launcher
