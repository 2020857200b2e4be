// The VM side of a tunnel for tests and the benchmark: a loopback TLS listener whose accepted
// connections each become a server end of the engine (isServer set) that connects channels
// to the local ports its allow-list admits.
#pragma once

#include <cstdint>
#include <memory>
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

struct TestEndOptions {
  // Server certificate and key, and the trust anchors for client certificates.
  crypto::TlsOptions tls;
  // When set, the handshake is this identity's server(), and `tls` is not used.
  std::shared_ptr<tunnels::Identity> identity;
  tunnels::PortSet allowed;
  tunnels::logger log;
  tunnels::InboundLimits limits;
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
  mutable std::mutex mu_;  // guards tunnels_ and serving_
  std::vector<std::shared_ptr<tunnels::tunnel>> tunnels_;
  std::vector<std::thread> serving_;
  std::thread acceptor_;
};

}  // namespace tunnels_test
