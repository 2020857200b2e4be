// Test commands for a running headless shell, over a Unix socket that only the same user may
// use. One JSON object per line in, one per line out:
//
//   {"cmd":"call","method":"Http","args":["GET","/connect/os"]}  -> {"ok":true,"result":<JSON>}
//   {"cmd":"menu","label":"Reload"}                              -> {"ok":true}
//   {"cmd":"close"}                                              -> {"ok":true,"closed":<bool>}
//   {"cmd":"emit","name":"webview:request","data":<JSON>}        -> {"ok":true,"listeners":<n>}
//   {"cmd":"dialog","answer":"No"}  or  {"cmd":"dialog","error":"text"}  -> {"ok":true}
//
// A failure answers {"ok":false,"error":"<text>"}. Each connection is served on a thread of its
// own; commands of one connection are answered in order.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/task_group.h"
#include "shell/unix_socket.h"

namespace shell {

class HeadlessDesktop;

class ControlChannel {
 public:
  static base::Result<std::unique_ptr<ControlChannel>> start(HeadlessDesktop& desktop,
                                                             const std::filesystem::path& socket_path);
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  // Closes the socket and waits for the connections, including commands still running.
  ~ControlChannel();

  // Takes no more connections and ends the open ones after the command each is running: the
  // shell has stopped, but a command under way still gets its answer.
  void stop_accepting();

  // Answers one command line.
  static std::string handle(HeadlessDesktop& desktop, std::string_view line);

 private:
  ControlChannel(HeadlessDesktop& desktop, UniqueFd listen_fd, std::filesystem::path path);
  void accept_loop();
  void serve(int fd);

  HeadlessDesktop& desktop_;
  UniqueFd listen_fd_;
  std::filesystem::path path_;
  Waker waker_;
  std::mutex mu_;  // guards open_, stopping_
  std::set<int> open_;
  bool stopping_ = false;
  base::TaskGroup connections_;
  std::thread acceptor_;
};

}  // namespace shell
