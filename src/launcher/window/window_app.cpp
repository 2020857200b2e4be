/*
 * Carries calls from the window's page and its lifecycle hooks to the launcher's routes, the
 * desktop shell and the running VM server. Request methods and some hooks meet in run(), which
 * calls route_handler_ directly and turns the outcome into an HTTPReply, with no socket between.
 * startup() has to come before anything that needs the window: it publishes the pointer window()
 * loads, and until then methods see null and skip that step or return an error.
 */
#include "launcher/window/window_app.h"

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
#include "base/thread.h"
#include "launcher/updates/app_updates.h"
#include "launcher/bundles/app_version.h"
#include "launcher/appserver/application_server.h"
#include "launcher/routes/state.h"
#include "vmserver/server.h"
#include "base/fs.h"
#include "net/http/memory_writer.h"
#include "net/http/request.h"
#include "vmserver/oauth/oauth.h"

namespace launcher {
namespace {

// Accepts letters, digits and the punctuation HTTP allows in a token: "M-SEARCH" passes, "GET /"
// fails on its space. The cast matters because std::isalnum is undefined for negative char values.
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
  // Two names, A with values 1 and 2 and B with 3, give "map[A:[1 2] B:[3]]"; an empty map gives
  // "map[]".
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

// Leaves `header` unset, which tells this reply from a handler's own 500: run() fills the header
// in for every reply a handler completes.
HTTPReply error_reply(std::string text) {
  HTTPReply r;
  r.body = std::move(text);
  r.status = 500;
  return r;
}

}  // namespace

// `state` is kept as a reference, so it must outlive the App.
App::App(http::Handler route_handler, LauncherState& state)
    : route_handler_(std::move(route_handler)), state_(state) {}

std::unique_ptr<App> new_webview_app(http::Handler route_handler, LauncherState& state) {
  std::printf("Creating new App\n");
  std::fflush(stdout);
  return std::make_unique<App>(std::move(route_handler), state);
}

void App::startup(shell::Desktop& window) {
  // Neither pointer owns the window. The second one lets code that holds only the LauncherState
  // reach it.
  window_.store(&window);
  state_.window.store(&window);
}

void App::dom_ready(shell::Desktop&) {}

void App::shutdown(shell::Desktop&) { (void)http("POST", "/connect/stop"); }

bool App::before_close(shell::Desktop& window) {
  (void)http("POST", "/connect/beforeStop");
  shell::MessageDialog q;
  q.kind = shell::DialogKind::question;
  q.title = "Quit?";
  q.message = "Are you sure you want to quit? Quitting disconnects all remote desktop connections.";
  q.buttons = {"Yes", "No"};
  // Return and Escape keep the program running: quitting ends every remote desktop connection.
  q.default_button = "No";
  q.cancel_button = "No";
  auto answer = window.message_dialog(q);
  if (!answer) return false;  // a failing dialog allows the close
  // True keeps the window open. Any answer other than the exact text "Yes" does so, so this text
  // must match the button label above.
  return *answer != "Yes";
}

void App::on_second_instance_launch(const shell::SecondLaunch&) {
  if (shell::Desktop* d = window()) {
    d->unminimise();
    d->show();
  }
}

HTTPReply App::run(std::string_view method, std::string_view uri, std::string body, std::string content_type) {
  // An empty method becomes GET before the check, so valid_method never rejects a call for leaving
  // it out.
  std::string m = method.empty() ? "GET" : std::string(method);
  // Lookup of a name before :: ignores functions, so http is the namespace here although App has a
  // method of that name.
  http::Request req;
  std::string error;
  if (!valid_method(m)) return error_reply("Request error: net/http: invalid method " + base::quote(m));
  if (!http::Request::parse_target(uri, req, &error)) return error_reply("Request error: " + error);
  req.method = m;
  req.body = std::move(body);
  if (!content_type.empty()) req.header.set("Content-Type", content_type);

  http::MemoryWriter w;
  route_handler_(req, w);
  // A reply the handler gave up on part way is no reply: its body is incomplete.
  if (w.aborted()) return error_reply("Request error: the reply broke off");
  http::Reply reply = w.take_reply();
  // Logged before the moves below, which take the body and header out of `reply`.
  base::log_line("###Reply####: " + std::to_string(reply.status) + " " + header_text(reply.header.all()));
  HTTPReply out;
  out.body = std::move(reply.body);
  out.status = reply.status;
  out.header = std::move(reply.header.all());
  return out;
}

HTTPReply App::http(std::string_view method, std::string_view uri) { return run(method, uri, "", ""); }

HTTPReply App::http_w_body(std::string_view method, std::string_view uri, std::string_view body) {
  return run(method, uri, std::string(body), "application/json");
}

// Expects the URL form of base64. Text that doesn't decode gets a 500 reply and no handler runs.
HTTPReply App::http_binary(std::string_view method, std::string_view uri, std::string_view body_b64) {
  auto bytes = base::base64_decode(body_b64, base::Base64::url);
  if (!bytes) return error_reply("Request body not base64 encoded: " + bytes.error().text());
  return run(method, uri, std::string(bytes->begin(), bytes->end()), "application/octet-stream");
}

void App::reload() {
  base::log_line("################Reloading app");
  if (shell::Desktop* d = window()) d->reload();
}

void App::open_url(std::string_view url) {
  base::log_line("################Opening URL: " + std::string(url));
  if (shell::Desktop* d = window()) (void)d->open_url(url);
}

// Takes the same way out through the shell as open_url; the log text is the one difference.
void App::mfa_open(std::string_view url) {
  base::log_line("################Opening MFA URL: " + std::string(url));
  if (shell::Desktop* d = window()) (void)d->open_url(url);
}

base::Result<void> App::start_oauth(std::string_view provider) {
  // The same pending flow as the application server's sign-in route: the provider returns to
  // the launcher's port, where the running application completes it.
  auto url = vmserver::oauth::get_auth_token_url(provider, std::to_string(state_.port()));
  if (!url) return base::fail(url.error());
  // The address carries the flow's state, so it is not logged.
  if (shell::Desktop* d = window()) return d->open_url(*url);
  return {};
}

base::Result<void> App::start_rdp(std::string_view text) {
  std::error_code ec;
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) return base::fail("Could not open write the file: " + ec.message());
  std::string pattern = (temp_dir / "Varnic-XXXXXX.rdp").string();
  // The call replaces the six X's inside `pattern` itself. The 4 is the length of ".rdp" and must
  // change along with that suffix.
  int fd = ::mkstemps(pattern.data(), 4);  // mode 0600
  if (fd < 0) return base::fail("Could not open write the file: " + std::string(std::strerror(errno)));
  // Copied after mkstemps, since only now does `pattern` hold the real name.
  std::string path = pattern;
  // Removal is arranged before any text is written, so every later return, failed or not, leaves a
  // file that is already due to go. The thread outlives this call and therefore captures `path` by
  // value.
  auto removal = base::start_detached("the removal of an RDP file", [path] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ::unlink(path.c_str());
  });
  if (!removal) {
    // A file that nothing would remove is not written.
    ::close(fd);
    ::unlink(path.c_str());
    return base::fail("Could not open write the file: " + removal.error().text());
  }
  // On failure the descriptor is closed here, while the partly written file is left to the removal
  // thread.
  if (auto written = base::write_all(fd, text); !written) {
    ::close(fd);
    return base::fail("Could not open write the file: " + written.error().text());
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // file is opened.
  if (::close(fd) != 0) return base::fail("Could not open write the file: " + std::string(std::strerror(errno)));
  shell::Desktop* d = window();
  if (d == nullptr) return base::fail("Could not open RDP file: window not ready");
  base::log_line("Opening remote-desktop file " + path);
  // The 30 seconds began with the removal thread, not here, so the application has slightly less
  // than that to read the file.
  if (auto opened = d->open_file(path); !opened) return base::fail("Could not open RDP file: " + opened.error().text());
  return {};
}

base::Result<bool> App::save_file(const std::string& bytes, std::string_view name) {
  shell::Desktop* d = window();
  if (d == nullptr) return base::fail("Could not open file dialog to select location: window not ready");
  shell::SaveDialog dialog;
  dialog.title = "Save file";
  // The name just fills in the dialog; the bytes go to whatever path the dialog returns.
  dialog.default_filename = std::string(name);
  dialog.can_create_directories = true;
  auto path = d->save_dialog(dialog);
  if (!path) return base::fail("Could not open file dialog to select location: " + path.error().text());
  // A cancelled dialog is no failed write.
  if (path->empty()) return false;
  if (auto written = base::write_file(*path, bytes, 0644); !written) {
    return base::fail("Could not open write the file: " + written.error().text());
  }
  std::printf("File written successfully at %s\n", path->c_str());
  std::fflush(stdout);
  return true;
}

base::Result<void> App::show_dialog() {
  shell::Desktop* d = window();
  if (d == nullptr) return base::fail("window not ready");
  shell::MessageDialog info;
  info.kind = shell::DialogKind::info;
  info.title = "Varnic Connect";
  info.message = "This is a sample dialog.";
  auto shown = d->message_dialog(info);
  // Which button was pressed is dropped; only a failure to show the dialog is passed on.
  if (!shown) return base::fail(shown.error());
  return {};
}

base::Result<void> App::connect() {
  // Holding both shared pointers keeps the application and its VM server alive through the
  // handoff, even if the state lets go of them meanwhile.
  std::shared_ptr<appServer> running = state_.running();
  if (!running) return base::fail("No running VM server found");
  std::shared_ptr<vmserver::VMServer> vm = running->vm_server();
  if (!vm) return base::fail("No VM server found");
  return vm->handoff_conn(window(), nullptr);
}

base::Result<void> App::stop_app() {
  (void)http("DELETE", "/connect/running");
  if (shell::Desktop* d = window()) {
    // The DELETE above has returned by now, so the reloaded page starts after the route has run.
    // Centring comes last because it depends on the new size.
    d->set_size({520, 456});
    d->reload();
    d->centre();
  }
  return {};
}

void App::check_for_updates_and_install() {
  // The qualifier is needed: unqualified, the name would find this member, which takes no
  // arguments.
  launcher::check_for_updates_and_install(state_.cache, state_.update_repo());
}

// Called on the class, not an object, so App itself stores no version. The result is dropped and
// the caller gets no answer about the text.
void App::set_version(std::string_view version) { (void)IVersion::unmarshal_text(version); }

}  // namespace launcher
