/*
 * Carries out JSON commands on a headless desktop, sent as lines over a Unix socket. An acceptor
 * thread admits connections and starts a task for each, which reads a line, passes it to handle
 * and writes the answer before reading the next. The descriptors being served are kept in open_
 * under mu_, so that stopping can end their reading from another thread. Shutdown has a fixed
 * order: acceptor first, then the listening socket, then the connections.
 */
#include "shell/control_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json/value.h"
#include "base/thread.h"
#include "shell/headless_desktop.h"

namespace shell {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Commands carry request bodies (an uploaded bundle through "HttpBinary"), so lines may be long.
constexpr std::size_t kMaxLine = 64u << 20;

std::string dump(Object reply) { return Value(std::move(reply)).to_string(); }

std::string failure(std::string_view text) { return dump({{"ok", false}, {"error", text}}); }

// A missing field and one that is not a string both come back empty, so {"cmd":5} ends as an
// unknown command "".
std::string text_field(const Value& cmd, std::string_view key) {
  const Value* v = cmd.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::string ControlChannel::handle(HeadlessDesktop& desktop, std::string_view line) {
  auto parsed = base::json::parse(line);
  if (!parsed || !parsed->is_object()) return failure("bad command: expected one JSON object");
  const Value& cmd = *parsed;
  std::string name = text_field(cmd, "cmd");

  if (name == "call") {
    std::string method = text_field(cmd, "method");
    if (method.empty()) return failure("call: missing \"method\"");
    // Without "args" the method receives "[]".
    Value args = Array{};
    if (const Value* given = cmd.find("args")) {
      if (!given->is_array()) return failure("call: \"args\" must be an array");
      args = *given;
    }
    auto result = desktop.call_method(method, args.to_string());
    if (!result) return failure(result.error().text());
    // For example, the answer {"a":1} is embedded as an object, while the bare word hello does not
    // parse and is sent as the string "hello".
    auto value = base::json::parse(*result);
    // A method is meant to answer JSON; should one not, its text still reaches the caller.
    return dump({{"ok", true}, {"result", value ? std::move(*value) : Value(*result)}});
  }
  if (name == "menu") {
    auto done = desktop.activate_menu(text_field(cmd, "label"));
    if (!done) return failure(done.error().text());
    return dump({{"ok", true}});
  }
  if (name == "close") {
    auto closed = desktop.request_close();
    if (!closed) return failure(closed.error().text());
    return dump({{"ok", true}, {"closed", *closed}});
  }
  if (name == "emit") {
    std::string event = text_field(cmd, "name");
    if (event.empty()) return failure("emit: missing \"name\"");
    const Value* data = cmd.find("data");
    // An event without "data" is delivered with the JSON text null.
    std::size_t n = desktop.page_emit(event, data != nullptr ? data->to_string() : "null");
    return dump({{"ok", true}, {"listeners", n}});
  }
  if (name == "dialog") {
    // When both fields are texts, "error" wins and "answer" is ignored.
    if (const Value* e = cmd.find("error"); e != nullptr && e->is_string()) {
      desktop.script_dialog_failure(e->as_string());
    } else if (const Value* a = cmd.find("answer"); a != nullptr && a->is_string()) {
      desktop.script_dialog_answer(a->as_string());
    } else {
      return failure("dialog: give \"answer\" or \"error\" as a text");
    }
    return dump({{"ok", true}});
  }
  return failure("unknown command \"" + name + "\"");
}

base::Result<std::unique_ptr<ControlChannel>> ControlChannel::start(HeadlessDesktop& desktop,
                                                                    const std::filesystem::path& socket_path) {
  auto fd = listen_unix(socket_path);
  if (!fd) return std::unexpected(base::Error::wrap(fd.error(), "control channel"));
  // Owned before the thread is started: if that fails, destroying the channel closes the socket
  // and removes its file.
  std::unique_ptr<ControlChannel> channel(new ControlChannel(desktop, std::move(*fd), socket_path));
  // The thread keeps a bare pointer, which stays valid because the destructor joins the acceptor
  // before any member goes away.
  auto acceptor = base::start_thread("the control channel's acceptor", [c = channel.get()] { c->accept_loop(); });
  if (!acceptor) return std::unexpected(base::Error::wrap(acceptor.error(), "control channel"));
  channel->acceptor_ = std::move(*acceptor);
  return channel;
}

ControlChannel::ControlChannel(HeadlessDesktop& desktop, UniqueFd listen_fd, std::filesystem::path path)
    : desktop_(desktop), listen_fd_(std::move(listen_fd)), path_(std::move(path)) {}

ControlChannel::~ControlChannel() {
  stop_accepting();
  // No connection can be added by now, since the acceptor has been joined.
  connections_.join_all();
}

void ControlChannel::stop_accepting() {
  waker_.wake();
  // The acceptor uses listen_fd_ without the lock, so it must have ended before the descriptor is
  // reset below. It must also be joined before mu_ is taken, as it may be waiting for that lock
  // itself.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  // A second call, such as the destructor's after an explicit stop, must not unlink again: the
  // path could belong to a newer socket by then.
  if (!stopping_) {
    stopping_ = true;
    ::unlink(path_.c_str());
    listen_fd_.reset();
  }
  // Reading ends; an answer being written still goes out.
  for (int fd : open_) ::shutdown(fd, SHUT_RD);
}

void ControlChannel::accept_loop() {
  for (;;) {
    auto conn = accept_or_wake(listen_fd_.get(), waker_.read_fd());
    if (!conn || !conn->valid()) return;
    if (!peer_is_same_user(conn->get())) continue;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    int fd = conn->release();
    // Entered before the task starts, and with the lock held, so serve cannot erase the descriptor
    // before it has been inserted.
    open_.insert(fd);
    if (!connections_.spawn([this, fd] { serve(fd); })) {
      open_.erase(fd);
      ::close(fd);
    }
  }
}

void ControlChannel::serve(int fd) {
  // Lives across the loop, so input read beyond one line can be kept for the next.
  std::string buffer;
  for (;;) {
    auto line = read_line(fd, buffer, kMaxLine);
    if (!line) {
      (void)base::send_all(fd, failure(line.error().text()) + "\n");
      break;
    }
    if (!*line) break;
    if ((*line)->empty()) continue;
    if (!base::send_all(fd, handle(desktop_, **line) + "\n")) break;
  }
  {
    // Erased before the close: once closed, the number can be reused, and stop_accepting would
    // then shut down an unrelated socket.
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  ::close(fd);
}

}  // namespace shell
