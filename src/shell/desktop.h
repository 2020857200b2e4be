// The desktop shell: everything the program needs from the windowing system, behind one
// interface. A Desktop is one main window with its page, the application menu, dialogs, the
// clipboard, the system opener, methods bound for the page's scripts, named events in both
// directions, and the single-instance lock. Two back ends implement it: a headless one (no
// window; scripted dialogs and a recorded trace, for tests and machines without a display) and
// a windowed one.
//
// Every method may be called from any thread, including from hooks, menu actions, bound
// methods and the asset handler; the back end moves work to its main thread where the
// windowing system needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http/handler.h"
#include "shell/menu.h"

namespace shell {

class Desktop;
class InstanceLock;

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Colour {
  std::uint8_t r = 255;
  std::uint8_t g = 255;
  std::uint8_t b = 255;
  std::uint8_t a = 255;
  bool operator==(const Colour&) const = default;
};

// What a later launch of the program hands to the running one.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_dir;
};

enum class DialogKind { info, warning, error, question };

struct MessageDialog {
  DialogKind kind = DialogKind::info;
  std::string title;
  std::string message;
  // Button labels in order; none means one "OK" button.
  std::vector<std::string> buttons;
  // The button that Return chooses; empty means the first button.
  std::string default_button;
  // The button that Escape chooses; empty means none.
  std::string cancel_button;
};

struct SaveDialog {
  std::string title;
  std::string default_directory;
  std::string default_filename;
  bool can_create_directories = false;
};

// A method the page's scripts can call by name. `args_json` is a JSON array of the call's
// arguments; the result is JSON text ("null" for none). An error reaches the page as its text.
using BoundMethod = std::function<base::Result<std::string>(std::string_view args_json)>;

// Receives the data of an event emitted by the page, as JSON text ("null" for none).
using EventListener = std::function<void(std::string_view data_json)>;
using EventSubscription = std::uint64_t;

// The lifecycle hooks, all called on the shell's main thread with the desktop itself, which is
// the window context the program keeps for later window operations.
struct Hooks {
  std::function<void(Desktop&)> startup;    // before the page loads
  std::function<void(Desktop&)> dom_ready;  // after the start page has loaded
  // Before the window closes or the program quits; true prevents it.
  std::function<bool(Desktop&)> before_close;
  std::function<void(Desktop&)> shutdown;  // after a close that was allowed, before run() returns
};

struct SingleInstance {
  // Names the lock: "<id>.lock" and "<id>.sock" in the cache folder. Letters, digits, '.', '_'
  // and '-' only.
  std::string id;
  // This launch's arguments (without the program's name), handed to the running instance
  // when there is one.
  std::vector<std::string> args;
  // Called in the running instance, on the main thread, for every later launch.
  std::function<void(const SecondLaunch&)> on_second_launch;
  // The lock, when this launch has taken it already (InstanceLock::take): the shell answers
  // later launches on it instead of taking it a second time.
  std::shared_ptr<InstanceLock> held = nullptr;
};

// Settings only the headless back end uses; the program's assembly chooses them.
struct HeadlessOptions {
  // Listen for test commands on "shell.sock" in the cache folder while running.
  bool control_channel = false;
  // Really start the system opener for open_url()/open_file(); otherwise the calls are only
  // recorded in the trace.
  bool start_opener = false;
  // When set, every shell call is also appended to this file as one JSON line.
  std::filesystem::path trace_file;
};

struct Options {
  std::string title;
  Size size{1024, 768};
  Size min_size{};  // 0 means no minimum in that direction
  std::optional<Position> position;  // unset: centred on the screen
  Colour background;
  // macOS: transparent title bar, hidden title, content under the full window.
  bool hidden_inset_title_bar = false;
  bool always_on_top = false;
  bool start_hidden = false;

  // Serves every request of the window's page, starting with GET "/". The requests carry no
  // host, client address or request-URI text.
  http::Handler asset_handler;
  // True for the page's requests whose body the asset handler reads as it arrives (through the
  // request's body_reader), such as a large file the page sends; the others get it whole.
  std::function<bool(const http::Request& head)> asset_streams_body;
  Menu menu;
  Hooks hooks;
  std::map<std::string, BoundMethod> methods;
  std::optional<SingleInstance> single_instance;

  // The program's cache folder: holds the lock, the control socket and the headless dialog
  // script. May be empty when no single-instance lock and no control channel are used.
  std::filesystem::path cache_dir;
  HeadlessOptions headless;
};

// How run() ended.
enum class RunEnd {
  quit,        // the window closed or the program quit
  handed_off,  // another instance holds the lock and has been given this launch's arguments
};

class Desktop {
 public:
  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  // Waits for bound-method calls and event deliveries still running.
  virtual ~Desktop() = default;

  // Takes the single-instance lock (or hands off to its holder and returns handed_off), shows
  // the window, calls startup, loads the start page, calls dom_ready, and blocks until a close
  // or quit request is allowed by before_close; then calls shutdown and returns. Runs once.
  virtual base::Result<RunEnd> run() = 0;
  // Asks the shell to quit, as the quit menu entry does; before_close may prevent it.
  virtual void quit() = 0;

  // The main window.
  virtual void set_title(std::string_view title) = 0;
  virtual void set_position(Position pos) = 0;
  virtual Position position() = 0;
  virtual void set_size(Size size) = 0;  // kept at or above the minimum size
  virtual Size size() = 0;
  virtual void centre() = 0;
  // Showing and hiding apply to the whole application, as the system's hide command does.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  virtual void set_always_on_top(bool on_top) = 0;
  // Loads the current page again through the asset handler.
  virtual void reload() = 0;
  // Loads another address: a path ("/x") goes to the asset handler, anything else leaves it.
  virtual void navigate(std::string_view url) = 0;

  // Dialogs block the caller until answered. A message dialog answers the chosen button's
  // label; a save dialog answers the chosen path, or the empty text when cancelled.
  virtual base::Result<std::string> message_dialog(const MessageDialog& dialog) = 0;
  virtual base::Result<std::string> save_dialog(const SaveDialog& dialog) = 0;

  virtual base::Result<std::string> clipboard_text() = 0;
  virtual base::Result<void> set_clipboard_text(std::string_view text) = 0;

  // Opens an address in the system browser; does not wait for the browser.
  virtual base::Result<void> open_url(std::string_view url) = 0;
  // Opens a file with the default application for its type; waits until the opener has
  // handed it over.
  virtual base::Result<void> open_file(const std::filesystem::path& file) = 0;

  // Sends a named event to the page, with JSON data ("null" for none); text that is not JSON
  // reaches the page as a JSON string.
  virtual void emit(std::string_view name, std::string_view data_json) = 0;
  // Listens to events the page emits; each delivery runs on a thread of its own.
  virtual EventSubscription on_event(std::string name, EventListener listener) = 0;
  virtual void off_event(EventSubscription subscription) = 0;
};

// Error code of run() and of the lock when another instance holds the lock but cannot be
// reached to take this launch's arguments.
inline constexpr std::string_view kErrInstanceUnreachable = "instance-unreachable";

// The event whose data {"channel", "message"} the window's page posts, the message as it is, on
// its own BroadcastChannel of that name: the program speaks to the page's listeners of a channel
// that the system browser's pages, of another origin, cannot reach.
inline constexpr std::string_view kBroadcastEvent = "varnic:broadcast";

// The back end for this machine: the windowed one when a display can be opened, else headless.
base::Result<std::unique_ptr<Desktop>> make_desktop(Options options);
// Whether make_desktop tries the windowed back end (a display is named); a display that then
// cannot be opened still falls back to the headless one.
bool windowed_desktop_available();

}  // namespace shell
