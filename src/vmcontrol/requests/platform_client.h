// The platform clients the program makes (conn/platform_client.h has the interface): one for a
// platform host, and the adapter over an apiclient::Client made elsewhere.
#pragma once

#include <memory>
#include <string>

#include "apiclient/options.h"
#include "base/error.h"
#include "vmcontrol/conn/platform_client.h"

namespace apiclient {
class Client;
}

namespace vmcontrol {

// The options of a platform client made from a bare host (optionally with ":port"): https and
// wss with the system's trusted roots, this machine's addresses included. Nothing else is set.
apiclient::Options platform_client_options(const std::string& host);

// A platform client for `host` under the rule above. Sends nothing. A host holding "/" fails
// with "Invalid BaseURL"; an empty one with "varnic: no host specified for client".
base::Result<std::shared_ptr<PlatformClient>> new_platform_client(const std::string& host);

// The adapter over a client made elsewhere.
std::shared_ptr<PlatformClient> platform_client_over(std::shared_ptr<apiclient::Client> client);

}  // namespace vmcontrol
