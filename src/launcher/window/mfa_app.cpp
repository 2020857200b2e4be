#include "launcher/window/mfa_app.h"

#include <cstdio>

#include "base/log.h"
#include "launcher/routes/mfa.h"

namespace launcher {

void MfaApp::startup(shell::Desktop& window) const {
  window.set_position({static_cast<int>(x_), static_cast<int>(y_)});
  window.set_size({static_cast<int>(w_), static_cast<int>(h_)});
}

MfaApp new_mfa_app(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) { return MfaApp(x, y, w, h); }

std::string mfa_navigation_page(std::string_view url) {
  // Only characters that mean nothing to JavaScript or HTML stay as they are; every other
  // ASCII character becomes a \x escape, and the two line separators of JavaScript a \u
  // escape. Other UTF-8 text passes unchanged inside the string.
  std::string quoted = "\"";
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view(":/.?=_-%#~@!$*+,;()[]").find(static_cast<char>(c)) != std::string_view::npos;
    if (c == 0xE2 && i + 2 < url.size() && static_cast<unsigned char>(url[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(url[i + 2]) == 0xA8 || static_cast<unsigned char>(url[i + 2]) == 0xA9)) {
      quoted += static_cast<unsigned char>(url[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (plain || c >= 0x80) {
      quoted.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      quoted += hex;
    }
  }
  quoted += "\"";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body><script>\n"
         "window.origin = undefined;\nwindow.location = " +
         quoted + ";\n</script></body></html>\n";
}

http::Handler mfa_handler(std::string url) {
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
