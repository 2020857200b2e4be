// The routes through which a launched application sets up its local VM server, hands it a
// WebSocket and rebuilds its drive list. The server is made by the first successful set-up and
// kept for the application's life; every set-up records its user, and the first of them, whose
// set-up made the server, stays the VM's owner.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json/field.h"
#include "launcher/appserver/application_server.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "vmcontrol/wire/user_records.h"

namespace launcher {


struct setupBody {
  std::string user_id;
  base::Bytes public_key_der;
  std::string varnic_host;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("userID", &setupBody::user_id), field("publicKeyDER", &setupBody::public_key_der),
                        field("varnicHost", &setupBody::varnic_host)};
  }
};

struct setupReply {
  base::Bytes public_key_der;
  static constexpr auto json_fields() { return base::Fields{base::json::field("publicKeyDER", &setupReply::public_key_der)}; }
};

// POST "/proxy/vm/setup".
void handle_vm_setup(appServer& server, http::Request& r, http::ResponseWriter& w);
// GET or CONNECT "/proxy/vm/ws": a WebSocket upgrade served by the local VM server until it ends.
void handle_vm_websocket(appServer& server, http::Request& r, http::ResponseWriter& w);
// POST "/proxy/vm/refresh": 204 once "My Computer" is the only drive again.
void handle_vm_refresh(appServer& server, http::Request& r, http::ResponseWriter& w);

// Makes the local VM server of `server` over fresh in-memory databases named by the server's id,
// into `local`: the server's local VM fields, which the caller holds through with_local_vm.
base::Result<void> create_local_vm(const appServer& server, appServer::LocalVM& local, const std::string& host,
                                   const vmcontrol::UserInfo& owner);

}  // namespace launcher
