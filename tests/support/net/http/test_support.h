// Helpers for tests that talk to a real server on 127.0.0.1: a server running on its own
// thread, the curl command, and a raw socket client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

#include "net/http/server.h"

namespace http::test {

using test_support::shell_quote;

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    auto l = Listener::listen("127.0.0.1", 0);
    if (!l) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    listener_.emplace(std::move(*l));
    port_ = listener_->port();
    thread_ = std::thread([this, handler = std::move(handler), options = std::move(options)] {
      result_ = Server::serve(*listener_, handler, options);
      returned_ = true;
    });
  }
  ~TestServer() { stop(); }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Listener& listener() { return *listener_; }
  // Closes the listener and waits for serve() to return.
  base::Result<void> stop() {
    if (listener_) (void)listener_->close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool returned() const { return returned_; }

 private:
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  base::Result<void> result_;
  std::atomic<bool> returned_{false};
};

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// Parses the replies curl prints with --include followed by each body (bodies written by
// `-w` markers are not needed: curl prints head then body per URL).
inline std::vector<HttpReply> parse_replies(std::string text, const std::string& separator) {
  std::vector<HttpReply> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(separator, pos);
    std::string chunk = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + separator.size();
    HttpReply r;
    // Skip informational heads such as "100 Continue".
    while (true) {
      std::size_t head_end = chunk.find("\r\n\r\n");
      if (head_end == std::string::npos) break;
      std::string head = chunk.substr(0, head_end);
      std::string rest = chunk.substr(head_end + 4);
      int status = 0;
      std::sscanf(head.c_str(), "HTTP/%*s %d", &status);
      if (status >= 100 && status < 200 && status != 101) {
        chunk = rest;
        continue;
      }
      r.status = status;
      std::size_t line_start = head.find("\r\n");
      while (line_start != std::string::npos) {
        line_start += 2;
        std::size_t line_end = head.find("\r\n", line_start);
        std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos
                                                                                   : line_end - line_start);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          r.headers.emplace(name, value);
        }
        line_start = line_end;
      }
      r.body = rest;
      break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Runs one curl command on one or more URLs with `args` and returns one reply per URL.
inline std::vector<HttpReply> curl_all(const std::string& args, const std::vector<std::string>& urls) {
  const std::string sep = "\n--8<--varnic--8<--\n";
  std::string cmd = "curl -s -S -i " + args;
  for (const std::string& u : urls) cmd += " " + shell_quote(u) + " -w " + shell_quote(sep);
  auto replies = parse_replies(test_support::run_command_stdout(cmd).output, sep);
  if (!replies.empty() && replies.back().status == 0 && replies.back().body.empty()) replies.pop_back();
  return replies;
}

inline HttpReply curl(const std::string& args, const std::string& url) {
  auto all = curl_all(args, {url});
  if (all.empty()) return {};
  return all.front();
}

// A blocking client socket with a receive timeout, for requests curl would not send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes (or the timeout).
  std::string read_all() {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads and drops what arrives until the peer closes: true then, false when the receive
  // timeout passes first.
  bool wait_closed() {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  int fd() const { return fd_; }
  // Reads until `marker` has arrived (or the peer closes).
  std::string read_until(std::string_view marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) break;
      out.push_back(c);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

using test_support::TempDir;

}  // namespace http::test
