#include "shell/gtk/gtk_desktop.h"

#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/hex.h"
#include "base/json/value.h"
#include "base/log.h"
#include "net/http/content_type.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "shell/bindings.h"
#include "shell/gtk/bridge_script.h"
#include "shell/instance_lock.h"
#include "shell/opener.h"
#include "base/task_group.h"
#include "shell/unix_socket.h"

namespace shell {

namespace {

constexpr const char* kScheme = "varnic";
constexpr std::string_view kOrigin = "varnic://app";
constexpr std::string_view kStartPage = "varnic://app/";
// A request of the page whose body is a file the user chose in the window's chooser names the
// file's offer here instead of sending the bytes (see GtkDesktop::Impl::chosen).
constexpr const char* kChosenFileHeader = "Varnic-Chosen-File";

using base::json::Value;

Value as_json(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return Value(text);
  return std::move(*value);
}

bool is_ours(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
                            (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?'));
}

// Whether a scheme request comes from a page of another origin: a frame of a foreign site that
// a launched application shows inside its own page names that site as its origin or its
// referrer (the sandboxed frame's "null" origin is no page of ours either). The scheme's routes
// answer the program's own pages only.
bool from_another_origin(const http::Header& header) {
  for (const char* name : {"Origin", "Referer"}) {
    if (!header.has(name)) continue;
    if (!is_ours(header.get(name))) return true;
  }
  std::string site = header.get("Sec-Fetch-Site");
  return !site.empty() && site != "same-origin" && site != "none";
}

std::string random_token() {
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

Size clamp_size(Size s, Size min) {
  return {std::max({s.width, min.width, 1}), std::max({s.height, min.height, 1})};
}

// A label with its own mnemonic: underscores the caller wrote stay literal, and the first
// letter answers to Alt.
std::string mnemonic(std::string_view label) {
  std::string out = "_";
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

guint keyval_of(const KeyCombo& keys) {
  if (keys.key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(keys.key[0]);
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(c)));
  }
  return gdk_keyval_from_name(keys.key.c_str());
}

GdkModifierType modifiers_of(const KeyCombo& keys) {
  int mods = 0;
  if (keys.cmd_or_ctrl) mods |= GDK_CONTROL_MASK;
  if (keys.option_or_alt) mods |= GDK_MOD1_MASK;
  if (keys.shift) mods |= GDK_SHIFT_MASK;
  return static_cast<GdkModifierType>(mods);
}

}  // namespace

struct GtkDesktop::Impl {
  Impl(GtkDesktop& owner, Options opts)
      : self(owner), options(std::move(opts)), bridge(!options.methods.empty()), bindings(options.methods) {
    if (bridge) token = random_token();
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

// --- the asset scheme ---

namespace {

// The reply of one scheme request. The head goes to WebKit with the first body bytes (or at
// the end); the body then flows through a socket pair whose far end WebKit reads as a stream,
// so a large file never sits in memory whole and a page that stops reading stops the writer.
class SchemeWriter final : public http::ResponseWriter {
 public:
  SchemeWriter(GtkDesktop::Impl& impl, WebKitURISchemeRequest* request, bool head_only)
      : impl_(impl), request_(request), head_only_(head_only) {}
  ~SchemeWriter() override { finish(); }

  http::Header& header() override { return header_; }
  void write_header(int status) override {
    if (!committed_ && !wrote_) status_ = status;
    wrote_ = true;
  }
  bool wrote_header() const override { return wrote_; }

  base::Result<void> write(std::string_view data) override {
    if (!wrote_) write_header(200);
    if (!committed_) {
      // As the TCP door does: a reply without a type gets one from its first bytes, or WebKit
      // would not show a page whose handler left the type to the door.
      if (!data.empty() && !header_.has("Content-Type") && header_.get("Content-Encoding").empty()) {
        header_.set("Content-Type", std::string(http::detect_content_type(data)));
      }
      commit();
    }
    if (!sink_.valid()) return base::fail("the page stopped reading");
    if (!base::send_all(sink_.get(), data)) {
      sink_.reset();
      return base::fail("the page stopped reading");
    }
    return {};
  }

  void finish() {
    if (!committed_) commit();
    sink_.reset();
  }

 private:
  void commit() {
    committed_ = true;
    // The routes the window door serves are the program's own pages' alone: no other origin
    // may read them, whatever the route table adds for the TCP door's callers.
    header_.del("Access-Control-Allow-Origin");
    int status = status_ == 0 ? 200 : status_;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      auto* request = request_;
      std::string text = std::strerror(errno);
      impl_.async([request, text] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
      });
      return;
    }
    sink_.reset(fds[1]);
    auto source = std::make_shared<UniqueFd>(fds[0]);
    gint64 length = -1;
    if (!head_only_ && status != 204 && status != 304 && header_.has("Content-Length")) {
      try {
        length = std::stoll(header_.get("Content-Length"));
      } catch (const std::exception&) {
        length = -1;
      }
    }
    auto* request = request_;
    http::Header header = header_;
    // When the window has closed the task goes away unrun: the source end closes with it and
    // the writer learns that nobody reads.
    impl_.async([request, source, status, length, header = std::move(header)] {
      GInputStream* stream = g_unix_input_stream_new(source->release(), TRUE);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), soup_status_get_phrase(status));
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, values] : header.all()) {
        for (const std::string& v : values) soup_message_headers_append(headers, name.c_str(), v.c_str());
      }
      std::string type = header.get("Content-Type");
      if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(request);
    });
  }

  GtkDesktop::Impl& impl_;
  WebKitURISchemeRequest* request_;  // one reference, given up on the main thread
  const bool head_only_;
  http::Header header_;
  int status_ = 0;
  bool wrote_ = false;
  bool committed_ = false;
  UniqueFd sink_;
};

// The body of a scheme request, as WebKit hands it over: a stream read with blocking calls on
// the request's thread.
class StreamBodyReader final : public http::BodyReader {
 public:
  explicit StreamBodyReader(std::shared_ptr<GInputStream> stream) : stream_(std::move(stream)) {}

  base::Result<std::size_t> read(std::span<char> buf) override {
    GError* err = nullptr;
    gssize n = g_input_stream_read(stream_.get(), buf.data(), buf.size(), nullptr, &err);
    if (n < 0) {
      std::string text = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return base::fail("cannot read the page's request body: " + text);
    }
    return static_cast<std::size_t>(n);
  }

  base::Result<std::string> read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }

 private:
  std::shared_ptr<GInputStream> stream_;
};

// The body of a request that names a chosen file: the file itself, read on the request's thread.
class FileBodyReader final : public http::BodyReader {
 public:
  explicit FileBodyReader(UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::fail("cannot read the chosen file: " + std::string(std::strerror(errno)));
    }
  }

 private:
  UniqueFd fd_;
};

// Opens a chosen file for its request: still the regular file the user chose, not one put in
// its place since.
base::Result<std::pair<UniqueFd, std::uint64_t>> open_chosen(const GtkDesktop::Impl::ChosenFile& file) {
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return base::fail("cannot open the chosen file " + file.name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail("cannot read the chosen file " + file.name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino) {
    return base::fail("the chosen file " + file.name + " was replaced after it was chosen: choose it again");
  }
  // Reads of a regular file do not block; the flag only kept the open from waiting.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

void GtkDesktop::Impl::offer_chosen(const std::vector<std::string>& paths) {
  std::vector<ChosenFile> files;
  for (const std::string& path : paths) {
    struct stat st {};
    // Only regular files are offered: anything else the page still gets as its File.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ChosenFile f;
    f.token = random_token();
    f.path = path;
    f.name = std::filesystem::path(path).filename().string();
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    files.push_back(std::move(f));
  }
  std::lock_guard l(chosen_mu);
  chosen = std::move(files);
}

std::optional<std::string> GtkDesktop::Impl::chosen_token(std::string_view name, std::uint64_t size) {
  std::lock_guard l(chosen_mu);
  for (const ChosenFile& f : chosen) {
    if (f.name == name && f.size == size) return f.token;
  }
  return std::nullopt;
}

std::optional<GtkDesktop::Impl::ChosenFile> GtkDesktop::Impl::take_chosen(std::string_view offer) {
  std::lock_guard l(chosen_mu);
  for (auto it = chosen.begin(); it != chosen.end(); ++it) {
    if (!offer.empty() && it->token == offer) {
      ChosenFile f = std::move(*it);
      chosen.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

gboolean GtkDesktop::Impl::on_file_chooser(WebKitFileChooserRequest* request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open File", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(chooser, filter);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_object_set_data_full(G_OBJECT(dialog), "varnic-request", g_object_ref(request), g_object_unref);
  // Answered from the loop, not in a loop of the dialog's own inside the engine's signal.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     auto* req = static_cast<WebKitFileChooserRequest*>(g_object_get_data(G_OBJECT(d), "varnic-request"));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n != nullptr; n = n->next) {
                         paths.emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     if (paths.empty()) {
                       webkit_file_chooser_request_cancel(req);
                     } else {
                       // Offered before the page learns of the choice, so that its first question finds them.
                       impl->offer_chosen(paths);
                       std::vector<const gchar*> list;
                       for (const std::string& path : paths) list.push_back(path.c_str());
                       list.push_back(nullptr);
                       webkit_file_chooser_request_select_files(req, list.data());
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   this);
  gtk_widget_show(dialog);
  return TRUE;
}

void GtkDesktop::Impl::serve_scheme(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  http::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr && *method != '\0' ? method : "GET";
  std::string target = is_ours(uri) ? uri.substr(kOrigin.size()) : std::string();
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  std::string error;
  bool parsed = is_ours(uri) && http::Request::parse_target(target, req, &error);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.header.add(name, value);
  }
  if (from_another_origin(req.header)) {
    // Refused before the body is read or a handler runs: a foreign frame neither reads a reply
    // nor sets off what a route does.
    g_object_ref(request);
    bool head_only = req.method == "HEAD";
    bool started = requests.spawn([this, request, head_only] {
      SchemeWriter writer(*this, request, head_only);
      writer.header().set("Content-Type", "text/plain; charset=utf-8");
      writer.write_header(403);
      (void)writer.write("403 forbidden: not a page of this program\n");
    });
    if (!started) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot start a thread for the request");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      g_object_unref(request);
    }
    return;
  }
  // A request that names a chosen file takes the file as its body, whatever else the page sent;
  // the offer is used up by this request, whatever its outcome.
  bool names_chosen = req.header.has(kChosenFileHeader);
  std::optional<ChosenFile> chosen_file;
  if (names_chosen) {
    chosen_file = take_chosen(req.header.get(kChosenFileHeader));
    req.header.del(kChosenFileHeader);
  }
  // The body is read on the request's own thread, never on the main one: a large file the page
  // sends neither freezes the window nor, for a route that reads its body as it arrives, sits
  // in memory whole.
  std::shared_ptr<GInputStream> body(names_chosen ? nullptr : webkit_uri_scheme_request_get_http_body(request),
                                     [](GInputStream* b) {
                                       if (b != nullptr) g_object_unref(b);
                                     });
  g_object_ref(request);
  bool head_only = req.method == "HEAD";
  auto handler = options.asset_handler;
  bool stream = parsed && body && options.asset_streams_body && options.asset_streams_body(req);
  bool started = requests.spawn([this, request, head_only, handler, parsed, error, body, stream, names_chosen,
                                 chosen_file = std::move(chosen_file), req = std::move(req)]() mutable {
    SchemeWriter writer(*this, request, head_only);
    if (names_chosen) {
      auto refuse = [&writer](int status, const std::string& text) {
        writer.header().set("Content-Type", "text/plain; charset=utf-8");
        writer.write_header(status);
        (void)writer.write(text + "\n");
      };
      if (!chosen_file) {
        refuse(400, "the chosen file is no longer offered: choose it again");
        return;
      }
      auto opened = open_chosen(*chosen_file);
      if (!opened) {
        refuse(400, opened.error().text());
        return;
      }
      auto& [fd, size] = *opened;
      base::log_line("window: " + req.method + " " + req.path + " reads the chosen file " + chosen_file->name + " (" +
                     std::to_string(size) + " bytes)");
      req.header.set("Content-Length", std::to_string(size));
      auto reader = std::make_shared<FileBodyReader>(std::move(fd));
      if (parsed && options.asset_streams_body && options.asset_streams_body(req)) {
        req.body_reader = std::move(reader);
      } else if (parsed) {
        std::string all;
        char buf[65536];
        for (;;) {
          auto n = reader->read(buf);
          if (!n) {
            refuse(400, n.error().text());
            return;
          }
          if (*n == 0) break;
          all.append(buf, *n);
        }
        req.body = std::move(all);
      }
    } else if (body && stream) {
      req.body_reader = std::make_shared<StreamBodyReader>(body);
    } else if (body) {
      auto whole = StreamBodyReader(body).read_all();
      if (!whole) {
        writer.write_header(400);
        (void)writer.write(whole.error().text() + "\n");
        return;
      }
      req.body = std::move(*whole);
    }
    if (!parsed) {
      writer.write_header(error.empty() ? 404 : 400);
      (void)writer.write(error.empty() ? "404 page not found\n" : error + "\n");
      return;
    }
    if (!handler) {
      writer.write_header(404);
      (void)writer.write("404 page not found\n");
      return;
    }
    try {
      handler(req, writer);
    } catch (const std::exception& e) {
      if (!writer.wrote_header()) writer.write_header(500);
      (void)writer.write(e.what());
    } catch (...) {
      if (!writer.wrote_header()) writer.write_header(500);
    }
  });
  if (!started) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot start a thread for the request");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    g_object_unref(request);
  }
}

// --- the bridge ---

namespace {

// What a call needs to answer the page, handed back to the main thread. Given up there only:
// when the window has closed first it is left alone with the process.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

std::string ok_reply(std::string_view result_json) {
  base::json::Object o{{"ok", Value(true)}, {"result", as_json(result_json)}};
  return Value(std::move(o)).to_string();
}

std::string error_reply(std::string_view text) {
  base::json::Object o{{"ok", Value(false)}, {"error", Value(text)}};
  return Value(std::move(o)).to_string();
}

void answer(PendingReply p, const std::string& text) {
  JSCValue* value = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

}  // namespace

gboolean GtkDesktop::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the page of the scheme speaks through the bridge; anything else gets no answer.
  const char* top = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (top == nullptr || !is_ours(top) || !jsc_value_is_string(value)) return FALSE;
  char* raw = jsc_value_to_string(value);
  auto message = base::json::parse(raw != nullptr ? raw : "");
  g_free(raw);
  if (!message || !message->is_object()) return FALSE;
  const Value* sent_token = message->find("token");
  if (sent_token == nullptr || !sent_token->is_string() || sent_token->as_string() != token) return FALSE;
  const Value* kind = message->find("kind");
  const Value* name = message->find("name");
  if (kind == nullptr || !kind->is_string() || name == nullptr || !name->is_string()) return FALSE;

  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  if (kind->as_string() == "emit") {
    const Value* data = message->find("data");
    bindings.deliver(name->as_string(), data != nullptr ? data->to_string() : "null");
    answer(pending, ok_reply("null"));
    return TRUE;
  }
  if (kind->as_string() == "chosen") {
    // The offer of a file the user chose in this window, asked for by the File's name and size.
    const Value* size = message->find("size");
    std::optional<std::string> offer;
    std::optional<std::int64_t> bytes = size != nullptr ? size->as_int64() : std::nullopt;
    if (bytes && *bytes >= 0) offer = chosen_token(name->as_string(), static_cast<std::uint64_t>(*bytes));
    answer(pending, ok_reply(offer ? Value(*offer).to_string() : "null"));
    return TRUE;
  }
  if (kind->as_string() != "call") {
    answer(pending, error_reply("unknown bridge message"));
    return TRUE;
  }
  const Value* args = message->find("args");
  std::string args_json = args != nullptr && args->is_array() ? args->to_string() : "[]";
  bindings.call(name->as_string(), std::move(args_json), [this, pending](base::Result<std::string> result) {
    std::string text = result ? ok_reply(*result) : error_reply(result.error().text());
    (void)post([pending, text] { answer(pending, text); });
  });
  return TRUE;
}

gboolean GtkDesktop::Impl::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (is_ours(uri)) return FALSE;
  } else {
    return FALSE;
  }
  // A page of another origin never runs in the window that holds the bridge.
  webkit_policy_decision_ignore(decision);
  if (!is_ours(uri) && !uri.empty()) (void)opener.open_url(uri);
  return TRUE;
}

// --- the window ---

GtkWidget* GtkDesktop::Impl::build_menu_bar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto add_entry = [&](GtkWidget* menu, const std::string& label, const KeyCombo& keys, GCallback cb, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (!keys.empty()) {
      guint key = keyval_of(keys);
      if (key != 0 && key != GDK_KEY_VoidSymbol) {
        gtk_widget_add_accelerator(item, "activate", accel, key, modifiers_of(keys), GTK_ACCEL_VISIBLE);
      }
    }
    g_signal_connect(item, "activate", cb, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  std::function<void(GtkWidget*, const std::vector<MenuItem>&)> fill = [&](GtkWidget* menu,
                                                                          const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
      switch (item.kind) {
        case MenuItem::Kind::separator:
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
          break;
        case MenuItem::Kind::action:
          add_entry(menu, item.label, item.keys, G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                      const auto* entry = static_cast<const MenuItem*>(p);
                      if (entry->action) entry->action();
                    }),
                    const_cast<MenuItem*>(&item));
          break;
        case MenuItem::Kind::submenu:
        case MenuItem::Kind::edit_menu: {
          GtkWidget* top = gtk_menu_item_new_with_label(item.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          gtk_menu_set_accel_group(GTK_MENU(sub), accel);
          if (item.kind == MenuItem::Kind::submenu) {
            fill(sub, item.items);
          } else {
            struct Edit {
              const char* label;
              KeyCombo keys;
              const char* command;
            };
            static const Edit edits[] = {
                {"Undo", KeyCombo::cmd("z"), WEBKIT_EDITING_COMMAND_UNDO},
                {"Redo", KeyCombo{"z", true, false, true}, WEBKIT_EDITING_COMMAND_REDO},
                {nullptr, {}, nullptr},
                {"Cut", KeyCombo::cmd("x"), WEBKIT_EDITING_COMMAND_CUT},
                {"Copy", KeyCombo::cmd("c"), WEBKIT_EDITING_COMMAND_COPY},
                {"Paste", KeyCombo::cmd("v"), WEBKIT_EDITING_COMMAND_PASTE},
                {nullptr, {}, nullptr},
                {"Select All", KeyCombo::cmd("a"), WEBKIT_EDITING_COMMAND_SELECT_ALL},
            };
            for (const Edit& e : edits) {
              if (e.label == nullptr) {
                gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
                continue;
              }
              GtkWidget* entry = gtk_menu_item_new_with_label(e.label);
              gtk_widget_add_accelerator(entry, "activate", accel, keyval_of(e.keys), modifiers_of(e.keys),
                                         GTK_ACCEL_VISIBLE);
              g_object_set_data(G_OBJECT(entry), "varnic-command", const_cast<char*>(e.command));
              g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                                 auto* impl = static_cast<Impl*>(p);
                                 auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "varnic-command"));
                                 if (impl->view != nullptr) webkit_web_view_execute_editing_command(impl->view, command);
                               }),
                               this);
              gtk_menu_shell_append(GTK_MENU_SHELL(sub), entry);
            }
          }
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), top);
          break;
        }
      }
    }
  };
  fill(bar, options.menu.items);
  return bar;
}

void GtkDesktop::Impl::build_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  Size start = clamp_size(options.size, options.min_size);
  gtk_window_set_default_size(GTK_WINDOW(window), start.width, start.height);
  if (options.min_size.width > 0 || options.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = std::max(options.min_size.width, 1);
    hints.min_height = std::max(options.min_size.height, 1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.position) {
    gtk_window_move(GTK_WINDOW(window), options.position->x, options.position->y);
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);

  context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->serve_scheme(request); }, this,
      nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (bridge) {
    std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p) -> gboolean { return static_cast<Impl*>(p)->on_message(value, reply); }),
                     this);
    std::string source = bridge_script(token, bindings.method_names());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content, nullptr));
  g_object_unref(content);
  GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0,
                     options.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  if (bridge) {
    g_signal_connect(view, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* r, gpointer p) -> gboolean {
                       return static_cast<Impl*>(p)->on_file_chooser(r);
                     }),
                     this);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p)
                                    -> gboolean { return static_cast<Impl*>(p)->on_policy(d, t); }),
                     this);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       // A choice is offered to the page it was made for only, not to the next
                       // one (a launched application after the launcher page).
                       std::lock_guard l(impl->chosen_mu);
                       impl->chosen.clear();
                     }
                     if (event != WEBKIT_LOAD_FINISHED || impl->dom_ready_done) return;
                     impl->dom_ready_done = true;
                     if (impl->options.hooks.dom_ready) impl->options.hooks.dom_ready(impl->self);
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!options.menu.items.empty()) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel), FALSE, FALSE, 0);
    g_object_unref(accel);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->request_close();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                     auto* impl = static_cast<Impl*>(p);
                     if (impl->pending_size && impl->pending_size->width == e->width &&
                         impl->pending_size->height == e->height) {
                       impl->pending_size.reset();
                     }
                     return FALSE;
                   }),
                   this);
  gtk_widget_show_all(box);
  if (!options.start_hidden) gtk_widget_show(window);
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

base::Result<std::string> GtkDesktop::message_dialog(const MessageDialog& dialog) {
  std::string answer;
  auto ran = impl_->sync([d = impl_.get(), &dialog, &answer] {
    GtkMessageType type = GTK_MESSAGE_INFO;
    switch (dialog.kind) {
      case DialogKind::info: type = GTK_MESSAGE_INFO; break;
      case DialogKind::warning: type = GTK_MESSAGE_WARNING; break;
      case DialogKind::error: type = GTK_MESSAGE_ERROR; break;
      case DialogKind::question: type = GTK_MESSAGE_QUESTION; break;
    }
    const std::string& primary = dialog.title.empty() ? dialog.message : dialog.title;
    GtkWidget* w = gtk_message_dialog_new(GTK_WINDOW(d->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, GTK_BUTTONS_NONE, "%s", primary.c_str());
    if (!dialog.title.empty() && !dialog.message.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", dialog.message.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
    std::vector<std::string> buttons = dialog.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    int default_index = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(w), mnemonic(buttons[i]).c_str(), static_cast<int>(i));
      if (buttons[i] == dialog.default_button) default_index = static_cast<int>(i);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(w), default_index);
    int response = gtk_dialog_run(GTK_DIALOG(w));
    gtk_widget_destroy(w);
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
      answer = buttons[static_cast<std::size_t>(response)];
    } else {
      // Escape or the window's close button: the cancel button, or no choice at all.
      answer = dialog.cancel_button;
    }
  });
  if (!ran) return std::unexpected(ran.error());
  return answer;
}

base::Result<std::string> GtkDesktop::save_dialog(const SaveDialog& dialog) {
  std::string path;
  auto ran = impl_->sync([d = impl_.get(), &dialog, &path] {
    GtkWidget* w = gtk_file_chooser_dialog_new(dialog.title.c_str(), GTK_WINDOW(d->window),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                               GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, dialog.can_create_directories);
    if (!dialog.default_directory.empty()) gtk_file_chooser_set_current_folder(chooser, dialog.default_directory.c_str());
    if (!dialog.default_filename.empty()) gtk_file_chooser_set_current_name(chooser, dialog.default_filename.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    if (gtk_dialog_run(GTK_DIALOG(w)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        path = file;
        g_free(file);
      }
    }
    gtk_widget_destroy(w);
  });
  if (!ran) return std::unexpected(ran.error());
  return path;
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
