// The sender and the sink that carry every way of the tunnel benchmark, the direct copy
// included: small blocking C++ over the system's sockets, so that neither end bounds what it
// measures. The sender writes 1 MiB at a time; the sink reads into 1 MiB.
//
//   copy-ends sink CONNS               prints "PORT n", takes CONNS connections and reads each
//                                      to its end, then prints "DONE bytes seconds": from the
//                                      first byte on any of them to the end of the last
//   copy-ends send PORT BYTES CONNS    sends BYTES over CONNS connections in parallel (shares
//                                      as even as they can be), each shut for writing at its
//                                      end; returns once the sink has closed every one
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/yardstick.h"

namespace {

using yardstick::die;
using yardstick::send_all;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 20;

int sink(int conns) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, conns) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("PORT %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::vector<std::uint64_t> totals(static_cast<std::size_t>(conns), 0);
  std::vector<Clock::time_point> first(static_cast<std::size_t>(conns)), last(static_cast<std::size_t>(conns));
  std::vector<bool> got(static_cast<std::size_t>(conns), false);
  std::vector<std::thread> readers;
  for (int i = 0; i < conns; ++i) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) die("accept");
    readers.emplace_back([&, i, fd] {
      std::vector<unsigned char> buf(kChunk);
      const auto k = static_cast<std::size_t>(i);
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (!got[k]) {
          first[k] = Clock::now();
          got[k] = true;
        }
        totals[k] += static_cast<std::uint64_t>(n);
      }
      last[k] = Clock::now();
      ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  ::close(ls);
  std::uint64_t total = 0;
  Clock::time_point start = Clock::time_point::max(), end = Clock::time_point::min();
  for (std::size_t k = 0; k < totals.size(); ++k) {
    total += totals[k];
    if (got[k]) start = std::min(start, first[k]);
    end = std::max(end, last[k]);
  }
  const double secs = total > 0 ? std::chrono::duration<double>(end - start).count() : 0.0;
  std::printf("DONE %llu %.9f\n", static_cast<unsigned long long>(total), secs);
  return 0;
}

int send(int port, std::uint64_t count, int conns) {
  std::vector<unsigned char> data(kChunk);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  std::vector<std::thread> senders;
  std::atomic<bool> failed{false};
  for (int i = 0; i < conns; ++i) {
    const auto n = static_cast<std::uint64_t>(conns);
    const std::uint64_t share = count / n + (static_cast<std::uint64_t>(i) < count % n ? 1 : 0);
    senders.emplace_back([&, share] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failed = true;
        return;
      }
      for (std::uint64_t left = share; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        if (!send_all(fd, data.data(), piece)) {
          failed = true;
          break;
        }
        left -= piece;
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {  // the sink closes once it has everything
      }
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  if (failed) die("send");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc > 2) return sink(std::atoi(argv[2]));
  if (mode == "send" && argc > 4) return send(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: copy-ends sink CONNS | copy-ends send PORT BYTES CONNS\n");
  return 2;
}
