// The desktop shell without a window, for tests and for machines without a display. It keeps a
// model of the window (on a virtual 1920x1080 screen), really loads pages through the asset
// handler and keeps what they answered, answers dialogs from a script, keeps the clipboard in
// memory, records every shell call in a trace, and starts the system opener only when its
// options say so. Tests drive it in process through the methods below, and a running program
// through the control channel ("shell.sock" in the cache folder).
//
// Dialog script: "headless-dialogs.json" in the cache folder, read at creation (see
// dialog_script.h). Without a scripted answer a message dialog answers its default button (the
// first button when none is named, "OK" when it has none) and a save dialog is cancelled.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/bindings.h"
#include "shell/desktop.h"
#include "shell/dialog_script.h"
#include "shell/instance_lock.h"
#include "shell/opener.h"
#include "shell/trace.h"

namespace shell {

class ControlChannel;

class HeadlessDesktop final : public Desktop {
 public:
  static constexpr Size kScreen{1920, 1080};
  static constexpr std::string_view kDialogScriptName = "headless-dialogs.json";
  static constexpr std::string_view kControlSocketName = "shell.sock";
  // emitted_events() keeps at least the most recent kMaxEvents / 2 events.
  static constexpr std::size_t kMaxEvents = 10000;

  // Fails when the dialog script is malformed or the trace file cannot be opened.
  static base::Result<std::unique_ptr<HeadlessDesktop>> create(Options options);
  ~HeadlessDesktop() override;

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

  // --- What the page and the user would do, for tests and the control channel. ---

  // Runs the action of the menu entry with this label on the main thread and waits for it.
  base::Result<void> activate_menu(std::string_view label);
  // The user closes the window: runs before_close on the main thread; true when the close was
  // allowed (the shell then shuts down). Fails when the shell is not running.
  base::Result<bool> request_close();
  // The page calls a bound method; the call runs on a thread of its own and this waits for it.
  base::Result<std::string> call_method(std::string name, std::string args_json);
  // The page emits an event. Returns how many listeners it reached.
  std::size_t page_emit(std::string_view name, std::string data_json);
  // Queues an answer for the next dialog.
  void script_dialog_answer(std::string answer);
  void script_dialog_failure(std::string error);

  struct WindowState {
    std::string title;
    Position position;
    Size size;
    bool visible = false;
    bool minimised = false;
    bool always_on_top = false;
  };
  // What the window shows: the last address loaded and, for one served by the asset handler,
  // its reply (status 200 when the handler wrote without setting one).
  struct Page {
    std::string url;
    bool from_asset_handler = false;
    int status = 0;
    http::Header header;
    std::string body;
    int loads = 0;  // how many loads so far, reloads included
  };
  struct Event {
    std::string name;
    std::string data_json;
  };

  WindowState window() const;
  Page page() const;
  std::vector<Event> emitted_events() const;
  std::vector<std::string> trace_lines() const;
  // The "method" of every trace line, in order.
  std::vector<std::string> traced_methods() const;
  bool running() const;
  const Options& options() const { return options_; }

 private:
  explicit HeadlessDesktop(Options options);

  struct Task {
    std::function<void()> fn;
    bool close = false;
    std::shared_ptr<std::promise<bool>> closed;  // answer of a close request
  };

  // Runs `fn` on the main thread and waits, or right here when called on the main thread or
  // while the shell is not running.
  base::Result<void> on_main_thread(std::function<void()> fn);
  bool post(Task task);
  // Loads `target` (a path with an optional query) through the asset handler.
  void load(std::string target);

  Options options_;
  Trace trace_;
  DialogScript dialogs_;
  Opener opener_;

  mutable std::mutex mu_;  // guards the fields down to the next blank line
  WindowState window_;
  Page page_;
  std::string clipboard_;
  std::vector<Event> emitted_;
  std::deque<Task> tasks_;
  enum class Phase { created, running, ended } phase_ = Phase::created;
  std::thread::id main_thread_;
  std::condition_variable tasks_cv_;

  // Destroyed in reverse order: the control channel's connections (which call methods) first,
  // then the lock, then the running calls, all before the state above.
  Bindings bindings_;
  std::shared_ptr<InstanceLock> lock_;
  std::unique_ptr<ControlChannel> control_;
};

}  // namespace shell
