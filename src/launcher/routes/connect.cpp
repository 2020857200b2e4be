// The launcher's own routes: metadata, listeners, settings, and stopping the program.
#include <chrono>
#include <future>
#include <memory>
#include <cstdio>
#include <thread>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/thread.h"
#include "launcher/cache/settings.h"
#include "launcher/routes/handlers.h"
#include "launcher/reply/reply.h"
#include "net/ws/connection.h"
#include "shell/desktop.h"

namespace launcher::routes {

void get_metadata(LauncherState& s, Req&, Writer& w) {
  auto meta = s.cache.get_launcher_meta();
  if (!meta) {
    write_text(w, cache_failure_status(meta.error(), 501), meta.error().text());
    return;
  }
  base::json::EncodeOptions options;
  options.trailing_newline = true;
  auto text = base::json::encode(*meta, options);
  if (!text) {
    write_text(w, 500, text.error().text());
    return;
  }
  (void)w.write(*text);
}

void listen(LauncherState& s, Req& r, Writer& w) {
  if (auto ok = s.listeners.upgrade_and_listen(w, r); !ok) {
    // A door that cannot upgrade answers as a registration failure; a request that is no
    // WebSocket upgrade is the client's fault.
    int status = ok.error().http_status();
    if (status == 0) status = base::has_code(ok.error(), ws::kErrNotSupported) ? 507 : 400;
    write_text(w, status, ok.error().text());
  }
}

void before_stop(LauncherState& s, Req&, Writer& w) {
  shell::Desktop* window = s.window.load();
  if (window == nullptr) {
    write_text(w, 503, "window not ready");
    return;
  }
  shell::Position pos = window->position();
  shell::Size size = window->size();
  if (auto saved = s.cache.save_app_window({pos.x, pos.y, size.width, size.height}); !saved) {
    write_text(w, cache_failure_status(saved.error(), 500), saved.error().text());
  }
}

void stop(LauncherState& s, Req&, Writer& w) {
  w.write_header(202);
  stop_launcher(s);
}

void stop_launcher(LauncherState& s) {
  s.mfa.stop();  // a waiting sign-in ends its window now
  Notification closed;
  closed.type = "server_closed";
  closed.time_stamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The event goes out on a thread of its own for a second at most: a listener that reads
  // nothing holds its send, and the closing of every listener's connection below ends it.
  auto sent = std::make_shared<std::promise<void>>();
  std::future<void> done = sent->get_future();
  if (base::start_detached(
          "the stop's event",
          [&s, closed, sent] {
            (void)s.listeners.emit(closed);
            sent->set_value();
          },
          base::ThreadUse::kept)) {
    (void)done.wait_for(std::chrono::seconds(1));
  }
  s.cache.close();
  s.listeners.close_connections();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  s.close_listener();
  auto end = [] {
    base::log_line("Attempted to close all connections, shutting down in 3s...");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    base::exit_flushing(0);
  };
  // The stop takes a kept place of the thread budget; refused all the same, it ends the
  // program from here, its reply given up.
  if (!base::start_detached("the stop", end, base::ThreadUse::kept)) end();
}

void get_settings(LauncherState& s, Req&, Writer& w) {
  auto text = s.cache.get_settings_json();
  if (!text) {
    w.write_header(cache_failure_status(text.error(), 500));
    return;
  }
  w.write_header(200);
  (void)w.write(*text);
}

void update_settings(LauncherState& s, Req& r, Writer& w) {
  Settings settings;
  auto first = base::json::first_value(r.body);
  if (!first || !base::json::decode(*first, settings)) {
    w.write_header(400);
    return;
  }
  auto text = base::json::encode(settings);
  if (!text) {
    w.write_header(400);
    return;
  }
  if (auto saved = s.cache.save_settings_json(*text); !saved) {
    w.write_header(cache_failure_status(saved.error(), 500));
    return;
  }
  w.write_header(200);
}

}  // namespace launcher::routes
