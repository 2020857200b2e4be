// The program's entry: the command line, then either the launcher with its main window or,
// with -mfa, only the sign-in window.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"
#include "app/command_line.h"
#include "launcher/cache/meta_cache.h"
#include "launcher/updates/self_update.h"
#include "launcher/updates/updated_copy.h"
#include "launcher/varnic_connect.h"
#include "launcher/window/mfa_app.h"
#include "launcher/window/window_app.h"
#include "shell/desktop.h"
#include "shell/instance_lock.h"
#include "shell/paths.h"
#include "vmcontrol/logger/logger.h"

namespace {

// The debug options (-app-frontend-dir, -connect-frontend-dir) are on in this program.
constexpr bool Debug = true;

constexpr std::string_view kInstanceId = "VarnicConnect";

// The program's own end-to-end tests drive a headless run through the shell's control socket
// and read its trace of shell calls. Through that socket any process of the user could call the
// window's methods, so only a start with this variable set to "1" opens it.
constexpr const char* kTestShellVariable = "VARNIC_CONNECT_TEST_SHELL";

bool test_shell_requested() {
  const char* value = std::getenv(kTestShellVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// Runs the shell until the program quits (or hands over to the running instance), then ends
// the process: a failure to run ends it with status 1.
[[noreturn]] void run_desktop(shell::Options options) {
  auto desktop = shell::make_desktop(std::move(options));
  if (!desktop) {
    base::log_line("Error: " + desktop.error().text());
    base::exit_flushing(1);
  }
  auto ran = (*desktop)->run();
  if (!ran) {
    base::log_line("Error: " + ran.error().text());
    base::exit_flushing(1);
  }
  base::exit_flushing(0);
}

shell::Menu build_menu(launcher::App& app, launcher::VarnicConnect& connect) {
  using shell::KeyCombo;
  using shell::MenuItem;
  int port = connect.port();
  return shell::Menu{{
      MenuItem::submenu("Varnic", {
          MenuItem::entry("Reload", KeyCombo::cmd("r"), [&app] { app.reload(); }),
          MenuItem::entry("Open in browser", KeyCombo::cmd_option("b"), [&app, &connect, port] {
            // The browser page needs the secret to reach the launcher's routes.
            std::string url = connect.url();
            app.open_url(url.empty() ? "http://127.0.0.1:" + std::to_string(port) : url);
          }),
          MenuItem::separator(),
          // The window is the program's only one: closing it asks, as the window's close
          // button does, instead of hiding it with no way back but a second launch.
          MenuItem::entry("Close Window", KeyCombo::cmd("w"), [&app] {
            if (shell::Desktop* d = app.window()) d->quit();
          }),
          MenuItem::entry("Return to connect", KeyCombo::cmd("d"), [&app] { (void)app.stop_app(); }),
          MenuItem::entry("Quit Application", KeyCombo::cmd("q"), [&app] {
            if (shell::Desktop* d = app.window()) d->quit();
          }),
      }),
      MenuItem::edit_menu(),
  }};
}

// A copy started by a self-update waits, for a while, for the launcher that started it to let go
// of the single-instance lock, instead of handing over to it at once; the lock it takes is the
// one it keeps. Null when no update started this program, or the lock was not let go in time
// (the start then goes on as any other).
std::shared_ptr<shell::InstanceLock> wait_for_updating_launcher(const std::string& dir, bool started_by_update) {
  if (!started_by_update) return nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto lock = shell::InstanceLock::take(dir, kInstanceId);
    if (lock) return std::move(*lock);
    if (!base::has_code(lock.error(), shell::kErrInstanceRunning)) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// Whether a self-update started this program; the variable is not passed on to what it starts.
bool started_by_update() {
  const std::string name(launcher::kUpdatedCopyVariable);
  if (std::getenv(name.c_str()) == nullptr) return false;
  ::unsetenv(name.c_str());
  return true;
}

// A later launch while the program runs gives its arguments to the running instance and ends
// before it opens the log, takes a port or prints an address that would be gone a moment later;
// a holder that has taken the lock but does not listen yet (a start at the same moment) is
// waited for a few seconds. The lock this launch takes is the one the shell keeps, so it is
// taken once. When the running instance cannot be reached, or the lock cannot be taken, the
// start goes on and the shell tries again.
std::shared_ptr<shell::InstanceLock> take_lock_or_hand_over(const std::string& dir,
                                                            const std::vector<std::string>& args) {
  shell::SecondLaunch self{args, {}};
  std::error_code ec;
  self.working_dir = std::filesystem::current_path(ec).native();
  std::string running_url;
  auto lock = shell::InstanceLock::take_or_hand_off(dir, kInstanceId, self, &running_url);
  if (!lock) return nullptr;
  if (*lock) return std::move(*lock);
  std::printf("Varnic Connect is already running: handed over to it\n");
  // A program without a window has nothing to bring forward: its address is how to reach it.
  if (!running_url.empty()) std::printf("URL: %s\n", running_url.c_str());
  base::exit_flushing(0);
}

[[noreturn]] void run_connect_app(const std::vector<std::string>& args, const app::CommandLine& cl) {
  const std::string dir = shell::cache_directory();
  const bool updated_copy = started_by_update();
  std::shared_ptr<shell::InstanceLock> lock = wait_for_updating_launcher(dir, updated_copy);
  if (auto made = launcher::metaCache::make_directory(dir); !made) {
    base::log_line("Failed to ensure cache directory [" + base::quote(dir) + "] exists: " + made.error().text());
    base::exit_flushing(1);
  }
  if (!lock) lock = take_lock_or_hand_over(dir, args);
  const std::string log_path = dir + "/launcher.log";
  if (auto opened = base::set_log_file(log_path); opened) {
    std::printf("Logging to %s\n", base::quote(log_path).c_str());
  } else {
    std::printf("Failed to create log file [%s]: %s\n", base::quote(log_path).c_str(), opened.error().text().c_str());
  }
  std::fflush(stdout);
  base::log_line("Starting Varnic Connect");
  vmcontrol::get_logger().add_output(vmcontrol::launcher_log_writer("vmcontrol"), vmcontrol::LogLevel::Info);

  launcher::VarnicConnect::Options connect_options;
  // Without a window the application reaches its local VM server over a WebSocket.
  connect_options.webview = shell::windowed_desktop_available();
  const bool windowed = connect_options.webview;
  connect_options.cache_dir = dir;
  connect_options.args = args;
  if (Debug) {
    connect_options.frontend_dir = cl.connect_frontend_dir;
    connect_options.app_files_dir = cl.app_frontend_dir;
  }
  auto connect = launcher::VarnicConnect::create(std::move(connect_options));
  http::Handler route_handler = connect->webview_handler();
  auto listener = connect->find_port_and_listen();
  if (!listener) {
    // On standard error as well as in the log: the program ends before it has a window.
    base::fatal("Failed to obtain a port to serve HTTP on: " + listener.error().text());
  }
  // The address is printed before the serving thread starts: a client that reads it connects
  // while that thread gets going.
  connect->open_door(std::move(*listener));
  auto door = [&connect] { (void)connect->serve(true); };
  auto serving = base::start_detached("the door", door, base::ThreadUse::kept);
  if (!serving) base::fatal("Failed to serve HTTP: " + serving.error().text());
  // A later start of a program without a window is told its address.
  if (lock && !windowed) lock->set_address(connect->url());
  // A self-update hands over to this copy once it holds the lock and its door answers.
  connect->set_instance_lock(lock);
  launcher::report_serving_to_updating_launcher(updated_copy, connect->base_url());

  auto app = connect->new_window_app(route_handler);
  shell::Options options;
  options.title = "Varnic Connect";
  options.size = {520, 456};
  options.min_size = {520, 0};
  options.background = {30, 136, 229, 255};
  options.hidden_inset_title_bar = true;
  options.asset_handler = route_handler;
  options.asset_streams_body = connect->webview_stream_body();
  options.menu = build_menu(*app, *connect);
  // The shell runs the start hook once this instance holds the single-instance lock. The window
  // is made known first: cleaning the cache folder waits for a new cache database, and a
  // sign-in asked for meanwhile would find no window.
  options.hooks.startup = [&app, &connect](shell::Desktop& d) {
    app->startup(d);
    connect->clean_cache_folder();
  };
  options.hooks.dom_ready = [&app](shell::Desktop& d) { app->dom_ready(d); };
  options.hooks.before_close = [&app](shell::Desktop& d) { return app->before_close(d); };
  options.hooks.shutdown = [&app](shell::Desktop& d) { app->shutdown(d); };
  options.methods = app->bound_methods();
  options.single_instance = shell::SingleInstance{
      std::string(kInstanceId), args, [&app](const shell::SecondLaunch& s) { app->on_second_instance_launch(s); },
      std::move(lock)};
  options.cache_dir = dir;
  if (test_shell_requested()) {
    options.headless.control_channel = true;
    options.headless.trace_file = std::filesystem::path(dir) / "shell-trace.jsonl";
  }

  run_desktop(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of a MiB and more (replies, frames, files read) are mapped apart and go back to the
  // system when freed. glibc's own rule raises that threshold to the largest buffer freed so
  // far, after which such buffers come from the threads' arenas, which keep what is freed: the
  // connections' limits bound what the program holds, not what the arenas go on keeping.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A desktop session's default soft limit on open files (often 1024) is far below what the
  // door and the VM server's connections may hold at once; the hard limit is the bound meant.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  app::CommandLine cl;
  auto parsed = app::parse_command_line(args, argv[0], Debug, cl);
  if (parsed.kind != app::ParseOutcome::ok) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.kind == app::ParseOutcome::help ? 0 : 2;
  }
  base::logf("x: %lld, y: %lld, w: %lld, h: %lld", static_cast<long long>(cl.x), static_cast<long long>(cl.y),
             static_cast<long long>(cl.w), static_cast<long long>(cl.h));
  if (cl.mfa) base::exit_flushing(launcher::run_mfa_app(cl.x, cl.y, cl.w, cl.h, cl.url));
  run_connect_app(args, cl);
}
