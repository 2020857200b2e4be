// hostile_peer: a VM-control peer that misbehaves on purpose, for the tests that hold the
// running program (or the secure-channel server) to its bounds. It speaks the secure channel
// over a socket of its own, so it decides what goes into each write and when it reads.
//
//   hostile_peer MODE --port P [--path /proxy/vm/ws] --server-key BASE64-SPKI --user ID --key user.pem
//                [--conns N] [--count N] [--reads N] [--length N] [--drive ID] [--file PATH]
//                [--rcvbuf BYTES] [--method NS:TARGET --params JSON]
//
// Modes; each prints JSON lines on standard output and waits where it says for a line on
// standard input (the test measures the program meanwhile):
//   flood:   --conns connections, each sends --count fs:read requests of --length bytes of
//            --file (or of --method with the JSON object --params) in one write and never
//            reads; prints {"sent": N} (and "refused": M, the connections whose write failed
//            because the program had closed them), waits for a line; then "read": reads every
//            answer and prints {"ok", "busy", "other"}, calls once more and prints
//            {"again": "ok"} for each connection.
//   partial: --conns connections, each sends the head of one frame announcing --announce bytes
//            and then --length bytes of it (in turn, a block at a time), never the rest;
//            prints {"sent", "refused",
//            "stopped"}: the connections that sent it all, those the program closed first and
//            those whose bytes it stopped taking (none went for 3 s); waits for a line.
//   probe:   one connection sends --count requests (a read of --length bytes, or --method),
//            one every --every ms, each once the answer before it has come, and prints
//            {"answers": [...]}: "ok" or the error's code, and {"busy": [...]}: the texts of
//            the "connection-busy" answers.
//   size:    one connection sends one request of --method with --params and prints
//            {"bytes": N}, the size of its reply's payload.
//   methods: one connection asks core:service_info and prints {"methods": {NS: [TARGET...]}},
//            every method of every service the program serves.
//   cork:    one connection; fs:read requests of --length bytes, each in one write with a ping
//            after it, then each with the first bytes of the next frame after it; prints
//            {"ping_ms": [...], "partial_ms": [...]}, the time each reply took.
//   idle:    --conns connections through the handshake, each then making --reads fs:read
//            requests of --length bytes one after the other (none by default; one refused as
//            "connection-busy" is sent again), then quiet; prints {"ready": N}, waits.
//   upgraded: --conns sockets upgraded and nothing more; prints {"ready": N}, waits.
//   served:  --conns connections through the handshake, each asking core:session_info once
//            and staying open; prints {"ok", "closed", "other"}: the answers, the connections
//            the program closed instead; waits for a line.
//   slow:    one connection sends one request (as flood's, its parameters padded with --pad
//            bytes) in pieces of --piece bytes, one every --every ms, resting --pause ms once
//            half is out; prints {"answer": "ok", the error's code or "closed", "ms": N}.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json/field.h"
#include "crypto/random.h"
#include "secure_client.h"
#include "vmcontrol/secure/websocket_conn.h"
#include "base/json/value.h"
#include "vmcontrol/wire/any.h"
#include "vmcontrol/wire/any_json.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/msgpack.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::printf("{\"fail\": \"%s\"}\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

struct ReadParams {
  std::string drive_id;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("driveID", &ReadParams::drive_id), field("path", &ReadParams::path),
                        field("offset", &ReadParams::offset), field("length", &ReadParams::length)};
  }
};

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A client WebSocket on a socket of its own. Writes may be held and sent together with bytes
// of the caller's choosing in one system call.
class RawSocket final : public vmcontrol::WebSocketConn {
 public:
  static std::shared_ptr<RawSocket> open(int port, const std::string& path, int rcvbuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    auto s = std::make_shared<RawSocket>(fd);
    std::uint8_t key[16];
    (void)crypto::random_bytes(std::span<std::uint8_t>(key, sizeof key));
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                             base::base64_encode(std::span<const std::uint8_t>(key, sizeof key)) +
                             "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(fd, reinterpret_cast<const std::uint8_t*>(head.data()), head.size())) die("upgrade send");
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) die("upgrade answer");
      answer.push_back(c);
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) die("upgrade refused: " + answer.substr(0, answer.find('\r')));
    return s;
  }
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() override { ::close(fd_); }

  int fd() const { return fd_; }
  // Writes are held from now on, until flush().
  void hold() { holding_ = true; }
  // Sends what was held, in one write.
  void flush() {
    if (!try_flush()) die("send");
  }
  // flush(), false when the write failed (the program closed the connection).
  bool try_flush() {
    const bool sent = send_all(fd_, held_.data(), held_.size());
    held_.clear();
    holding_ = false;
    return sent;
  }
  // What was held, not sent; writes go out again from now on.
  base::Bytes take_held() {
    holding_ = false;
    return std::exchange(held_, {});
  }
  void send_raw(const base::Bytes& bytes) {
    if (!send_all(fd_, bytes.data(), bytes.size())) die("send");
  }
  // A masked client frame.
  static base::Bytes frame(int opcode, std::span<const std::uint8_t> data) {
    base::Bytes f;
    f.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    if (data.size() < 126) {
      f.push_back(static_cast<std::uint8_t>(0x80 | data.size()));
    } else if (data.size() <= 0xffff) {
      f.push_back(0x80 | 126);
      f.push_back(static_cast<std::uint8_t>(data.size() >> 8));
      f.push_back(static_cast<std::uint8_t>(data.size()));
    } else {
      f.push_back(0x80 | 127);
      for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(std::uint64_t{data.size()} >> s));
    }
    const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    f.insert(f.end(), key, key + 4);
    for (std::size_t i = 0; i < data.size(); ++i) f.push_back(data[i] ^ key[i % 4]);
    return f;
  }

  void close() override { ::shutdown(fd_, SHUT_RDWR); }
  base::Result<vmcontrol::WebSocketMessage> read_message() override {
    while (true) {
      std::uint8_t h[2];
      if (!read_exact(h, 2)) return base::fail(vmcontrol::websocket_close_error(1006, "websocket: close 1006"));
      std::uint64_t len = h[1] & 0x7f;
      if (len == 126 || len == 127) {
        std::uint8_t ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!read_exact(ext, n)) return base::fail(vmcontrol::websocket_close_error(1006, "websocket: close 1006"));
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      vmcontrol::WebSocketMessage m;
      m.data.resize(len);
      if (!read_exact(m.data.data(), len)) {
        return base::fail(vmcontrol::websocket_close_error(1006, "websocket: close 1006"));
      }
      const int opcode = h[0] & 0x0f;
      if (opcode == 8) {
        const int code = len >= 2 ? m.data[0] << 8 | m.data[1] : 1005;
        return base::fail(vmcontrol::websocket_close_error(code, "websocket: close " + std::to_string(code)));
      }
      if (opcode == 9 || opcode == 10) continue;
      m.type = opcode == 1 ? vmcontrol::kTextMessage : vmcontrol::kBinaryMessage;
      return m;
    }
  }
  base::Result<void> write_message(int type, std::span<const std::uint8_t> data) override {
    const base::Bytes f = frame(type, data);
    if (holding_) {
      held_.insert(held_.end(), f.begin(), f.end());
      return {};
    }
    if (!send_all(fd_, f.data(), f.size())) return base::fail("send failed");
    return {};
  }
  void set_read_limit(std::size_t) override {}

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  const int fd_;
  bool holding_ = false;
  base::Bytes held_;
};

struct Options {
  std::string mode;
  int port = 0;
  std::string path = "/proxy/vm/ws";
  std::string server_key;
  std::string user;
  std::string key;
  int conns = 1;
  int count = 1;
  int reads = 0;
  std::uint64_t length = 1;
  std::string drive;
  std::string file;
  int rcvbuf = 0;
  std::uint64_t announce = 0;
  int every = 3000;
  std::string method;  // fs:read of --file when empty
  std::string params = "{}";
  std::size_t pad = 0;
  std::size_t piece = 4096;
  int pause = 0;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Peer {
  std::shared_ptr<RawSocket> socket;
  std::unique_ptr<secure_channel_test::SecureClient> client;
  std::uint32_t next_id = 0;
};

Peer connect(const Options& o) {
  Peer p;
  p.socket = RawSocket::open(o.port, o.path, o.rcvbuf);
  secure_channel_test::ClientOptions co;
  co.user = o.user;
  auto key = crypto::private_key_from_pem(read_text(o.key));
  if (!key) die("user key: " + key.error().text());
  co.user_key = *key;
  auto der = base::base64_decode(o.server_key);
  if (!der) die("server key");
  auto pub = crypto::public_key_from_der(*der);
  if (!pub) die("server key: " + pub.error().text());
  co.server_key = *pub;
  co.nonce = base::Bytes(12, 0);
  auto c = secure_channel_test::SecureClient::connect(p.socket, co);
  if (!c) die("handshake: " + c.error().text());
  p.client = std::move(*c);
  return p;
}

void send_request(Peer& p, const std::string& type, base::Bytes payload) {
  vmcontrol::Request req;
  req.id = ++p.next_id;
  if (!req.type.unmarshal_text(type)) die("bad method " + type);
  req.payload = std::move(payload);
  if (auto s = p.client->send(vmcontrol::requestTag, req); !s) die("send: " + s.error().text());
}

// The request the options name: --method with --params, or a read of --file.
void send_read(Peer& p, const Options& o) {
  if (!o.method.empty()) {
    auto json = base::json::parse(o.params);
    if (!json) die("params: " + json.error().text());
    vmcontrol::wire::Any params = vmcontrol::wire::from_json_value(*json);
    if (o.pad > 0) {
      if (params.kind() != vmcontrol::wire::Any::Kind::map) die("--pad needs --params to be an object");
      vmcontrol::wire::AnyMap fields = params.as_map();
      fields.emplace("pad", std::string(o.pad, 'p'));
      params = vmcontrol::wire::Any(std::move(fields));
    }
    auto payload = vmcontrol::msgpack_handle().encode(params);
    if (!payload) die("encode");
    send_request(p, o.method, std::move(*payload));
    return;
  }
  auto payload = vmcontrol::msgpack_handle().encode(ReadParams{o.drive, o.file, 0, o.length});
  if (!payload) die("encode");
  send_request(p, "fs:read", std::move(*payload));
}

// The next reply: "ok", an error's code, or "closed".
std::string next_reply(Peer& p) {
  while (true) {
    auto f = p.client->read();
    if (!f) return "closed";
    if (f->tag != vmcontrol::replyTag) continue;
    vmcontrol::Reply r;
    if (!vmcontrol::msgpack_handle().decode(f->body, r)) die("reply decode");
    if (!r.is_error) return "ok";
    vmcontrol::VMError e;
    if (!vmcontrol::msgpack_handle().decode(r.payload, e)) die("error decode");
    return e.code;
  }
}

std::string wait_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return "";
  return line;
}

// --conns connections through the handshake, made by 16 threads side by side (a handshake
// costs each end a key derivation), in no particular order.
std::vector<Peer> connect_all(const Options& o) {
  constexpr int kMakers = 16;
  std::vector<std::vector<Peer>> made(kMakers);
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      for (int i = m; i < o.conns; i += kMakers) made[m].push_back(connect(o));
    });
  }
  for (auto& t : makers) t.join();
  std::vector<Peer> peers;
  for (auto& list : made) {
    for (auto& p : list) peers.push_back(std::move(p));
  }
  return peers;
}

int flood(const Options& o) {
  std::vector<Peer> peers = connect_all(o);
  int refused = 0;
  for (auto& p : peers) {
    p.socket->hold();
    for (int i = 0; i < o.count; ++i) send_read(p, o);
    if (!p.socket->try_flush()) ++refused;
  }
  if (refused > 0) {
    std::printf("{\"sent\": %d, \"refused\": %d}\n", o.count * (o.conns - refused), refused);
  } else {
    std::printf("{\"sent\": %d}\n", o.count * o.conns);
  }
  std::fflush(stdout);
  const std::string next = wait_line();
  if (next == "read") {
    std::map<std::string, int> seen;
    for (auto& p : peers) {
      for (int i = 0; i < o.count; ++i) ++seen[next_reply(p)];
    }
    std::printf("{\"ok\": %d, \"busy\": %d, \"other\": %d}\n", seen["ok"], seen["connection-busy"],
                o.count * o.conns - seen["ok"] - seen["connection-busy"]);
    for (auto& p : peers) {
      send_read(p, o);
      const std::string again = next_reply(p);
      std::printf("{\"again\": \"%s\"}\n", again.c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}

int methods(const Options& o) {
  Peer p = connect(o);
  auto nil = vmcontrol::msgpack_handle().encode(vmcontrol::wire::Any{});
  if (!nil) die("encode");
  send_request(p, "core:service_info", std::move(*nil));
  while (true) {
    auto f = p.client->read();
    if (!f) die("closed");
    if (f->tag != vmcontrol::replyTag) continue;
    vmcontrol::Reply r;
    if (!vmcontrol::msgpack_handle().decode(f->body, r) || r.is_error) die("service_info");
    vmcontrol::wire::Any info;
    if (!vmcontrol::msgpack_handle().decode(r.payload, info)) die("service_info decode");
    const base::json::Value json = vmcontrol::wire::to_json_value(info);
    const base::json::Value* found = json.find("methods");
    if (found == nullptr) die("service_info has no methods");
    std::printf("{\"methods\": %s}\n", found->to_string().c_str());
    std::fflush(stdout);
    return 0;
  }
}

int partial(const Options& o) {
  std::vector<Peer> peers;
  for (int i = 0; i < o.conns; ++i) peers.push_back(connect(o));
  // The connections send side by side, each as fast as the program takes its bytes, as peers
  // that come together, until all of each is out or the program has closed it. A connection
  // that waits on one that the program stopped would look idle to the program's frame deadline.
  // 0: all sent, 1: closed by the program, 2: the program stopped taking the bytes (nothing
  // went for 3 s).
  enum { kSending = -1 };
  std::vector<int> outcome(peers.size(), kSending);
  std::vector<std::uint64_t> sent(peers.size(), 0);
  std::vector<std::size_t> head_sent(peers.size(), 0);
  std::vector<Clock::time_point> moved(peers.size(), Clock::now());
  std::uint8_t head[14] = {0x82, 0x80 | 127};
  for (int b = 0; b < 8; ++b) head[2 + b] = static_cast<std::uint8_t>(o.announce >> (56 - 8 * b));
  const base::Bytes block(std::size_t{256} << 10, 0x5a);
  for (Peer& p : peers) ::fcntl(p.socket->fd(), F_SETFL, ::fcntl(p.socket->fd(), F_GETFL) | O_NONBLOCK);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (outcome[i] != kSending) continue;
      if (sent[i] == o.length) {
        outcome[i] = 0;
        continue;
      }
      if (Clock::now() - moved[i] > std::chrono::seconds(3)) {
        outcome[i] = 2;
        continue;
      }
      fds.push_back({peers[i].socket->fd(), POLLOUT, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const std::size_t i = which[k];
      const bool in_head = head_sent[i] < sizeof head;
      const std::uint8_t* from = in_head ? head + head_sent[i] : block.data();
      const std::size_t n = in_head
                                ? sizeof head - head_sent[i]
                                : static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), o.length - sent[i]));
      const ssize_t w = ::send(fds[k].fd, from, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) outcome[i] = 1;
        continue;
      }
      if (in_head) {
        head_sent[i] += static_cast<std::size_t>(w);
      } else {
        sent[i] += static_cast<std::uint64_t>(w);
      }
      moved[i] = Clock::now();
    }
  }
  int counts[3] = {0, 0, 0};
  for (int r : outcome) ++counts[r == kSending ? 0 : r];
  std::printf("{\"sent\": %d, \"refused\": %d, \"stopped\": %d}\n", counts[0], counts[1], counts[2]);
  std::fflush(stdout);
  (void)wait_line();
  return 0;
}

// The json text of `text`, quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int probe(const Options& o) {
  Peer p = connect(o);
  std::string answers, busy;
  for (int i = 0; i < o.count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.every));
    send_read(p, o);
    std::string answer = "closed", text;
    while (true) {
      auto f = p.client->read();
      if (!f) break;
      if (f->tag != vmcontrol::replyTag) continue;
      vmcontrol::Reply r;
      if (!vmcontrol::msgpack_handle().decode(f->body, r)) die("reply decode");
      answer = "ok";
      if (r.is_error) {
        vmcontrol::VMError e;
        if (!vmcontrol::msgpack_handle().decode(r.payload, e)) die("error decode");
        answer = e.code;
        text = e.message;
      }
      break;
    }
    answers += (i ? ", " : "") + quoted(answer);
    if (answer == "connection-busy") busy += (busy.empty() ? "" : ", ") + quoted(text);
  }
  std::printf("{\"answers\": [%s], \"busy\": [%s]}\n", answers.c_str(), busy.c_str());
  std::fflush(stdout);
  return 0;
}

int size(const Options& o) {
  Peer p = connect(o);
  send_read(p, o);
  while (true) {
    auto f = p.client->read();
    if (!f) die("closed");
    if (f->tag != vmcontrol::replyTag) continue;
    vmcontrol::Reply r;
    if (!vmcontrol::msgpack_handle().decode(f->body, r)) die("reply decode");
    if (r.is_error) {
      vmcontrol::VMError e;
      (void)vmcontrol::msgpack_handle().decode(r.payload, e);
      die("reply: " + e.code + " " + e.message);
    }
    std::printf("{\"bytes\": %zu}\n", r.payload.size());
    std::fflush(stdout);
    return 0;
  }
}

int cork(const Options& o) {
  Peer p = connect(o);
  // The time from the write that carries a request to its reply; a reply that does not come
  // within 5 s counts as 5000 ms.
  auto await_reply = [&](Clock::time_point t0) {
    pollfd pfd{p.socket->fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return 5000.0;
    const std::string r = next_reply(p);
    if (r != "ok") die("reply " + r);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto sealed_read = [&] {
    p.socket->hold();
    send_read(p, o);
    return p.socket->take_held();
  };
  // A first read on its own: what the program sets up once is not timed.
  send_read(p, o);
  if (next_reply(p) != "ok") die("first reply");
  std::vector<double> ping_ms, partial_ms;
  const std::uint8_t hi[] = {'h', 'i'};
  for (int i = 0; i < o.count; ++i) {
    base::Bytes bytes = sealed_read();
    const base::Bytes ping = RawSocket::frame(9, hi);
    bytes.insert(bytes.end(), ping.begin(), ping.end());
    const auto t0 = Clock::now();
    p.socket->send_raw(bytes);
    ping_ms.push_back(await_reply(t0));
  }
  for (int i = 0; i < o.count; ++i) {
    base::Bytes first = sealed_read();
    const base::Bytes second = sealed_read();
    first.insert(first.end(), second.begin(), second.begin() + 3);
    const auto t0 = Clock::now();
    p.socket->send_raw(first);
    partial_ms.push_back(await_reply(t0));
    p.socket->send_raw(base::Bytes(second.begin() + 3, second.end()));
    if (next_reply(p) != "ok") die("second reply");
  }
  std::printf("{\"ping_ms\": [");
  for (std::size_t i = 0; i < ping_ms.size(); ++i) std::printf("%s%.1f", i ? ", " : "", ping_ms[i]);
  std::printf("], \"partial_ms\": [");
  for (std::size_t i = 0; i < partial_ms.size(); ++i) std::printf("%s%.1f", i ? ", " : "", partial_ms[i]);
  std::printf("]}\n");
  std::fflush(stdout);
  return 0;
}

int idle(const Options& o, bool hello) {
  // Made by 16 threads side by side: a handshake costs the program a key derivation.
  constexpr int kMakers = 16;
  std::vector<std::vector<Peer>> peers(kMakers);
  std::vector<std::vector<std::shared_ptr<RawSocket>>> sockets(kMakers);
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      for (int i = m; i < o.conns; i += kMakers) {
        if (hello) {
          peers[m].push_back(connect(o));
          // A read refused while the other connections hold much is sent again, as the
          // refusal asks.
          for (int r = 0; r < o.reads;) {
            send_read(peers[m].back(), o);
            const std::string answer = next_reply(peers[m].back());
            if (answer == "ok") ++r;
            else if (answer != "connection-busy") die("idle: a read answered " + answer);
          }
        } else {
          sockets[m].push_back(RawSocket::open(o.port, o.path, o.rcvbuf));
        }
      }
    });
  }
  for (auto& t : makers) t.join();
  std::printf("{\"ready\": %d}\n", o.conns);
  std::fflush(stdout);
  (void)wait_line();
  return 0;
}

int served(const Options& o) {
  std::vector<Peer> peers;
  std::map<std::string, int> seen;
  auto nil = vmcontrol::msgpack_handle().encode(vmcontrol::wire::Any{});
  if (!nil) die("encode");
  for (int i = 0; i < o.conns; ++i) {
    peers.push_back(connect(o));
    Peer& p = peers.back();
    p.socket->hold();
    send_request(p, "core:session_info", *nil);
    // A connection the program closed after its handshake fails this write or the read.
    ++seen[p.socket->try_flush() ? next_reply(p) : "closed"];
  }
  std::printf("{\"ok\": %d, \"closed\": %d, \"other\": %d}\n", seen["ok"], seen["closed"],
              o.conns - seen["ok"] - seen["closed"]);
  std::fflush(stdout);
  (void)wait_line();
  return 0;
}

int slow(const Options& o) {
  Peer p = connect(o);
  p.socket->hold();
  send_read(p, o);
  const base::Bytes frame = p.socket->take_held();
  const auto t0 = Clock::now();
  bool paused = o.pause == 0;
  for (std::size_t at = 0; at < frame.size(); at += o.piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.every));
    if (!paused && at >= frame.size() / 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.pause));
      paused = true;
    }
    const std::size_t n = std::min(o.piece, frame.size() - at);
    if (!send_all(p.socket->fd(), frame.data() + at, n)) break;
  }
  const std::string answer = next_reply(p);
  std::printf("{\"answer\": \"%s\", \"ms\": %lld}\n", answer.c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: hostile_peer MODE --port P ...");
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::atoi(v.c_str());
    else if (a == "--path") o.path = v;
    else if (a == "--server-key") o.server_key = v;
    else if (a == "--user") o.user = v;
    else if (a == "--key") o.key = v;
    else if (a == "--conns") o.conns = std::atoi(v.c_str());
    else if (a == "--count") o.count = std::atoi(v.c_str());
    else if (a == "--reads") o.reads = std::atoi(v.c_str());
    else if (a == "--length") o.length = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--drive") o.drive = v;
    else if (a == "--file") o.file = v;
    else if (a == "--rcvbuf") o.rcvbuf = std::atoi(v.c_str());
    else if (a == "--method") o.method = v;
    else if (a == "--every") o.every = std::atoi(v.c_str());
    else if (a == "--announce") o.announce = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--params") o.params = v;
    else if (a == "--pad") o.pad = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--piece") o.piece = std::max<std::size_t>(1, std::strtoull(v.c_str(), nullptr, 10));
    else if (a == "--pause") o.pause = std::atoi(v.c_str());
    else die("unknown option " + a);
  }
  if (o.mode == "flood") return flood(o);
  if (o.mode == "cork") return cork(o);
  if (o.mode == "methods") return methods(o);
  if (o.mode == "size") return size(o);
  if (o.mode == "partial") return partial(o);
  if (o.mode == "probe") return probe(o);
  if (o.mode == "idle") return idle(o, true);
  if (o.mode == "upgraded") return idle(o, false);
  if (o.mode == "served") return served(o);
  if (o.mode == "slow") return slow(o);
  die("unknown mode " + o.mode);
}
