// Requests read the same however the client's writes split them: every valid request (sized
// and chunked bodies, chunk extensions, trailers, pipelined requests, bodies read whole and
// streamed) and invalid ones too, sent whole, split in two at every byte and sent a byte at a
// time, get the same answer. Each piece is sent only once the server has taken the one before
// (its socket's receive queue is empty), so every split reaches the reader as a split.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/describe_request.h"
#include "net/http/test_support.h"

namespace http {
namespace {

// Bytes the server has not yet read of the connection from `client_port` to `server_port`;
// 0 once the connection is gone.
std::size_t unread_by_server(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char local[64], remote[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  while (std::getline(in, line)) {
    char l[64], r[64];
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %*x %lx:%lx", l, r, &tx, &rx) != 4) continue;
    if (local == std::string(l) && remote == std::string(r)) return rx;
  }
  return 0;
}

// Sends `pieces` one after another, each once the server has read the one before, then ends
// its side and returns all the server answered, with the Date header's value left out.
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  const std::uint16_t client_port = ntohs(self.sin_port);
  for (const std::string& piece : pieces) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    // The server has answered and closed when its reading stops for good: the wait is bounded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (unread_by_server(port, client_port) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  static const std::regex date("\r\nDate: [^\r]*");
  return std::regex_replace(answer, date, "\r\nDate: -");
}

// The handler tells what it got; on "/stream" it streams the body in reads of 3 bytes.
void describe(Request& r, ResponseWriter& w) { test::describe_request(r, w, 3); }

ServerOptions split_options() {
  ServerOptions options;
  // A head sent a byte at a time, each byte once the server has read the one before, can take
  // longer than the head's own limit on a crowded machine; that limit is not what is tested here.
  options.header_timeout = std::chrono::minutes(5);
  options.stream_body = [](const Request& head) { return head.path == "/stream"; };
  options.body_limit = [](const Request& head) -> std::size_t { return head.path == "/small" ? 16 : kMaxBodyBytes; };
  return options;
}

struct SplitCase {
  const char* name;
  std::string request;
  const char* expect;  // in the answer to the whole request
};

std::string post(std::string_view path, std::string_view framing, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(framing) + "\r\n" +
         std::string(body);
}
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

const std::vector<SplitCase>& split_cases() {
  static const std::vector<SplitCase> cases = {
      {"get", "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n", "GET /a 0 []"},
      {"sized", post("/whole", "Content-Length: 11\r\n", "hello world"), "POST /whole 11 [hello world]"},
      {"chunked", post("/whole", kChunked, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), "POST /whole 11 [hello world]"},
      {"empty chunked", post("/whole", kChunked, "0\r\n\r\n"), "POST /whole 0 []"},
      {"extensions and trailers",
       post("/whole", kChunked, "5;name=value\r\nhello\r\nA ; x=\"q\"\r\n0123456789\r\n0;last\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n"),
       "POST /whole 15 [hello0123456789]"},
      {"streamed chunked", post("/stream", kChunked, "4\r\nabcd\r\n3\r\nefg\r\n0\r\nT: v\r\n\r\n"), "POST /stream 7 [abcdefg]"},
      {"streamed sized", post("/stream", "Content-Length: 7\r\n", "abcdefg"), "POST /stream 7 [abcdefg]"},
      {"expect continue", post("/whole", "Expect: 100-continue\r\nContent-Length: 3\r\n", "abc"), "POST /whole 3 [abc]"},
      {"pipelined",
       post("/whole", kChunked, "3\r\none\r\n0\r\n\r\n") + "GET /two HTTP/1.1\r\nHost: localhost\r\n\r\n" +
           post("/stream", "Content-Length: 5\r\n", "three") + post("/whole", kChunked, "0\r\n\r\n"),
       "GET /two 0 []"},
      {"bad chunk size", post("/whole", kChunked, "zz\r\nhello\r\n0\r\n\r\n"), "400"},
      {"chunk longer than its size", post("/whole", kChunked, "3\r\nhello\r\n0\r\n\r\n"), "400"},
      {"chunk size past 64 bits", post("/whole", kChunked, "10000000000000000\r\nx\r\n0\r\n\r\n"), "400"},
      {"chunk over the route's limit", post("/small", kChunked, "8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n"), "413"},
      {"bad trailer", post("/whole", kChunked, "0\r\nno colon here\r\n\r\n"), "400"},
      {"bad header", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n", "400"},
      {"bad version right before the header's end", "GET /3!HTTPNength: 0\r\n\r\n", "400"},
      {"bad field in a header that never ends", "POST /w HTTP/1.1\r\nHost: x\r\nTransfer-\n", ""},
      {"body cut short", post("/whole", kChunked, "5\r\nhel"), ""},
  };
  return cases;
}

TEST(SplitRequests, EverySplitOfARequestIsReadAsTheWholeIs) {
  test::TestServer server(describe, split_options());
  for (const SplitCase& c : split_cases()) {
    SCOPED_TRACE(c.name);
    const std::string& req = c.request;
    const std::string whole = exchange(server.port(), {req});
    if (*c.expect == 0) {
      EXPECT_EQ(whole, "");
    } else {
      EXPECT_NE(whole.find(c.expect), std::string::npos) << whole;
    }
    for (std::size_t cut = 1; cut < req.size(); ++cut) {
      ASSERT_EQ(exchange(server.port(), {req.substr(0, cut), req.substr(cut)}), whole) << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : req) bytes.emplace_back(1, ch);
    EXPECT_EQ(exchange(server.port(), bytes), whole) << "a byte at a time";
  }
}

}  // namespace
}  // namespace http
