/*
 * Connects the desktop window to the launcher's HTTP routes and to native services such as
 * dialogs, files and the system's opener. The page calls a name in the map from bound_methods with
 * a JSON array; the entry checks the arguments, runs the matching App method and gives back JSON
 * text. Requests go through run, which calls the route handler inside this process and takes the
 * reply from memory. startup has to come first: while the window pointer is null, window actions
 * are skipped or answered with an error text. before_close and shutdown tell the "/connect" routes
 * that the launcher is ending.
 */
#include "launcher/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "launcher/app_update.h"
#include "launcher/app_version.h"
#include "launcher/application_server.h"
#include "launcher/varnic_connect.h"
#include "net/http/memory_writer.h"
#include "net/http/request.h"

namespace launcher {
namespace {

// Accepts the characters HTTP allows in a token: letters, digits and the marks in `tchar`. "GET"
// passes, "GE T" fails on the space. The cast is needed because std::isalnum is undefined for
// negative char values.
bool valid_method(std::string_view m) {
  static constexpr std::string_view tchar = "!#$%&'*+-.^_`|~";
  if (m.empty()) return false;
  for (char c : m) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && tchar.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "map[Name:[v1 v2] ...]", the text form the log has always used for headers.
std::string header_text(const http::Header::Map& h) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : h) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

// Failures before the route handler is reached take the form of a reply with status 500, so the
// page handles them like an answer from a route.
HTTPReply error_reply(std::string text) {
  HTTPReply r;
  r.Body = std::move(text);
  r.Status = 500;
  return r;
}

// The page's arguments as texts; `count` of them are required.
base::Result<std::vector<base::json::Value>> args_of(std::string_view json, size_t count) {
  // `count` is a minimum: extra arguments pass and are ignored. The text must be an array even
  // when nothing is required, so "[]" suits a count of 0, while "[\"GET\"]" with a count of 2
  // fails with "expected 2 arguments".
  auto v = base::json::parse(json);
  if (!v) return base::fail(v.error());
  if (!v->is_array() || v->as_array().size() < count) {
    return base::fail("expected " + std::to_string(count) + " arguments");
  }
  return v->as_array();
}

// `i` counts from 0 but the message counts from 1: a number at index 1 is reported as "argument 2
// must be a text". The bounds check comes first, so an index past the required count is an error
// and not an invalid access.
base::Result<std::string> text_arg(const std::vector<base::json::Value>& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return base::fail("argument " + std::to_string(i + 1) + " must be a text");
  return args[i].as_string();
}

base::Result<std::string> encode_result(const auto& value) { return base::json::encode(value); }

// Writes `bytes` to `path` (created with mode 0644, an existing file truncated and replaced).
base::Result<void> write_whole_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`. Of 10 bytes with 4
  // taken, the next call offers the remaining 6. A call interrupted by a signal is repeated with
  // nothing counted.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      return base::fail("write " + path + ": " + err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return base::fail("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

App::App(http::Handler route_handler, VarnicConnect& connect)
    : routeHandler(std::move(route_handler)), connect_(connect) {}

// The App works on the caller's `connect` object, which must therefore outlive it. The flush makes
// the line appear at once even when stdout is a pipe or file and so fully buffered.
std::unique_ptr<App> NewWebviewApp(http::Handler route_handler, VarnicConnect& connect) {
  std::printf("Creating new App\n");
  std::fflush(stdout);
  return std::make_unique<App>(std::move(route_handler), connect);
}

// Stores the plain window pointer twice, once for this class and once for the connect routes.
// Neither owns it, so the window must outlive its use through both.
void App::startup(shell::Desktop& ctx) {
  Ctx.store(&ctx);
  connect_.Context.store(&ctx);
}

void App::dom_ready(shell::Desktop&) {}

void App::shutdown(shell::Desktop&) { (void)http("POST", "/connect/stop"); }

// The return value says whether to keep the window open: "Yes" gives false and lets it close, and
// another answer gives true. The routes get their notice before the question is shown.
bool App::before_close(shell::Desktop& ctx) {
  (void)http("POST", "/connect/beforeStop");
  shell::MessageDialog q;
  q.kind = shell::DialogKind::question;
  q.title = "Quit?";
  q.message = "Are you sure you want to quit? Quitting disconnects all remote desktop connections.";
  q.buttons = {"Yes", "No"};
  auto answer = ctx.message_dialog(q);
  if (!answer) return false;  // a failing dialog allows the close
  return *answer != "Yes";
}

void App::on_second_instance_launch(const shell::SecondLaunch&) {
  if (shell::Desktop* d = ctx()) {
    d->unminimise();
    d->show();
  }
}

// Checks the method and then the target, and calls the route handler only when both are good. The
// handler runs on the calling thread, so the call lasts as long as the route does. An empty method
// means GET; an empty content type sets no header, which is how http sends a request without a
// body.
HTTPReply App::run(std::string_view method, std::string_view uri, std::string body, std::string content_type) {
  std::string m = method.empty() ? "GET" : std::string(method);
  http::Request req;
  std::string error;
  if (!valid_method(m)) return error_reply("Request error: net/http: invalid method " + base::quote(m));
  if (!http::Request::parse_target(uri, req, &error)) return error_reply("Request error: " + error);
  req.method = m;
  req.body = std::move(body);
  if (!content_type.empty()) req.header.set("Content-Type", content_type);

  http::MemoryWriter w;
  routeHandler(req, w);
  http::Reply reply = w.take_reply();
  // The log line has to come before the header map is moved into `out`.
  base::log_line("###Reply####: " + std::to_string(reply.status) + " " + header_text(reply.header.all()));
  HTTPReply out;
  out.Body = std::move(reply.body);
  out.Status = reply.status;
  out.Header = std::move(reply.header.all());
  return out;
}

HTTPReply App::http(std::string_view method, std::string_view uri) { return run(method, uri, "", ""); }

HTTPReply App::http_w_body(std::string_view method, std::string_view uri, std::string_view body) {
  return run(method, uri, std::string(body), "application/json");
}

// The body arrives in the URL form of base64, unlike SaveFile's bytes, which use the standard
// alphabet. The two differ in two characters, "-_" against "+/", so the decoders cannot be
// swapped.
HTTPReply App::http_binary(std::string_view method, std::string_view uri, std::string_view body_b64) {
  auto bytes = base::base64_decode(body_b64, base::Base64::url);
  if (!bytes) return error_reply("Request body not base64 encoded: " + bytes.error().text());
  return run(method, uri, std::string(bytes->begin(), bytes->end()), "application/octet-stream");
}

void App::reload() {
  base::log_line("################Reloading app");
  if (shell::Desktop* d = ctx()) d->reload();
}

void App::open_url(std::string_view url) {
  base::log_line("################Opening URL: " + std::string(url));
  if (shell::Desktop* d = ctx()) (void)d->open_url(url);
}

void App::mfa_open(std::string_view url) {
  base::log_line("################Opening MFA URL: " + std::string(url));
  if (shell::Desktop* d = ctx()) (void)d->open_url(url);
}

std::string App::start_oauth(std::string_view provider) {
  if (provider != "box" && provider != "dropbox" && provider != "googledrive" && provider != "onedrive") {
    return "unsupported provider";
  }
  return "not implemented";
}

// Writes the text to a temporary file and has the system open it. The result is empty on success
// and otherwise a message for the page.
std::string App::start_rdp(std::string_view text) {
  // A remote-desktop file is the running application's to open; nothing else in the window
  // may hand one to the system's opener.
  if (!connect_.Running.load()) return "Could not open RDP file: no application is running";
  // mkstemps replaces the six X's in place, so `pattern` holds the real name afterwards. The 4 is
  // the length of ".rdp", which must stay at the end of the name.
  std::string pattern = (std::filesystem::temp_directory_path() / "Varnic-XXXXXX.rdp").string();
  int fd = ::mkstemps(pattern.data(), 4);  // mode 0600
  if (fd < 0) return "Could not open write the file: " + std::string(std::strerror(errno));
  std::string path = pattern;
  // The clean-up is started before the first write, so the file is also removed when a later step
  // returns an error. The 30 seconds leave the opened program time to read it. The thread owns a
  // copy of the path because it outlives this call.
  std::thread([path] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ::unlink(path.c_str());
  }).detach();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      return "Could not open write the file: " + err;
    }
    done += static_cast<size_t>(n);
  }
  // The file is closed before it is handed over, so a late write error is reported instead of a
  // partial file being opened.
  if (::close(fd) != 0) return "Could not open write the file: " + std::string(std::strerror(errno));
  shell::Desktop* d = ctx();
  if (d == nullptr) return "Could not open RDP file: window not ready";
  base::log_line("Opening remote-desktop file " + path);
  if (auto opened = d->open_file(path); !opened) return "Could not open RDP file: " + opened.error().text();
  return "";
}

// Takes bytes that are already decoded. Returns an empty text on success, "cancelled" when the
// user picks no place, and otherwise an error message, so a caller must tell three outcomes apart.
std::string App::save_file(const std::string& bytes, std::string_view name) {
  shell::Desktop* d = ctx();
  if (d == nullptr) return "Could not open file dialog to select location: window not ready";
  shell::SaveDialog dialog;
  dialog.title = "Save file";
  dialog.default_filename = std::string(name);
  dialog.can_create_directories = true;
  auto path = d->save_dialog(dialog);
  if (!path) return "Could not open file dialog to select location: " + path.error().text();
  // A cancelled dialog is no failed write.
  if (path->empty()) return "cancelled";
  if (auto written = write_whole_file(*path, bytes); !written) {
    return "Could not open write the file: " + written.error().text();
  }
  std::printf("File written successfully at %s\n", path->c_str());
  std::fflush(stdout);
  return "";
}

base::Result<void> App::show_dialog() {
  shell::Desktop* d = ctx();
  if (d == nullptr) return base::fail("window not ready");
  shell::MessageDialog info;
  info.kind = shell::DialogKind::info;
  info.title = "Varnic Connect";
  info.message = "This is a sample dialog.";
  auto shown = d->message_dialog(info);
  if (!shown) return base::fail(shown.error());
  return {};
}

// The loaded shared pointer keeps the application alive through both checks, even if the launcher
// drops it meanwhile.
std::string App::connect() {
  std::shared_ptr<appServer> running = connect_.Running.load();
  if (!running) return "No running VM server found";
  if (!running->vm_server()) return "No VM server found";
  // The local VM server, and with it the hand-over of the connection, is not part of this build.
  return "not implemented";
}

// Ends the running application through the same route a request would use, then brings the window
// back: size first, then reload, then centring, so that it is centred at its new size. Without a
// window only the request is made.
base::Result<void> App::stop_app() {
  (void)http("DELETE", "/connect/running");
  if (shell::Desktop* d = ctx()) {
    d->set_size({520, 456});
    d->reload();
    d->centre();
  }
  return {};
}

// The namespace is needed: inside the class the plain name finds this member and not the free
// function.
void App::check_for_updates_and_install() { launcher::check_for_updates_and_install(connect_); }

void App::set_version(std::string_view version) { (void)IVersion::unmarshal_text(version); }

// Builds the table of functions the page may call, keyed by the names it uses. The entries capture
// `this`, so the map must not be used after the App is gone.
std::map<std::string, shell::BoundMethod> App::bound_methods() {
  using Args = std::vector<base::json::Value>;
  // Wraps a function so that it sees only a parsed array with at least `n` entries. The wrapper
  // holds copies of `n` and `fn` because it is called long after with_args has returned.
  auto with_args = [](size_t n, auto fn) -> shell::BoundMethod {
    return [n, fn](std::string_view json) -> base::Result<std::string> {
      auto args = args_of(json, n);
      if (!args) return base::fail(args.error());
      return fn(*args);
    };
  };
  // Turns a method's message into a JSON text. Messages such as "cancelled" therefore reach the
  // page as ordinary results; a failed Result from these entries means that the arguments were
  // unusable.
  auto text_result = [](std::string s) { return encode_result(s); };
  std::map<std::string, shell::BoundMethod> m;
  m["Http"] = with_args(2, [this](const Args& a) -> base::Result<std::string> {
    auto method = text_arg(a, 0), uri = text_arg(a, 1);
    if (!method) return base::fail(method.error());
    if (!uri) return base::fail(uri.error());
    // The whole reply is encoded, so a route's 404 is still a successful call here and the page
    // must look at the status.
    return encode_result(http(*method, *uri));
  });
  m["HttpWBody"] = with_args(3, [this](const Args& a) -> base::Result<std::string> {
    auto method = text_arg(a, 0), uri = text_arg(a, 1), body = text_arg(a, 2);
    if (!method || !uri || !body) return base::fail("Http requests take texts");
    return encode_result(http_w_body(*method, *uri, *body));
  });
  m["HttpBinary"] = with_args(3, [this](const Args& a) -> base::Result<std::string> {
    auto method = text_arg(a, 0), uri = text_arg(a, 1), body = text_arg(a, 2);
    if (!method || !uri || !body) return base::fail("Http requests take texts");
    return encode_result(http_binary(*method, *uri, *body));
  });
  m["Info"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    // Keys in the record's order, not sorted.
    return "{\"Port\":" + std::to_string(connect_.Port) + ",\"Secret\":" + *encode_result(connect_.Secret) +
           ",\"OS\":\"darwin\"}";
  });
  // Methods with nothing to report answer the JSON text "null", since the result must be valid
  // JSON.
  m["Reload"] = with_args(0, [this](const Args&) -> base::Result<std::string> { reload(); return std::string("null"); });
  m["OpenURL"] = with_args(1, [this](const Args& a) -> base::Result<std::string> {
    auto url = text_arg(a, 0);
    if (!url) return base::fail(url.error());
    open_url(*url);
    return std::string("null");
  });
  m["MFAOpen"] = with_args(1, [this](const Args& a) -> base::Result<std::string> {
    auto url = text_arg(a, 0);
    if (!url) return base::fail(url.error());
    mfa_open(*url);
    return std::string("null");
  });
  m["StartOAuth"] = with_args(1, [this, text_result](const Args& a) -> base::Result<std::string> {
    auto p = text_arg(a, 0);
    if (!p) return base::fail(p.error());
    return text_result(start_oauth(*p));
  });
  m["StartRDP"] = with_args(1, [this, text_result](const Args& a) -> base::Result<std::string> {
    auto t = text_arg(a, 0);
    if (!t) return base::fail(t.error());
    return text_result(start_rdp(*t));
  });
  m["SaveFile"] = with_args(2, [this, text_result](const Args& a) -> base::Result<std::string> {
    auto b64 = text_arg(a, 0), name = text_arg(a, 1);
    if (!b64 || !name) return base::fail("SaveFile takes bytes and a file name");
    // Decoding comes before save_file, so bad base64 fails the call without a dialog being shown.
    auto bytes = base::base64_decode(*b64, base::Base64::standard);
    if (!bytes) return base::fail(bytes.error());
    return text_result(save_file(std::string(bytes->begin(), bytes->end()), *name));
  });
  m["ShowDialog"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    if (auto ok = show_dialog(); !ok) return base::fail(ok.error());
    return std::string("null");
  });
  m["Connect"] = with_args(0, [this, text_result](const Args&) { return text_result(connect()); });
  m["StopApp"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    if (auto ok = stop_app(); !ok) return base::fail(ok.error());
    return std::string("null");
  });
  m["CheckForUpdatesAndInstall"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    check_for_updates_and_install();
    return std::string("null");
  });
  m["SetVersion"] = with_args(1, [this](const Args& a) -> base::Result<std::string> {
    auto v = text_arg(a, 0);
    if (!v) return base::fail(v.error());
    set_version(*v);
    return std::string("null");
  });
  m["OnSecondInstanceLaunch"] = with_args(0, [this](const Args&) -> base::Result<std::string> {
    // The launch details can be empty because the handler only raises the window and ignores them.
    on_second_instance_launch({});
    return std::string("null");
  });
  return m;
}

}  // namespace launcher
