// The VM side of a tunnel for tests and the benchmark: a loopback TLS listener whose accepted
// connections each become a server end of the engine (isServer set) that connects channels
// to the local ports its allow-list admits, or are handed to a hostile behaviour instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "crypto/tls_stream.h"
#include "tunnels/identity.h"
#include "tunnels/logger.h"
#include "tunnels/port_set.h"
#include "tunnels/tcp.h"
#include "tunnels/tunnel.h"

namespace tunnels_test {

// A VM end that misbehaves on purpose: it gets each connection after the TLS handshake and
// runs on a thread of its own until it returns. `stop` is requested when the test end closes.
using Hostile = std::function<void(crypto::TlsStream& conn, std::stop_token stop)>;

// Exchanges the versions, answers the first dial with dialSuccess, tries to dial port 22 on
// the client's side, and then reads nothing more, as a VM whose server hangs: the client's
// writes fill the connection and stall.
void answer_then_stop_reading(crypto::TlsStream& conn, std::stop_token stop);
// Answers every dial with dialSuccess and at once dialFailure for the same channel, and reads
// on until the connection ends.
void answer_success_then_failure(crypto::TlsStream& conn, std::stop_token stop);

struct TestEndOptions {
  // Server certificate and key, and the trust anchors for client certificates.
  crypto::TlsOptions tls;
  // When set, the handshake is this identity's server(), and `tls` is not used.
  std::shared_ptr<tunnels::Identity> identity;
  tunnels::PortSet allowed;
  tunnels::logger log;
  tunnels::InboundLimits limits;
  // When set, connections get this instead of the engine.
  Hostile hostile;
};

class TestEnd {
 public:
  // Listens on 127.0.0.1 at a free port.
  static base::Result<std::unique_ptr<TestEnd>> start(TestEndOptions options);
  // Closes the listener and every tunnel, and waits for them to end.
  ~TestEnd();
  TestEnd(const TestEnd&) = delete;
  TestEnd& operator=(const TestEnd&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  // The tunnels served so far, oldest first.
  std::vector<std::shared_ptr<tunnels::tunnel>> tunnels() const;

 private:
  TestEnd(TestEndOptions options, std::unique_ptr<tunnels::TcpListener> listener);
  void accept_loop();

  const TestEndOptions options_;
  const std::unique_ptr<tunnels::TcpListener> listener_;
  mutable std::mutex mu_;  // guards the fields up to hostile_
  std::vector<std::shared_ptr<tunnels::tunnel>> tunnels_;
  std::vector<std::thread> serving_;
  std::vector<std::shared_ptr<crypto::TlsStream>> hostile_conns_;
  std::vector<std::jthread> hostile_;
  std::thread acceptor_;
};

}  // namespace tunnels_test
