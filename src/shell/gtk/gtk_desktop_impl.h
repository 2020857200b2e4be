// The GTK back end's own state, shared by its files: gtk_desktop.cpp (the run loop and the
// Desktop calls), gtk_window.cpp (the window, its menu, the bridge and where the page may go),
// gtk_scheme.cpp (the asset scheme and the chosen files it offers) and gtk_dialogs.cpp (the
// dialogs, the page's file chooser among them). Only the back end's files include it.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/task_group.h"
#include "shell/bindings.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/instance_lock.h"
#include "shell/opener.h"

namespace shell {

namespace gtk_detail {

inline constexpr std::string_view kOrigin = "varnic://app";

// The JSON `text` holds, or `text` as a string when it holds none.
inline base::json::Value as_json(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return base::json::Value(text);
  return std::move(*value);
}

// Whether `uri` is an address of the window's own scheme.
inline bool is_ours(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
                            (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?'));
}

// 24 random bytes in hex, for the bridge and for a chosen file's offer.
std::string random_token();

inline Size clamp_size(Size s, Size min) {
  return {std::max({s.width, min.width, 1}), std::max({s.height, min.height, 1})};
}

}  // namespace gtk_detail

struct GtkDesktop::Impl {
  Impl(GtkDesktop& owner, Options opts)
      : self(owner), options(std::move(opts)), bridge(!options.methods.empty()), bindings(options.methods) {
    if (bridge) token = gtk_detail::random_token();
  }

  GtkDesktop& self;
  const Options options;
  const bool bridge;  // the window's page talks to bound methods and events
  std::string token;
  Opener opener;

  // Touched on the main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool dom_ready_done = false;
  bool close_asked = false;  // a close question is open
  bool loop_running = false;
  std::optional<Size> pending_size;  // asked for and not yet confirmed by the window system

  // A file the user picked in the window's own chooser. The page gets it as a File, as from any
  // chooser, and may ask for its offer: a one-time token that a request of the page names in
  // place of a body, so that the program reads the file itself, on the request's thread, and the
  // page never copies it through the window's engine. The page names no path; only what the user
  // chose here can be offered.
  struct ChosenFile {
    std::string token;
    std::string path;
    std::string name;  // the file's own name, as the page's File has it
    std::uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::mutex chosen_mu;  // guards chosen
  // The files of the latest choice; a later choice or another page replaces them, a request
  // takes its file out.
  std::vector<ChosenFile> chosen;

  struct Posted {
    std::function<void()> fn;
    guint source = 0;
  };
  struct SourceData {
    Impl* impl;
    std::uint64_t id;
  };

  std::mutex mu;  // guards the fields down to the next blank line
  std::map<std::uint64_t, Posted> posted;
  std::uint64_t next_post = 1;
  enum class Phase { created, running, ended } phase = Phase::created;
  std::thread::id main_thread;

  // Destroyed in reverse order: the lock's thread (which posts) first, then the asset
  // requests, then the bound-method calls.
  Bindings bindings;
  base::TaskGroup requests;
  std::shared_ptr<InstanceLock> lock;  // the one this launch took already, until run() answers on it

  bool on_main() {
    std::lock_guard l(mu);
    return std::this_thread::get_id() == main_thread;
  }

  // Queues `fn` for the main loop; false once the window has closed. Each task is an idle
  // source of its own, so a task that runs a dialog's loop does not hold up the others.
  bool post(std::function<void()> fn) {
    std::lock_guard l(mu);
    if (phase != Phase::running) return false;
    std::uint64_t id = next_post++;
    auto* data = new SourceData{this, id};
    guint source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<SourceData*>(p);
          std::function<void()> task;
          {
            std::lock_guard held(d->impl->mu);
            auto it = d->impl->posted.find(d->id);
            if (it == d->impl->posted.end()) return G_SOURCE_REMOVE;
            task = std::move(it->second.fn);
            d->impl->posted.erase(it);
          }
          if (task) task();
          return G_SOURCE_REMOVE;
        },
        data, [](gpointer p) { delete static_cast<SourceData*>(p); });
    posted.emplace(id, Posted{std::move(fn), source});
    return true;
  }

  // Runs `fn` on the main thread and waits for it; right here on the main thread while the
  // window exists. Fails at once when the window is not open.
  base::Result<void> sync(std::function<void()> fn) {
    {
      std::unique_lock l(mu);
      if (std::this_thread::get_id() == main_thread && window != nullptr) {
        l.unlock();
        fn();
        return {};
      }
      if (phase != Phase::running) return base::fail("the window is not open");
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!post([fn = std::move(fn), done] {
          fn();
          done->set_value();
        })) {
      return base::fail("the window is not open");
    }
    done.reset();
    try {
      finished.get();
    } catch (const std::future_error&) {
      return base::fail("the window closed before the action could run");
    }
    return {};
  }

  // Runs `fn` on the main thread without waiting; dropped when the window is not open.
  void async(std::function<void()> fn) {
    if (on_main() && window != nullptr) {
      fn();
      return;
    }
    (void)post(std::move(fn));
  }

  void build_window();
  GtkWidget* build_menu_bar(GtkAccelGroup* accel);
  void load(std::string uri);
  void request_close();
  void serve_scheme(WebKitURISchemeRequest* request);
  gboolean on_file_chooser(WebKitFileChooserRequest* request);
  void offer_chosen(const std::vector<std::string>& paths);
  std::optional<std::string> chosen_token(std::string_view name, std::uint64_t size);
  std::optional<ChosenFile> take_chosen(std::string_view offer);
  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  Size current_size();
};

}  // namespace shell
