// The client end of a tunnel, the end this program runs: it serves one TLS connection to a
// VM's tunnel server and forwards local loopback ports to ports on the VM. Every connection
// accepted on a forwarded port becomes a channel that the server end connects to its port.
// The server end may not connect anything here: this end's allow-list admits no port.
//
// A Client is safe for concurrent use from many threads. serve() is called once, on a thread
// of its own, and the client must outlive that call.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "crypto/tls_stream.h"
#include "tunnels/client_config.h"
#include "tunnels/logger.h"

namespace tunnels {

// "client is closed", code "client-closed": forward() on a client whose tunnel has ended.
base::Error ErrClosed();

class Client {
 public:
  virtual ~Client() = default;

  // Sends tunnelClosing (unless serve() has not begun), closes every listener and the TLS
  // connection, and gives the result of that close: a second call fails.
  virtual base::Result<void> close() = 0;
  // Listens on 127.0.0.1:`lport` and [::1]:`lport` (0: a port the system picks, free on
  // both) and forwards each connection of this machine's user accepted there to `rport` on the
  // server's side, which gets `timeout` (in nanoseconds, 0 = none) to connect it; another
  // user's connection is closed before it opens a channel (TcpListener). Gives the port
  // listened on.
  virtual base::Result<std::uint16_t> forward(std::uint16_t lport, std::uint16_t rport, std::uint32_t timeout) = 0;
  // Runs the tunnel until it ends, then closes every listener. None when the server announced
  // its closing.
  virtual base::Result<void> serve() = 0;
  // Stops accepting on `lport`; connections accepted before go on. None for a port not
  // forwarded.
  virtual base::Result<void> stop_forwarding(std::uint16_t lport) = 0;
  // True once the tunnel has ended, also while serve() is still closing its listeners.
  virtual bool ended() const = 0;
};

// A client over `conn`, whose handshake has completed. Nothing is sent until serve().
std::unique_ptr<Client> new_client(std::shared_ptr<crypto::TlsStream> conn, logger log, const ClientConfig& config);

}  // namespace tunnels
