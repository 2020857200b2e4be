/*
 * Opens a window whose asset handler answers with one page, and that page's script at once leaves
 * for the given address. The address is checked and quoted while the options are being filled,
 * before the desktop exists, so a request merely sends a finished string. Position and size travel
 * twice: in the shell options and through the startup hook.
 */
#include "launcher/window/mfa_app.h"

#include <cstdio>

#include "base/log.h"
#include "base/quote.h"
#include "launcher/routes/mfa.h"

namespace launcher {

void MfaApp::startup(shell::Desktop& window) const {
  window.set_position({static_cast<int>(x_), static_cast<int>(y_)});
  window.set_size({static_cast<int>(w_), static_cast<int>(h_)});
}

MfaApp new_mfa_app(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) { return MfaApp(x, y, w, h); }

std::string mfa_navigation_page(std::string_view url) {
  // Only characters that mean nothing to JavaScript or HTML stay as they are (see
  // base::QuoteStyle::script).
  const std::string quoted = base::quote(url, base::QuoteStyle::script);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body><script>\n"
         "window.origin = undefined;\nwindow.location = " +
         quoted + ";\n</script></body></html>\n";
}

http::Handler mfa_handler(std::string url) {
  // An address that is_mfa_address turns down never gets into the page; the script is built around
  // an empty one and the caller sees no error.
  std::string page = mfa_navigation_page(is_mfa_address(url) ? url : "");
  return [page](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(200);
    (void)w.write(page);
  };
}

int run_mfa_app(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::string url) {
  MfaApp app = new_mfa_app(x, y, w, h);
  shell::Options options;
  options.title = "Varnic Multi-Factor Authentication";
  options.size = {static_cast<int>(w), static_cast<int>(h)};
  options.position = shell::Position{static_cast<int>(x), static_cast<int>(y)};
  options.always_on_top = true;
  options.background = {255, 255, 255, 255};
  options.asset_handler = mfa_handler(std::move(url));
  // The hook holds its own copy of app, so it doesn't depend on this function's local.
  options.hooks.startup = [app](shell::Desktop& d) { app.startup(d); };
  auto desktop = shell::make_desktop(std::move(options));
  if (!desktop) {
    base::log_line("Error: " + desktop.error().text());
    return 1;
  }
  auto ran = (*desktop)->run();
  if (!ran) {
    base::log_line("Error: " + ran.error().text());
    return 1;
  }
  return 0;
}

}  // namespace launcher
