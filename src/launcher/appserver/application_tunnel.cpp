/*
 * Turns the JSON bodies of the tunnel requests into calls on the server's tunnel manager and its
 * results back into JSON. Connecting to a given host and connecting through a platform differ in
 * where the host comes from; both end in connect_and_forward, which opens the tunnel and then
 * forwards the ports. A helper or handler that hits an error sends the reply itself and returns,
 * so its caller must not answer again. The session id of a direct request goes out only after the
 * platform's address has been checked.
 */
#include "launcher/appserver/application_tunnel.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/json/field.h"
#include "base/log.h"
#include "launcher/reply/reply.h"
#include "net/http/url.h"
#include "tunnels/manager.h"

namespace launcher {
namespace {

using base::json::field;

// The whole exchange that registers the proxy address, connecting included: its request and
// reply are a few hundred bytes.
constexpr std::chrono::seconds kProxySetupLimit{30};

struct tunnelConnectBody {
  std::string vm_id;
  std::string host;
  std::string certificate_pem;
  std::vector<std::uint16_t> ports;

  static constexpr auto json_fields() {
    return base::Fields{field("id", &tunnelConnectBody::vm_id), field("host", &tunnelConnectBody::host),
                        field("certificatePEM", &tunnelConnectBody::certificate_pem),
                        field("ports", &tunnelConnectBody::ports)};
  }
};

// Has no host, unlike tunnelConnectBody: `url` and `secret` serve to obtain one from the platform.
struct tunnelDirectBody {
  std::string vm_id;
  std::string url;
  std::string secret;  // the user's platform session id
  std::string certificate_pem;
  std::vector<std::uint16_t> ports;

  static constexpr auto json_fields() {
    return base::Fields{field("id", &tunnelDirectBody::vm_id), field("url", &tunnelDirectBody::url),
                        field("secret", &tunnelDirectBody::secret),
                        field("certificatePEM", &tunnelDirectBody::certificate_pem),
                        field("ports", &tunnelDirectBody::ports)};
  }
};

struct tunnelCloseBody {
  std::string vm_id;
  std::vector<std::uint16_t> ports;

  static constexpr auto json_fields() {
    return base::Fields{field("id", &tunnelCloseBody::vm_id), field("ports", &tunnelCloseBody::ports)};
  }
};

// The JSON keys start with capitals, unlike those of the reply around them; making them uniform
// would change the wire format.
struct forwardError {
  std::uint16_t remote = 0;
  std::string error;

  static constexpr auto json_fields() {
    return base::Fields{field("Remote", &forwardError::remote), field("Error", &forwardError::error)};
  }
};

// Both lists can be present at once, since one port's failure does not undo another's success.
struct tunnelConnectReply {
  std::string vm_id;
  // Absent (null) while empty.
  std::optional<std::vector<tunnels::ForwardedPort>> ports;
  std::optional<std::vector<forwardError>> forward_errors;

  static constexpr auto json_fields() {
    return base::Fields{field("id", &tunnelConnectReply::vm_id), field("ports", &tunnelConnectReply::ports),
                        field("forwardErrors", &tunnelConnectReply::forward_errors)};
  }
};

// The server's manager, or the 500 reply when it has none.
tunnels::Manager* manager_of(const appServer& s, http::ResponseWriter& w) {
  // A caller that gets null has already had its request answered and just returns. The pointer is
  // not owned: the server must keep its manager while the handler runs.
  if (!s.tun_manager()) send_error_json(w, base::Error("no tunnel manager"), 500);
  return s.tun_manager().get();
}

// Opens (or reuses) the VM's tunnel and forwards each requested port, in order.
void connect_and_forward(const appServer& s, http::ResponseWriter& w, const std::string& vm_id,
                         const std::string& host, const std::string& certificate_pem,
                         const std::vector<std::uint16_t>& ports) {
  tunnels::Manager* manager = manager_of(s, w);
  if (manager == nullptr) return;
  auto forwarder = manager->connect(vm_id, host, certificate_pem);
  if (!forwarder) {
    send_error_json(w, base::Error::wrap(forwarder.error(), "failed to connect to VM"), 500);
    return;
  }
  tunnelConnectReply reply{vm_id, std::nullopt, std::nullopt};
  // A port that fails is recorded and the loop goes on. With ports 22 and 80 where 80 fails,
  // `ports` holds the entry for 22 and `forward_errors` the one for 80, and the reply still goes
  // out as a normal one. With no ports the tunnel is opened all the same and both lists stay
  // absent.
  for (std::uint16_t port : ports) {
    auto local = (*forwarder)->forward(port);
    if (local) {
      if (!reply.ports) reply.ports.emplace();
      // The fields are filled by position: the local port first, then the VM's port.
      reply.ports->push_back(tunnels::ForwardedPort{*local, port});
    } else {
      if (!reply.forward_errors) reply.forward_errors.emplace();
      reply.forward_errors->push_back(forwardError{port, local.error().text()});
    }
  }
  send_json(w, reply);
}

}  // namespace

void handle_get_tunnel_cert(const appServer& s, http::Request&, http::ResponseWriter& w) {
  tunnels::Manager* manager = manager_of(s, w);
  if (manager == nullptr) return;
  std::string pem = manager->certificate_pem();
  w.header().set("Content-Type", "application/x-pem-file");
  w.header().set("Content-Length", std::to_string(pem.size()));
  w.write_header(200);
  // The status and headers were written before the body, so a failure here can no longer become an
  // error reply and is only logged.
  if (auto ok = w.write(pem); !ok) base::log_line("failed to write the tunnel certificate: " + ok.error().text());
}

void handle_get_tunnel_info(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  tunnels::Manager* manager = manager_of(s, w);
  if (manager == nullptr) return;
  // The choice rests on whether the key is there, not on its value, so an unusable id is left to
  // get_info and does not fall back to the full list.
  if (r.has_query("id")) {
    send_json(w, manager->get_info(r.query("id")));
  } else {
    send_json(w, manager->get_all_infos());
  }
}

void handle_tunnel_connect(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  tunnelConnectBody body;
  if (auto ok = read_json(w, r, body); !ok) {
    base::logf("error parsing request body: %s", ok.error().text().c_str());
    return;
  }
  // A missing manager is noticed only in this call, so a body that cannot be read is reported
  // first.
  connect_and_forward(s, w, body.vm_id, body.host, body.certificate_pem, body.ports);
}

void handle_tunnel_direct(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  tunnelDirectBody body;
  if (auto ok = read_json(w, r, body); !ok) {
    // The body holds the session id: the log gets the decoder's message only.
    const base::Error* cause = ok.error().cause();
    base::logf("error parsing request body: %s", (cause != nullptr ? *cause : ok.error()).text().c_str());
    return;
  }
  apiclient::Options options;
  options.base_url = body.url;
  // A platform that takes the connection and never answers would hold the route for ever.
  options.timeout = kProxySetupLimit;
  auto client = apiclient::new_client(options);
  if (!client) {
    send_error_json(w, base::Error::wrap(client.error(), "Could not connect to varnic backend"), 500);
    return;
  }
  // The session id travels in a cookie: never in the clear to another machine.
  auto parts = http::split_url(body.url);
  // Must stay ahead of vm_proxy_setup, the call that is given the session id. An address that
  // cannot be split is refused like one with the wrong scheme; plain http passes for a loopback
  // host alone.
  if (!parts || (parts->scheme != "https" && !http::is_loopback_host(parts->host))) {
    send_error_json(w, base::Error("Could not connect to varnic backend: platform address must use https"), 500);
    return;
  }
  apiclient::RequestOpts opts;
  // The session goes into the options of this one request, not into the client's own.
  opts.session = body.secret;
  auto registration = (*client)->vm_proxy_setup(body.vm_id, opts);
  if (!registration) {
    send_error_json(w, base::Error::wrap(registration.error(), "failed to connect to open proxy connection to backend"),
                    500);
    return;
  }
  // Joined into the same single host text that the forward route receives ready-made: host "relay"
  // and port 4000 become "relay:4000".
  std::string host = registration->address.host + ":" + std::to_string(registration->address.port);
  connect_and_forward(s, w, body.vm_id, host, body.certificate_pem, body.ports);
}

void handle_tunnel_close(const appServer& s, http::Request& r, http::ResponseWriter& w) {
  tunnelCloseBody body;
  if (auto ok = read_json(w, r, body); !ok) {
    base::logf("error parsing request body: %s", ok.error().text().c_str());
    return;
  }
  tunnels::Manager* manager = manager_of(s, w);
  if (manager == nullptr) return;
  // The manager decides what the port list means, an empty one included; its error text is passed
  // on without a prefix.
  auto info = manager->close(body.vm_id, body.ports);
  if (!info) {
    send_error_json(w, info.error(), 500);
    return;
  }
  send_json(w, *info);
}

}  // namespace launcher
