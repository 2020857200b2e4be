// JSON error replies. A status error is a base::Error made with an HTTP status, an error code
// and optionally an extra JSON value; error_http_json() answers any error with it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "net/http/response_writer.h"

namespace launcher {

// An error that knows its HTTP status, code and extra value (JSON text, or none).
base::Error make_status_error(int status, std::string code, std::string text,
                              std::optional<std::string> extra_json = std::nullopt);

// Writes `err` as the reply: Content-Type "application/json; charset=utf8", then the status,
// then {"errorCode","message","_"} and a line feed, with "<", ">" and "&" escaped. Only `err`
// itself is asked for a status, code and extra value, not the errors it wraps; otherwise the
// reply is 500 with the code "unknown". An extra value that is not valid JSON leaves the body
// empty and is returned as the error, as is a failed write; the status is always sent. The
// caller writes nothing more afterwards.
base::Result<void> error_http_json(http::ResponseWriter& w, const base::Error& err);

}  // namespace launcher
