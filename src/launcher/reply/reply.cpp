/*
 * Turns texts, encoded JSON and errors into complete HTTP replies. The JSON functions set headers
 * first, then the status, then the body. An encoding failure passed to send_json_text becomes an
 * error object through send_error_json, which itself falls back to plain text. Those two only log
 * a failed body write, whereas error_http_json returns it to the caller.
 */
#include "launcher/reply/reply.h"

#include "base/fs.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/log.h"
#include "launcher/cache/meta_cache.h"
#include "net/http/handler.h"

namespace launcher {
namespace {

// The body error_http_json sends. "unknown" stays in place for errors that are not status errors,
// and Extra holds text that is already JSON.
struct ErrorResponse {
  std::string ErrorCode = "unknown";
  std::string Message;
  std::optional<base::json::Raw> Extra;

  static constexpr auto json_fields() {
    return base::Fields{base::json::field("errorCode", &ErrorResponse::ErrorCode),
                        base::json::field("message", &ErrorResponse::Message),
                        base::json::field("_", &ErrorResponse::Extra, base::json::omit_empty)};
  }
};

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

void write_text(http::ResponseWriter& w, int status, std::string_view text) {
  w.write_header(status);
  (void)w.write(text);
}

void not_implemented(http::Request&, http::ResponseWriter& w) { write_text(w, 501, "not implemented"); }

int cache_failure_status(const base::Error& err, int otherwise) {
  // Matched by code, so rewording an error's text does not change the status.
  if (base::has_code(err, kDbUnavailable)) return 503;
  if (base::has_code(err, base::kDiskFull)) return 507;
  return otherwise;
}

void http_err(http::ResponseWriter& w, std::string_view message, int status) {
  base::log_line(std::to_string(status) + " - " + base::quote(message) + "\n");
  http::write_error(w, message, status);
}

void send_error_json(http::ResponseWriter& w, const base::Error& err, int status) {
  base::json::Writer out;
  out.begin_object();
  out.key("code");
  // Sent empty even when `err` has a code of its own; only its text reaches the client.
  out.string("");
  out.key("error");
  out.string(err.text());
  out.end_object();
  auto body = std::move(out).finish();
  // Nothing has gone to `w` yet, so the reply can still change to plain text, with 500 in place of
  // `status`.
  if (!body) {
    base::log_line("failed to encode JSON error response: " + body.error().text());
    base::log_line("original error: " + err.text());
    // Carries both texts, so the original error is not lost behind the encoding failure.
    std::string text = "Failed to encode response:\n" + err.text() + "\nAlso failed to encode JSON error response:\n" +
                       body.error().text();
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("Content-Length", std::to_string(text.size()));
    w.write_header(500);
    if (auto ok = w.write(text); !ok) {
      base::log_line("failed to write plain-text error to response: " + ok.error().text());
    }
    return;
  }
  w.header().set("Content-Type", std::string(kJSONType));
  w.header().set("Content-Length", std::to_string(body->size()));
  w.write_header(status);
  // The status is already written, so a failure at this point can only be logged.
  if (auto ok = w.write(*body); !ok) base::log_line("failed to write error JSON to response: " + ok.error().text());
}

void send_json_text(http::ResponseWriter& w, const base::Result<std::string>& encoded) {
  // Checked before any header is set, leaving send_error_json to write the whole reply.
  if (!encoded) {
    send_error_json(w, encoded.error(), 500);
    return;
  }
  w.header().set("Content-Type", std::string(kJSONType));
  w.header().set("Content-Length", std::to_string(encoded->size()));
  w.write_header(200);
  if (auto ok = w.write(*encoded); !ok) base::log_line("failed to write JSON response: " + ok.error().text());
}

base::Error bad_request_body(std::string_view body, const base::Error& decode_error) {
  // The body is quoted in full: "{" gives "bad request body: {: " followed by the decoder's text.
  // The decoder's error is also kept as the cause.
  return base::Error("bad request body: " + std::string(body) + ": " + decode_error.text()).with_cause(decode_error);
}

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
  // Spells the charset "utf8" where kJSONType has "utf-8", so swapping in the constant would
  // change the reply.
  w.header().add("Content-Type", "application/json; charset=utf8");
  // Written before the body is encoded, so an encoding failure below cannot alter the status and
  // the caller must not start a second reply.
  w.write_header(status);
  base::json::EncodeOptions options;
  options.escape_html = true;
  options.trailing_newline = true;
  auto body = base::json::encode(resp, options);
  if (!body) return base::fail(body.error());
  return w.write(*body);
}

}  // namespace launcher
