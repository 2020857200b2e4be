// The application server's tunnel routes: the client certificate a VM must trust, opening a
// tunnel to a VM (directly or through the platform's proxy address) and forwarding its ports,
// listing tunnels, and stopping ports or whole tunnels. All tunnel state lives in the server's
// tunnel Manager; the handlers keep none.
#pragma once

#include "launcher/appserver/application_server.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace launcher {

// GET "/proxy/tunnel/certificate": the PEM as "application/x-pem-file".
void handle_get_tunnel_cert(const appServer& s, http::Request& r, http::ResponseWriter& w);
// GET "/proxy/tunnel/info": one Info with the query value "id", else every tunnel's.
void handle_get_tunnel_info(const appServer& s, http::Request& r, http::ResponseWriter& w);
// POST "/proxy/tunnel/forward": {"id", "host", "certificatePEM", "ports"}.
void handle_tunnel_connect(const appServer& s, http::Request& r, http::ResponseWriter& w);
// POST "/proxy/tunnel/direct": {"id", "url", "secret", "certificatePEM", "ports"}; the host is
// the proxy address the platform at "url" registers for the VM.
void handle_tunnel_direct(const appServer& s, http::Request& r, http::ResponseWriter& w);
// POST "/proxy/tunnel/stop": {"id", "ports"}; without ports the whole tunnel closes.
void handle_tunnel_close(const appServer& s, http::Request& r, http::ResponseWriter& w);

}  // namespace launcher
