/*
 * Converts a failed reply into an ErrorResponse, that into a status error, and a chain of wrapped
 * errors back into an ErrorResponse. The parsed body makes the round trip as JSON in the error's
 * extra value: to_error() encodes it and find() decodes it.
 */
#include "apiclient/errors.h"

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace apiclient {

std::string ErrorResponse::error_code() const { return body ? body->error_code : "unknown"; }

// A body that cannot be encoded is left out; status, code and message still go through.
base::Error ErrorResponse::to_error() const {
  std::optional<std::string> extra;
  if (body) {
    if (auto text = base::json::encode(*body)) extra = std::move(*text);
  }
  return base::Error::status(status, error_code(), message, std::move(extra));
}

ErrorResponse ErrorResponse::from_reply(int status, std::string_view body) {
  ErrorResponse r;
  r.status = status;
  ErrorBody parsed;
  if (base::json::decode(body, parsed)) {
    r.message = parsed.message;
    r.body = std::move(parsed);
  } else {
    r.message = std::string(body);
  }
  return r;
}

// Searches from the outermost error inwards, so wrapping added on top does not hide the reply. An
// extra value that does not decode leaves the body unset, and error_code() then says "unknown".
std::optional<ErrorResponse> ErrorResponse::find(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->is_status_error()) continue;
    ErrorResponse r;
    r.status = e->http_status();
    r.message = e->text();
    if (e->extra_json()) {
      ErrorBody parsed;
      if (base::json::decode(*e->extra_json(), parsed)) r.body = std::move(parsed);
    }
    return r;
  }
  return std::nullopt;
}

}  // namespace apiclient
