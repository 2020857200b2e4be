/*
 * Turns an error into an HTTP reply with a JSON body. error_http_json() fills an ErrorResponse
 * from the error, sends the header and status, and only then encodes the body, so an encoding
 * failure reaches the caller but can no longer change the status.
 */
#include "launcher/error_http.h"

#include "base/json/json.h"

namespace launcher {
namespace {

struct ErrorResponse {
  std::string ErrorCode = "unknown";
  std::string Message;
  // Already JSON text, so it is placed in the body as it is; omit_empty drops the "_" key when
  // there is none.
  std::optional<base::json::Raw> Extra;

  static constexpr auto json_fields() {
    return std::tuple{base::json::field("errorCode", &ErrorResponse::ErrorCode),
                      base::json::field("message", &ErrorResponse::Message),
                      base::json::field("_", &ErrorResponse::Extra, base::json::omit_empty)};
  }
};

}  // namespace

base::Error make_status_error(int status, std::string code, std::string text,
                              std::optional<std::string> extra_json) {
  return base::Error::status(status, std::move(code), std::move(text), std::move(extra_json));
}

base::Result<void> error_http_json(http::ResponseWriter& w, const base::Error& err) {
  ErrorResponse resp;
  resp.Message = err.text();
  int status = 500;
  if (err.is_status_error()) {
    status = err.http_status();
    resp.ErrorCode = err.code();
    // An empty text stands for no extra value, like an absent one.
    if (err.extra_json() && !err.extra_json()->empty()) resp.Extra = base::json::Raw{*err.extra_json()};
  }
  // Headers go before write_header(), since HTTP sends them ahead of the body.
  w.header().add("Content-Type", "application/json; charset=utf8");
  w.write_header(status);
  base::json::EncodeOptions options;
  options.escape_html = true;
  options.trailing_newline = true;
  auto body = base::json::encode(resp, options);
  if (!body) return base::fail(body.error());
  return w.write(*body);
}

}  // namespace launcher
