// Internal to the client: the HTTP transport made at construction.
#pragma once

#include <memory>

#include "apiclient/options.h"
#include "base/error.h"
#include "net/http/client.h"

namespace apiclient {

// The HTTP client for `options`: trusted roots, overall time limit and the cookie jar.
base::Result<std::unique_ptr<http::Client>> get_round_tripper(const Options& options,
                                                              std::shared_ptr<http::CookieJar> jar);

}  // namespace apiclient
