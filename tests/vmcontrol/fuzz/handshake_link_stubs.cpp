// The fuzz target reads handshake records and opens frames; it never runs a handshake. What
// the handshake itself would go on to use is left out of the fuzz build, and these stand in
// for it at link time only.
#include <cstdlib>

#include "vmcontrol/requests/platform_client.h"
#include "vmcontrol/secure/secure_conn.h"
#include "vmcontrol/secure/websocket_conn.h"

namespace vmcontrol {

base::Result<std::shared_ptr<PlatformClient>> new_platform_client(const std::string&) { std::abort(); }

std::shared_ptr<SecureConn> SecureConn::create(Handover) { std::abort(); }

std::optional<int> close_error_code(const base::Error&) { std::abort(); }

}  // namespace vmcontrol
