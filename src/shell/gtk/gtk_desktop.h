// The desktop shell on a real window: GTK 3 with a WebKitGTK page. Only the thread that runs
// run() touches GTK; calls from other threads are posted to its main loop and, where they
// answer something, wait for it. A call after the window has closed returns at once (with an
// error where the method can return one) instead of waiting for a loop that no longer runs.
//
// The page is served from the "varnic://app/" scheme: every request of the page, whatever its
// method, goes to Options::asset_handler with its headers and body, and the reply streams back
// to WebKit as the handler writes it. Requests of the window's page reach the handler only
// through this scheme, so a page cannot pose as another door.
//
// The page's file inputs open the window's own chooser. A file picked there reaches the page as
// usual and is offered besides: a request of the page that names the file's one-time token in
// the header "Varnic-Chosen-File" gets the file itself as its body, opened and read by the
// program on the request's thread (streamed to a handler that reads its body as it arrives),
// so a large file neither passes through the window's engine nor holds up the window. Only
// files picked in the chooser are offered; the page never names a path.
//
// When the options bind methods, the window's page gets the bridge: a script injected into its
// top frame defines `window.varnic` (bridge_script.h) and the program answers its messages only
// while the top frame shows a page of the scheme. Such a window opens foreign top-level
// addresses and new windows in the system browser. A window without bound methods (the
// sign-in window) has no bridge and goes wherever its page leads.
//
// The single-instance lock and hand-off are the headless back end's (instance_lock.h): a later
// launch, headless or windowed, reaches the running one through the same socket.
#pragma once

#include <memory>

#include "shell/desktop.h"

namespace shell {

class GtkDesktop final : public Desktop {
 public:
  // Whether a display can be opened; initialises GTK on the calling thread, which must then
  // be the thread that calls run(). Answers the same on later calls.
  static bool display_available();
  // Fails when no display can be opened.
  static base::Result<std::unique_ptr<GtkDesktop>> create(Options options);
  ~GtkDesktop() override;

  base::Result<RunEnd> run() override;
  void quit() override;

  void set_title(std::string_view title) override;
  void set_position(Position pos) override;
  Position position() override;
  void set_size(Size size) override;
  Size size() override;
  void centre() override;
  void show() override;
  void hide() override;
  void minimise() override;
  void unminimise() override;
  void set_always_on_top(bool on_top) override;
  void reload() override;
  void navigate(std::string_view url) override;

  base::Result<std::string> message_dialog(const MessageDialog& dialog) override;
  base::Result<std::string> save_dialog(const SaveDialog& dialog) override;

  base::Result<std::string> clipboard_text() override;
  base::Result<void> set_clipboard_text(std::string_view text) override;

  base::Result<void> open_url(std::string_view url) override;
  base::Result<void> open_file(const std::filesystem::path& file) override;

  void emit(std::string_view name, std::string_view data_json) override;
  EventSubscription on_event(std::string name, EventListener listener) override;
  void off_event(EventSubscription subscription) override;

  struct Impl;

 private:
  explicit GtkDesktop(Options options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
