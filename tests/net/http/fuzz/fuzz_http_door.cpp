// libFuzzer over the door's reading of requests (`make fuzz`): the input is a byte stream of
// requests and the points at which the client's writes split it. The door's request reader
// serves the stream twice, whole and in those pieces (its stream never reads bytes of two
// pieces at once, as when each arrives after it has read the one before); the two answers must
// be the same, and nothing may abort. The handler reads bodies whole, or streamed in small reads on "/s…" paths, and some
// routes take small bodies only.
//
// Input: one byte n (taken mod 16), then n split points of two bytes each, then the stream.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/http/describe_request.h"
#include "net/http/detail/server_state.h"
#include "net/http/server.h"

namespace {

void describe(http::Request& r, http::ResponseWriter& w) { http::test::describe_request(r, w, 5); }

http::ServerOptions options() {
  http::ServerOptions o;
  o.header_timeout = std::chrono::seconds(20);
  o.body_stall = std::chrono::seconds(20);
  o.stream_body = [](const http::Request& head) { return head.path.starts_with("/s"); };
  o.body_limit = [](const http::Request& head) -> std::size_t {
    if (head.path.starts_with("/n")) return 0;
    if (head.path.starts_with("/l")) return 32;
    return 1 << 16;
  };
  return o;
}

// What the door's stream reads: the pieces, one after another, a read never taking bytes of
// two pieces (as when each arrives after the door has read the one before), then the end.
std::vector<std::string_view> g_pieces;
std::size_t g_piece = 0;
std::size_t g_offset = 0;

std::size_t take(char* out, std::size_t size, http::detail::error_code& ec) {
  ec = {};
  if (g_piece == g_pieces.size()) {
    ec = boost::asio::error::eof;
    return 0;
  }
  const std::string_view piece = g_pieces[g_piece];
  const std::size_t n = std::min(size, piece.size() - g_offset);
  std::memcpy(out, piece.data() + g_offset, n);
  g_offset += n;
  if (g_offset == piece.size()) {
    ++g_piece;
    g_offset = 0;
  }
  return n;
}

// Everything the door answers to the pieces, with each Date header's value left out: its
// loop over one connection, as its workers run it, requests one after another while the
// connection lasts. Replies go to a socket whose other end is read once the loop is over.
std::string answer_to(const std::vector<std::string_view>& pieces) {
  using namespace http::detail;
  g_pieces = pieces;
  g_piece = 0;
  g_offset = 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  {
    ServerState server;
    server.handler = describe;
    server.options = options();
    Poller poller;
    ConnState conn(pair[1], poller);
    conn.fd = pair[1];
    // The connection's buffer is kept from one input to the next, as a connection keeps it
    // from one request to the next.
    static boost::beast::flat_buffer kept;
    kept.clear();
    if (kept.capacity() == 0) kept.reserve(128 * 1024);
    conn.buffer = std::move(kept);
    bool hijacked = false;
    while (true) {
      if (conn.buffer.size() == 0) {
        error_code ec;
        const std::size_t n = conn.stream.read_some(conn.buffer.prepare(64 * 1024), ec);
        if (ec || n == 0) break;
        conn.buffer.commit(n);
      }
      if (!serve_request(server, conn, pair[1], conn.stream, conn.buffer,
                         Clock::now() + server.options.header_timeout, "fuzz", hijacked)) {
        break;
      }
    }
    kept = std::move(conn.buffer);
  }
  ::close(pair[1]);
  std::string answer;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(pair[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pair[0]);
  std::string out;
  for (std::size_t at = 0; at < answer.size();) {
    auto date = answer.find("\r\nDate: ", at);
    if (date == std::string::npos) {
      out += answer.substr(at);
      break;
    }
    auto end = answer.find("\r\n", date + 2);
    out += answer.substr(at, date - at) + "\r\nDate: -";
    at = end == std::string::npos ? answer.size() : end;
  }
  return out;
}

}  // namespace

// The door's stream over the pieces, in place of the socket's (server_stream.cpp).
namespace http::detail {

std::size_t FdStream::read_into(boost::asio::mutable_buffer target, error_code& ec) {
  return take(static_cast<char*>(target.data()), target.size(), ec);
}

std::size_t FdStream::recv_some(char* out, std::size_t size, error_code& ec) { return take(out, size, ec); }

}  // namespace http::detail

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t splits = data[0] % 16;
  if (size < 1 + 2 * splits) return 0;
  std::vector<std::size_t> cuts;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + 2 * splits, size - 1 - 2 * splits);
  if (stream.empty()) return 0;
  for (std::size_t i = 0; i < splits; ++i) {
    cuts.push_back((data[1 + 2 * i] | (data[2 + 2 * i] << 8)) % stream.size());
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut <= from) continue;
    pieces.push_back(stream.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(stream.substr(from));
  const std::string whole = answer_to({stream});
  const std::string split = answer_to(pieces);
  if (whole != split) {
    std::fprintf(stderr, "whole:\n%s\nsplit:\n%s\n", whole.c_str(), split.c_str());
    std::abort();
  }
  return 0;
}
