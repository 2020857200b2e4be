/*
 * Runs the shell's main loop and keeps window, page, dialogs and clipboard as plain data in
 * memory. create() opens the trace and reads the dialog script; run() then passes once through the
 * phases created, running and ended, taking the instance lock, starting the control channel,
 * calling the hooks around the first load of "/", and working through tasks_ until a close is
 * allowed. Other threads reach the main thread through that queue, while window and clipboard
 * calls change the model directly under mu_. mu_ is not recursive and is not held while hooks, the
 * asset handler or queued tasks run, so these can call back into the shell.
 */
#include "shell/headless_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/json/value.h"
#include "net/http/memory_writer.h"
#include "net/http/request.h"
#include "shell/control_channel.h"

namespace shell {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Data the caller meant as JSON; text that is not JSON travels as a JSON string instead, so
// nothing downstream ever sees malformed JSON.
Value as_json(std::string_view text) {
  // Text that parses keeps its JSON type: 12 stays a number, while the bare word hello becomes the
  // string "hello".
  auto value = base::json::parse(text);
  if (!value) return Value(text);
  return std::move(*value);
}

// Builds the argument array of a trace line from values of mixed types, in call order.
template <typename... T>
Value list(T&&... items) {
  Array a;
  (a.emplace_back(std::forward<T>(items)), ...);
  return a;
}

Value strings(const std::vector<std::string>& texts) {
  Array a(texts.begin(), texts.end());
  return a;
}

// Writes one call as a JSON object on a trace line. The "result" key is present only when a result
// is passed, so a call without a result differs from one whose result is false or empty; "args" is
// there even when it is an empty array.
void record(Trace& trace, std::string_view method, Value args = Array{},
            std::optional<Value> result = std::nullopt) {
  Object line{{"method", Value(method)}, {"args", std::move(args)}};
  if (result) line.insert_or_assign("result", std::move(*result));
  trace.record(Value(std::move(line)).to_string());
}

const char* kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::info: return "info";
    case DialogKind::warning: return "warning";
    case DialogKind::error: return "error";
    case DialogKind::question: return "question";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a newly added kind.
  return "info";
}

// Applies the minimum to each side on its own, with a floor of 1 pixel even when no minimum is
// set: a request for 200x500 with a minimum of 400x300 gives 400x500.
Size clamp_size(Size s, Size min) {
  return {std::max({s.width, min.width, 1}), std::max({s.height, min.height, 1})};
}

// A 1024x768 window lands at (448, 156) on the virtual screen. A window larger than the screen
// would get a negative offset, so that side is held at 0 and the top left corner stays visible.
Position centred(Size s) {
  return {std::max(0, (HeadlessDesktop::kScreen.width - s.width) / 2),
          std::max(0, (HeadlessDesktop::kScreen.height - s.height) / 2)};
}

}  // namespace

// The two steps that can fail are kept out of the constructor, so that their errors can be
// returned. Without a cache folder no script is read, and dialogs use their fallback answers until
// one is queued by hand.
base::Result<std::unique_ptr<HeadlessDesktop>> HeadlessDesktop::create(Options options) {
  std::unique_ptr<HeadlessDesktop> d(new HeadlessDesktop(std::move(options)));
  if (auto ok = d->trace_.open(d->options_.headless.trace_file); !ok) return std::unexpected(ok.error());
  if (!d->options_.cache_dir.empty()) {
    if (auto ok = d->dialogs_.load(d->options_.cache_dir / kDialogScriptName); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return d;
}

// bindings_ takes its methods from options_, not from the parameter, which has been moved from by
// then. This works because options_ is declared before bindings_ in the class. The position is
// centred from the clamped size, so the size has to be set first.
HeadlessDesktop::HeadlessDesktop(Options options)
    : options_(std::move(options)), bindings_(options_.methods) {
  window_.title = options_.title;
  window_.size = clamp_size(options_.size, options_.min_size);
  window_.position = options_.position ? *options_.position : centred(window_.size);
  window_.visible = !options_.start_hidden;
  window_.always_on_top = options_.always_on_top;
}

// Defined here because the header only forward-declares ControlChannel, and deleting it needs the
// complete type. The channel goes before the lock, in keeping with the order the header gives for
// its members.
HeadlessDesktop::~HeadlessDesktop() {
  control_.reset();
  lock_.reset();
}

// Queues a task for the main loop without waiting for it. Returns false and drops the task before
// run() has started and after it has ended, since no loop would pick it up.
bool HeadlessDesktop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::running) return false;
    tasks_.push_back(std::move(task));
  }
  tasks_cv_.notify_one();
  return true;
}

base::Result<void> HeadlessDesktop::on_main_thread(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  // Queueing from the main thread would deadlock, as the loop could not reach the task while its
  // own thread waits for it. The lock is released before fn runs, because fn may call shell
  // methods that take mu_.
  if (phase_ != Phase::running || std::this_thread::get_id() == main_thread_) {
    lock.unlock();
    fn();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  tasks_.push_back(Task{[fn = std::move(fn), done] {
    fn();
    done->set_value();
  }, false, nullptr});
  lock.unlock();
  tasks_cv_.notify_one();
  try {
    finished.get();
  } catch (const std::future_error&) {
    return base::fail("the shell stopped before the action could run");
  }
  return {};
}

base::Result<RunEnd> HeadlessDesktop::run() {
  {
    // Checking and changing the phase under one lock lets only one caller in, even if two threads
    // call run() together. The phase never returns to created, so a run that failed early cannot
    // be retried on the same object.
    std::lock_guard lock(mu_);
    if (phase_ != Phase::created) return base::fail("the desktop shell runs only once");
    phase_ = Phase::running;
    main_thread_ = std::this_thread::get_id();
  }
  // Used by the exits before the main loop. The phase is already running there, so other threads
  // may have queued tasks; ending the phase and clearing the queue under one lock leaves no gap
  // for another task to be added.
  auto end_early = [this] {
    std::lock_guard lock(mu_);
    phase_ = Phase::ended;
    tasks_.clear();
  };

  record(trace_, "run");
  if (options_.single_instance) {
    if (options_.cache_dir.empty()) {
      end_early();
      return base::fail("a single-instance lock needs the cache folder");
    }
    // Passes a later launch on to the main loop, so the callback runs there and not on the thread
    // that reported the launch. The launch is traced before it is moved into the task. One that
    // arrives during startup waits in the queue until the loop begins.
    auto on_second_launch = [this](SecondLaunch launch) {
      record(trace_, "second_launch", list(strings(launch.args), launch.working_dir));
      auto cb = options_.single_instance->on_second_launch;
      if (!cb) return;
      post(Task{[cb, launch = std::move(launch)] { cb(launch); }, false, nullptr});
    };
    // There are three outcomes: an error, a null lock, which ends this run as handed_off, and a
    // held lock, kept in lock_ until the run ends. The held value is moved out of the options,
    // which is fine because run() gets here only once.
    auto lock = InstanceLock::for_run(options_.cache_dir, *options_.single_instance,
                                      std::move(options_.single_instance->held), std::move(on_second_launch));
    if (!lock) {
      end_early();
      return std::unexpected(lock.error());
    }
    if (!*lock) {
      record(trace_, "handed_off");
      end_early();
      return RunEnd::handed_off;
    }
    lock_ = std::move(*lock);
  }
  if (options_.headless.control_channel) {
    if (options_.cache_dir.empty()) {
      lock_.reset();
      end_early();
      return base::fail("the control channel needs the cache folder");
    }
    // Started after the lock step, so with single_instance set a launch that hands off returns
    // before it touches the socket in the cache folder.
    auto channel = ControlChannel::start(*this, options_.cache_dir / kControlSocketName);
    if (!channel) {
      lock_.reset();
      end_early();
      return std::unexpected(channel.error());
    }
    control_ = std::move(*channel);
  }

  // Startup runs before any page exists. load() returns only when the reply is stored, so
  // dom_ready can already read the page. Tasks posted by either hook wait for the loop below.
  record(trace_, "startup");
  if (options_.hooks.startup) options_.hooks.startup(*this);
  load("/");
  record(trace_, "dom_ready");
  if (options_.hooks.dom_ready) options_.hooks.dom_ready(*this);

  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      tasks_cv_.wait(lock, [this] { return !tasks_.empty(); });
      // The task is moved out and the lock released before it runs, so it can post more tasks or
      // call window methods without deadlocking on mu_.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (!task.close) {
      if (task.fn) task.fn();
      continue;
    }
    // Without a before_close hook the close is allowed. When the hook returns true, the trace
    // records true, request_close() gets false, and the loop goes on with the next task.
    bool prevented = options_.hooks.before_close ? options_.hooks.before_close(*this) : false;
    record(trace_, "before_close", Array{}, prevented);
    // The waiter is answered before the shutdown hook runs, so a true from request_close() does
    // not mean that run() has returned. A close from quit() has no promise to answer.
    if (task.closed) task.closed->set_value(!prevented);
    if (!prevented) break;
  }

  record(trace_, "shutdown");
  if (options_.hooks.shutdown) options_.hooks.shutdown(*this);

  // The phase is still running during the shutdown hook, so tasks can be queued until this point.
  // Ending the phase and taking the queue under one lock means that a later post() is refused and
  // nothing is left behind in tasks_.
  std::deque<Task> left;
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::ended;
    left.swap(tasks_);
  }
  // Close requests that came in meanwhile are answered: the shell has closed. Other waiters
  // learn that their action did not run when their task goes away here.
  for (Task& t : left) {
    if (t.close && t.closed) t.closed->set_value(true);
  }
  left.clear();
  // The channel object itself stays until the destructor; the instance lock is released here,
  // before run() returns.
  if (control_) control_->stop_accepting();
  lock_.reset();
  record(trace_, "ended");
  return RunEnd::quit;
}

// Asks for a close without waiting, so it can be called on the main thread. It takes the same path
// as a user's close, so before_close can still refuse it. Outside the running phase the request is
// dropped.
void HeadlessDesktop::quit() {
  record(trace_, "quit");
  post(Task{{}, true, nullptr});
}

base::Result<bool> HeadlessDesktop::request_close() {
  record(trace_, "request_close");
  auto closed = std::make_shared<std::promise<bool>>();
  auto answer = closed->get_future();
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::running) return base::fail("the shell is not running");
    if (std::this_thread::get_id() == main_thread_) {
      return base::fail("request_close() waits for the main thread; call quit() there instead");
    }
    // Queued by hand instead of through post(), so that the phase check, the thread check and the
    // push share one lock and each failure gets its own message.
    tasks_.push_back(Task{{}, true, closed});
  }
  tasks_cv_.notify_one();
  // Leaves the queued task as the only owner of the promise. When end_early() clears the queue,
  // the promise breaks and get() throws instead of waiting for ever; that counts as closed,
  // because the shell has ended.
  closed.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return true;
  }
}

// An unknown label fails without leaving a trace line. An entry without an action is traced and
// succeeds at once.
base::Result<void> HeadlessDesktop::activate_menu(std::string_view label) {
  const MenuItem* item = options_.menu.find(label);
  if (!item) return base::fail("no menu entry \"" + std::string(label) + "\"");
  record(trace_, "menu", list(label));
  if (!item->action) return {};
  return on_main_thread(item->action);
}

// --- window ---

void HeadlessDesktop::set_title(std::string_view title) {
  record(trace_, "set_title", list(title));
  std::lock_guard lock(mu_);
  window_.title = std::string(title);
}

void HeadlessDesktop::set_position(Position pos) {
  record(trace_, "set_position", list(pos.x, pos.y));
  std::lock_guard lock(mu_);
  window_.position = pos;
}

Position HeadlessDesktop::position() {
  std::lock_guard lock(mu_);
  // Recorded under the lock, so the traced result is exactly the value returned, even if another
  // thread moves the window.
  record(trace_, "position", Array{}, list(window_.position.x, window_.position.y));
  return window_.position;
}

// The trace holds the size asked for, while the model holds the clamped one, so the two can
// differ.
void HeadlessDesktop::set_size(Size size) {
  record(trace_, "set_size", list(size.width, size.height));
  std::lock_guard lock(mu_);
  window_.size = clamp_size(size, options_.min_size);
}

Size HeadlessDesktop::size() {
  std::lock_guard lock(mu_);
  record(trace_, "size", Array{}, list(window_.size.width, window_.size.height));
  return window_.size;
}

void HeadlessDesktop::centre() {
  std::lock_guard lock(mu_);
  window_.position = centred(window_.size);
  record(trace_, "centre", Array{}, list(window_.position.x, window_.position.y));
}

void HeadlessDesktop::show() {
  record(trace_, "show");
  std::lock_guard lock(mu_);
  window_.visible = true;
}

void HeadlessDesktop::hide() {
  record(trace_, "hide");
  std::lock_guard lock(mu_);
  window_.visible = false;
}

void HeadlessDesktop::minimise() {
  record(trace_, "minimise");
  std::lock_guard lock(mu_);
  window_.minimised = true;
}

void HeadlessDesktop::unminimise() {
  record(trace_, "unminimise");
  std::lock_guard lock(mu_);
  window_.minimised = false;
}

void HeadlessDesktop::set_always_on_top(bool on_top) {
  record(trace_, "set_always_on_top", list(on_top));
  std::lock_guard lock(mu_);
  window_.always_on_top = on_top;
}

void HeadlessDesktop::reload() {
  record(trace_, "reload");
  std::string url;
  // These defaults cover a shell with no address yet: it reloads "/" through the asset handler.
  bool from_assets = true;
  {
    // Copies what is needed and lets go of mu_, because load() takes it again.
    std::lock_guard lock(mu_);
    if (!page_.url.empty()) {
      url = page_.url;
      from_assets = page_.from_asset_handler;
    }
  }
  if (url.empty()) url = "/";
  if (from_assets) {
    load(url);
    return;
  }
  // There is nothing to fetch for an outside address, so only the load counter shows that a reload
  // took place.
  std::lock_guard lock(mu_);
  page_.loads++;
}

void HeadlessDesktop::navigate(std::string_view url) {
  record(trace_, "navigate", list(url));
  // A leading slash is what marks an address as belonging to the asset handler.
  if (!url.empty() && url.front() == '/') {
    load(std::string(url));
    return;
  }
  // An address outside the asset handler: a real window would leave for it; here there is
  // nothing to fetch, so only the address is kept.
  std::lock_guard lock(mu_);
  Page next;
  next.url = std::string(url);
  next.loads = page_.loads + 1;
  page_ = std::move(next);
}

// Builds the whole page in a local and swaps it in at the end, so readers see either the old page
// or the finished new one. Failures become pages too: 400 with the parser's message for a bad
// target, 404 without a handler, 500 when the handler throws. They still count as asset pages, so
// reload() tries them again.
void HeadlessDesktop::load(std::string target) {
  Page next;
  next.url = target;
  next.from_asset_handler = true;
  http::Request req;
  req.method = "GET";
  std::string error;
  if (!http::Request::parse_target(target, req, &error)) {
    next.status = 400;
    next.body = error;
  } else if (!options_.asset_handler) {
    next.status = 404;
  } else {
    http::MemoryWriter writer;
    try {
      options_.asset_handler(req, writer);
      // The reply is taken only after the handler returns, so whatever it wrote before throwing
      // does not reach the page.
      http::Reply reply = writer.take_reply();
      next.status = reply.status == 0 ? 200 : reply.status;
      next.header = std::move(reply.header);
      next.body = std::move(reply.body);
    } catch (const std::exception& e) {
      next.status = 500;
      next.body = e.what();
    } catch (...) {
      next.status = 500;
    }
  }
  record(trace_, "load", list(target, next.status));
  std::lock_guard lock(mu_);
  // The counter is read when the page is stored, not when the load began, so overlapping loads are
  // each counted.
  next.loads = page_.loads + 1;
  page_ = std::move(next);
}

// --- dialogs ---

base::Result<std::string> HeadlessDesktop::message_dialog(const MessageDialog& dialog) {
  Value args = list(Object{{"kind", kind_name(dialog.kind)},
                           {"title", dialog.title},
                           {"message", dialog.message},
                           {"buttons", strings(dialog.buttons)},
                           {"default_button", dialog.default_button},
                           {"cancel_button", dialog.cancel_button}});
  // Takes the next scripted answer from the queue that save_dialog() also uses, so answers must be
  // scripted in the order the dialogs open, whatever their kind. A scripted text is returned as it
  // is, without comparing it to the buttons.
  std::optional<DialogAnswer> scripted = dialogs_.next();
  if (scripted && scripted->fails) {
    record(trace_, "message_dialog", std::move(args), Object{{"error", scripted->text}});
    return base::fail(scripted->text);
  }
  std::string answer;
  if (scripted) {
    answer = scripted->text;
  } else if (!dialog.default_button.empty()) {
    answer = dialog.default_button;
  } else if (!dialog.buttons.empty()) {
    answer = dialog.buttons.front();
  } else {
    answer = "OK";
  }
  record(trace_, "message_dialog", std::move(args), answer);
  return answer;
}

base::Result<std::string> HeadlessDesktop::save_dialog(const SaveDialog& dialog) {
  Value args = list(Object{{"title", dialog.title},
                           {"default_directory", dialog.default_directory},
                           {"default_filename", dialog.default_filename},
                           {"can_create_directories", dialog.can_create_directories}});
  std::optional<DialogAnswer> scripted = dialogs_.next();
  if (scripted && scripted->fails) {
    record(trace_, "save_dialog", std::move(args), Object{{"error", scripted->text}});
    return base::fail(scripted->text);
  }
  // An empty path stands for a cancelled dialog and is a success, unlike a scripted failure, which
  // returns an error.
  std::string path = scripted ? scripted->text : std::string();
  record(trace_, "save_dialog", std::move(args), path);
  return path;
}

void HeadlessDesktop::script_dialog_answer(std::string answer) { dialogs_.push({false, std::move(answer)}); }

void HeadlessDesktop::script_dialog_failure(std::string error) { dialogs_.push({true, std::move(error)}); }

// --- clipboard and opener ---

base::Result<std::string> HeadlessDesktop::clipboard_text() {
  std::lock_guard lock(mu_);
  record(trace_, "clipboard_text", Array{}, clipboard_);
  return clipboard_;
}

base::Result<void> HeadlessDesktop::set_clipboard_text(std::string_view text) {
  record(trace_, "set_clipboard_text", list(text));
  std::lock_guard lock(mu_);
  clipboard_ = std::string(text);
  return {};
}

// With the opener off, the target still goes through the opener's check, so a refused address
// gives an error here too.
base::Result<void> HeadlessDesktop::open_url(std::string_view url) {
  record(trace_, "open_url", list(url));
  if (options_.headless.start_opener) return opener_.open_url(url);
  return Opener::check_target(url);
}

base::Result<void> HeadlessDesktop::open_file(const std::filesystem::path& file) {
  record(trace_, "open_file", list(file.native()));
  if (options_.headless.start_opener) return opener_.open_file(file);
  std::error_code ec;
  // Relative paths are resolved against the working directory first, so the check sees an absolute
  // path.
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (ec) return base::fail("resolve " + file.native() + ": " + ec.message());
  return Opener::check_target(abs.native());
}

// --- bound methods and events ---

void HeadlessDesktop::emit(std::string_view name, std::string_view data_json) {
  Value data = as_json(data_json);
  record(trace_, "emit", list(name, data));
  std::lock_guard lock(mu_);
  emitted_.push_back(Event{std::string(name), data.to_string()});
  // The oldest half goes in one step instead of one event per call: the 10001st event removes 5000
  // and leaves 5001.
  if (emitted_.size() > kMaxEvents) emitted_.erase(emitted_.begin(), emitted_.begin() + kMaxEvents / 2);
}

EventSubscription HeadlessDesktop::on_event(std::string name, EventListener listener) {
  // Traced before the name is moved into the subscription.
  record(trace_, "on_event", list(name));
  return bindings_.subscribe(std::move(name), std::move(listener));
}

void HeadlessDesktop::off_event(EventSubscription subscription) {
  record(trace_, "off_event", list(subscription));
  bindings_.unsubscribe(subscription);
}

base::Result<std::string> HeadlessDesktop::call_method(std::string name, std::string args_json) {
  // Only the name: arguments can hold what the user typed (passwords among them).
  record(trace_, "call", list(name));
  return bindings_.call_and_wait(std::move(name), std::move(args_json));
}

std::size_t HeadlessDesktop::page_emit(std::string_view name, std::string data_json) {
  Value data = as_json(data_json);
  // Unlike emit(), the trace gets only the event's name and not its data.
  record(trace_, "page_emit", list(name));
  return bindings_.deliver(name, data.to_string());
}

// --- state ---

HeadlessDesktop::WindowState HeadlessDesktop::window() const {
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // changing the window.
  std::lock_guard lock(mu_);
  return window_;
}

HeadlessDesktop::Page HeadlessDesktop::page() const {
  std::lock_guard lock(mu_);
  return page_;
}

std::vector<HeadlessDesktop::Event> HeadlessDesktop::emitted_events() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<std::string> HeadlessDesktop::trace_lines() const { return trace_.lines(); }

std::vector<std::string> HeadlessDesktop::traced_methods() const {
  std::vector<std::string> methods;
  for (const std::string& line : trace_.lines()) {
    auto j = base::json::parse(line);
    const Value* method = j ? j->find("method") : nullptr;
    // A line that yields no method name adds an empty string instead of being skipped, so
    // positions match those of the trace lines.
    methods.push_back(method && method->is_string() ? method->as_string() : std::string());
  }
  return methods;
}

bool HeadlessDesktop::running() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::running;
}

}  // namespace shell
