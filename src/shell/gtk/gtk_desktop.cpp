// The desktop on GTK: the run loop, the calls of other threads posted to it, and the Desktop
// calls that move, size and show the window, reach the clipboard and the system's opener and
// carry events. The window's widgets are built in gtk_window.cpp, the asset scheme is served in
// gtk_scheme.cpp, the dialogs are in gtk_dialogs.cpp; gtk_desktop_impl.h holds what they share.
#include "shell/gtk/gtk_desktop.h"

#include <gdk/gdkx.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/hex.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_desktop_impl.h"

namespace shell {

using gtk_detail::as_json;
using gtk_detail::clamp_size;
using gtk_detail::is_ours;
using gtk_detail::kOrigin;

namespace {

constexpr std::string_view kStartPage = "varnic://app/";

}  // namespace

std::string gtk_detail::random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: the bridge could not tell the page from its frames
    }
    got += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

void GtkDesktop::Impl::load(std::string uri) {
  if (view != nullptr) webkit_web_view_load_uri(view, uri.c_str());
}

void GtkDesktop::Impl::request_close() {
  if (close_asked || !loop_running) return;
  close_asked = true;
  bool prevented = options.hooks.before_close ? options.hooks.before_close(self) : false;
  close_asked = false;
  if (!prevented && loop_running) {
    loop_running = false;
    gtk_main_quit();
  }
}

Size GtkDesktop::Impl::current_size() {
  if (pending_size) return *pending_size;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return {w, h};
}

// --- GtkDesktop ---

bool GtkDesktop::display_available() {
  static const bool available = [] {
    // The program formats numbers itself and must not follow the user's locale.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return available;
}

base::Result<std::unique_ptr<GtkDesktop>> GtkDesktop::create(Options options) {
  if (!display_available()) return base::fail("no display can be opened");
  return std::unique_ptr<GtkDesktop>(new GtkDesktop(std::move(options)));
}

GtkDesktop::GtkDesktop(Options options) {
  // The lock this launch took already is the run's, which lets it go when it ends; the options
  // are kept unchanged for the life of the desktop, so it must not stay in them.
  std::shared_ptr<InstanceLock> held = options.single_instance ? std::move(options.single_instance->held) : nullptr;
  impl_ = std::make_unique<Impl>(*this, std::move(options));
  impl_->lock = std::move(held);
}

GtkDesktop::~GtkDesktop() {
  impl_->lock.reset();
  if (impl_->window != nullptr) {
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
    impl_->view = nullptr;
  }
  if (impl_->context != nullptr) {
    g_object_unref(impl_->context);
    impl_->context = nullptr;
  }
}

base::Result<RunEnd> GtkDesktop::run() {
  Impl& d = *impl_;
  {
    std::lock_guard l(d.mu);
    if (d.phase != Impl::Phase::created) return base::fail("the desktop shell runs only once");
    d.phase = Impl::Phase::running;
    d.main_thread = std::this_thread::get_id();
  }
  auto end_early = [&d] {
    std::lock_guard l(d.mu);
    d.phase = Impl::Phase::ended;
  };
  if (d.options.single_instance) {
    if (d.options.cache_dir.empty()) {
      end_early();
      return base::fail("a single-instance lock needs the cache folder");
    }
    auto on_second_launch = [&d](SecondLaunch launch) {
      auto cb = d.options.single_instance->on_second_launch;
      if (cb) (void)d.post([cb, launch = std::move(launch)] { cb(launch); });
    };
    auto lock = InstanceLock::for_run(d.options.cache_dir, *d.options.single_instance, std::move(d.lock),
                                      std::move(on_second_launch));
    if (!lock) {
      end_early();
      return std::unexpected(lock.error());
    }
    if (!*lock) {
      end_early();
      return RunEnd::handed_off;
    }
    d.lock = std::move(*lock);
  }

  d.build_window();
  d.loop_running = true;
  if (d.options.hooks.startup) d.options.hooks.startup(*this);
  d.load(std::string(kStartPage));
  gtk_main();
  d.loop_running = false;

  std::map<std::uint64_t, Impl::Posted> left;
  {
    std::lock_guard l(d.mu);
    d.phase = Impl::Phase::ended;
    left.swap(d.posted);
  }
  // Waiters learn that their action did not run as their tasks go away here.
  for (auto& [id, task] : left) g_source_remove(task.source);
  left.clear();

  if (d.options.hooks.shutdown) d.options.hooks.shutdown(*this);
  gtk_widget_hide(d.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  d.lock.reset();
  return RunEnd::quit;
}

void GtkDesktop::quit() {
  // Always through the loop, so that the question is never asked from inside a handler that
  // the quit interrupted.
  (void)impl_->post([d = impl_.get()] { d->request_close(); });
}

void GtkDesktop::set_title(std::string_view title) {
  impl_->async([d = impl_.get(), t = std::string(title)] { gtk_window_set_title(GTK_WINDOW(d->window), t.c_str()); });
}

void GtkDesktop::set_position(Position pos) {
  (void)impl_->sync([d = impl_.get(), pos] { gtk_window_move(GTK_WINDOW(d->window), pos.x, pos.y); });
}

Position GtkDesktop::position() {
  Position out;
  (void)impl_->sync([d = impl_.get(), &out] { gtk_window_get_position(GTK_WINDOW(d->window), &out.x, &out.y); });
  return out;
}

void GtkDesktop::set_size(Size size) {
  (void)impl_->sync([d = impl_.get(), size] {
    Size s = clamp_size(size, d->options.min_size);
    d->pending_size = s;
    gtk_window_resize(GTK_WINDOW(d->window), s.width, s.height);
  });
}

Size GtkDesktop::size() {
  Size out;
  (void)impl_->sync([d = impl_.get(), &out] { out = d->current_size(); });
  return out;
}

void GtkDesktop::centre() {
  (void)impl_->sync([d = impl_.get()] {
    GdkDisplay* display = gtk_widget_get_display(d->window);
    GdkWindow* gdk_window = gtk_widget_get_window(d->window);
    GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                                : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    Size s = d->current_size();
    gtk_window_move(GTK_WINDOW(d->window), area.x + std::max(0, (area.width - s.width) / 2),
                    area.y + std::max(0, (area.height - s.height) / 2));
  });
}

void GtkDesktop::show() {
  impl_->async([d = impl_.get()] {
    gtk_widget_show(d->window);
    GdkWindow* gdk_window = gtk_widget_get_window(d->window);
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      // A present with the server's time is one the window manager lets through to the front.
      gtk_window_present_with_time(GTK_WINDOW(d->window), gdk_x11_get_server_time(gdk_window));
    } else {
      gtk_window_present(GTK_WINDOW(d->window));
    }
  });
}

void GtkDesktop::hide() {
  impl_->async([d = impl_.get()] { gtk_widget_hide(d->window); });
}

void GtkDesktop::minimise() {
  impl_->async([d = impl_.get()] { gtk_window_iconify(GTK_WINDOW(d->window)); });
}

void GtkDesktop::unminimise() {
  impl_->async([d = impl_.get()] { gtk_window_deiconify(GTK_WINDOW(d->window)); });
}

void GtkDesktop::set_always_on_top(bool on_top) {
  impl_->async([d = impl_.get(), on_top] { gtk_window_set_keep_above(GTK_WINDOW(d->window), on_top); });
}

void GtkDesktop::reload() {
  impl_->async([d = impl_.get()] {
    const char* uri = webkit_web_view_get_uri(d->view);
    if (uri == nullptr || *uri == '\0') {
      d->load(std::string(kStartPage));
    } else {
      webkit_web_view_reload(d->view);
    }
  });
}

void GtkDesktop::navigate(std::string_view url) {
  std::string target(url);
  if (!target.empty() && target.front() == '/') target.insert(0, kOrigin);
  impl_->async([d = impl_.get(), target] { d->load(target); });
}
base::Result<std::string> GtkDesktop::clipboard_text() {
  std::string text;
  auto ran = impl_->sync([&text] {
    if (char* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      text = t;
      g_free(t);
    }
  });
  if (!ran) return std::unexpected(ran.error());
  return text;
}

base::Result<void> GtkDesktop::set_clipboard_text(std::string_view text) {
  return impl_->sync([t = std::string(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
    gtk_clipboard_store(clipboard);
  });
}

base::Result<void> GtkDesktop::open_url(std::string_view url) { return impl_->opener.open_url(url); }

base::Result<void> GtkDesktop::open_file(const std::filesystem::path& file) { return impl_->opener.open_file(file); }

void GtkDesktop::emit(std::string_view name, std::string_view data_json) {
  if (!impl_->bridge) return;
  std::string script = bridge_delivery(name, as_json(data_json).to_string());
  impl_->async([d = impl_.get(), script] {
    const char* top = webkit_web_view_get_uri(d->view);
    if (top == nullptr || !is_ours(top)) return;
    webkit_web_view_evaluate_javascript(d->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

EventSubscription GtkDesktop::on_event(std::string name, EventListener listener) {
  return impl_->bindings.subscribe(std::move(name), std::move(listener));
}

void GtkDesktop::off_event(EventSubscription subscription) { impl_->bindings.unsubscribe(subscription); }

}  // namespace shell

// The entry points the program looks up once it has loaded this back end as a module (see
// make_desktop.cpp). The second gives the window when a display opens, else an empty pointer
// so that the caller runs headless.
extern "C" __attribute__((visibility("default"))) bool varnic_gtk_display_available() {
  return shell::GtkDesktop::display_available();
}

extern "C" __attribute__((visibility("default"))) void varnic_make_gtk_desktop(
    shell::Options* options, base::Result<std::unique_ptr<shell::Desktop>>* out) {
  if (!shell::GtkDesktop::display_available()) {
    *out = std::unique_ptr<shell::Desktop>();
    return;
  }
  auto windowed = shell::GtkDesktop::create(std::move(*options));
  if (!windowed) {
    *out = std::unexpected(windowed.error());
    return;
  }
  *out = std::unique_ptr<shell::Desktop>(std::move(*windowed));
}
