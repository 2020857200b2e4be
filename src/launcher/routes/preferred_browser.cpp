/*
 * Opens an address with the browser command stored in the settings, and turns to a default opener
 * whenever that fails. The setting is read from the cache, its command extracted from the JSON
 * value, checked and made into an argument list, then run to its end. A failure at one of these
 * steps is logged and leads to the fallback.
 */
#include "launcher/routes/preferred_browser.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/process.h"
#include "shell/browser.h"

namespace launcher {
namespace {

// A string_view need not end in a NUL, so the length is passed to printf explicitly.
void print_own_url(std::string_view own_url) {
  std::printf("URL: %.*s\n", static_cast<int>(own_url.size()), own_url.data());
  std::fflush(stdout);
}

// The command of a setting: a text, or the text member "command" of an object.
const std::string* command_of(const base::json::Value& v) {
  // The pointer returned refers into `v`, so it must not outlive the setting.
  if (v.is_string()) return &v.as_string();
  if (!v.is_object()) return nullptr;
  const base::json::Value* c = v.find("command");
  return c != nullptr && c->is_string() ? &c->as_string() : nullptr;
}

base::Result<void> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = base::spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  auto status = base::wait_exit(*pid);
  if (!status) return std::unexpected(status.error());
  // A non-zero exit counts as a failure, so the caller then opens the address again through the
  // fallback.
  if (*status != 0) return base::fail("exit status " + std::to_string(*status));
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> preferred_browser_argv(std::string_view command, std::string_view url) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (command.empty() || command.front() == '-' || command.find('\0') != std::string_view::npos) {
    return base::fail("not a browser command");
  }
  // A slash separates paths from names: "firefox" passes unchecked, "/usr/bin/firefox" must be an
  // executable file, and "bin/firefox" is refused as relative.
  if (command.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(command)};
    std::error_code ec;
    if (!p.is_absolute()) return base::fail("a browser path must be absolute");
    // With `ec` passed, a file system error makes this false instead of throwing.
    if (!std::filesystem::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) {
      return base::fail(std::string(command) + " is not an executable file");
    }
  }
  return std::vector<std::string>{std::string(command), std::string(url)};
}

void open_preferred_browser(const metaCache& cache, std::string_view url, std::string_view own_url,
                            const std::function<void(std::string_view)>& fallback) {
  auto use_default = [&] {
    if (fallback) fallback(url);
    else shell::open_browser(url);
  };
  auto settings = cache.get_settings();
  if (!settings) {
    base::log_line("error obtaining settings (" + settings.error().text() + "); using browser defaults\n");
    use_default();
    return;
  }
  const base::json::Value& preferred = settings->preferred_browser;
  if (preferred.is_string() && preferred.as_string().empty()) {
    base::log_line("no preferred browser set; using defaults");
    use_default();
    return;
  }
  const std::string* command = command_of(preferred);
  // Without a command argv is an error, so `command` cannot be null once the check below has
  // passed.
  auto argv = command != nullptr ? preferred_browser_argv(*command, url) : base::fail("no command");
  if (!argv) {
    base::log_line("Bad preferred browser format: " + preferred.to_string());
    print_own_url(own_url);
    use_default();
    return;
  }
  if (auto ran = run_and_wait(*argv); !ran) {
    base::log_line("error executing preferred browser [" + *command + "]: " + ran.error().text() + "\n");
    print_own_url(own_url);
    use_default();
  }
}

}  // namespace launcher
