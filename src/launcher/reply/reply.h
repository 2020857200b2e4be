// Every way the launcher and its application servers answer a request with a status, a text
// or JSON, in one place, so that each reply shape is written once and errors are told apart
// by their codes (base::has_code), never by their texts.
//
// Each function writes the whole reply; the caller writes nothing more afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace launcher {

// --- Plain replies.

// `status` and `text` as the body, with no content type of its own.
void write_text(http::ResponseWriter& w, int status, std::string_view text);

// Logs "<status> - <quoted message>" and answers the plain-text error: the status,
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the message and a line feed.
void http_err(http::ResponseWriter& w, std::string_view message, int status);

// 501 "not implemented": the answer of a route whose handler this program does not have.
void not_implemented(http::Request& r, http::ResponseWriter& w);

// The status a route answers for a failed cache call: 503 once the cache is closed, 507 when
// the disk is full, `otherwise` for every other failure.
int cache_failure_status(const base::Error& err, int otherwise);

// --- JSON replies of the application server's routes.

// Answers {"code":"","error":<the error's text>} with the status, "application/json;
// charset=utf-8" and the body's length.
void send_error_json(http::ResponseWriter& w, const base::Error& err, int status);

// Answers already encoded JSON (or the encoder's failure) with status 200, "application/json;
// charset=utf-8" and the body's length.
void send_json_text(http::ResponseWriter& w, const base::Result<std::string>& encoded);

// Answers `value` as compact JSON with status 200; an encoding failure is answered 500 through
// send_error_json.
template <typename T>
void send_json(http::ResponseWriter& w, const T& value) {
  send_json_text(w, base::json::encode(value));
}

// The error of a request body that is not JSON of the expected shape, as read_json answers it:
// "bad request body: <body>: <decoder's message>".
base::Error bad_request_body(std::string_view body, const base::Error& decode_error);

// Fills `dest` from the request body. A body that does not decode is answered 400 through
// send_error_json and returned as the error; the reply is then complete.
template <typename T>
base::Result<void> read_json(http::ResponseWriter& w, const http::Request& r, T& dest) {
  if (auto ok = base::json::decode(r.body, dest); !ok) {
    base::Error err = bad_request_body(r.body, ok.error());
    send_error_json(w, err, 400);
    return base::fail(err);
  }
  return {};
}

// --- Status errors: a base::Error made with an HTTP status, an error code and optionally an
// extra JSON value.

// An error that knows its HTTP status, code and extra value (JSON text, or none).
base::Error make_status_error(int status, std::string code, std::string text,
                              std::optional<std::string> extra_json = std::nullopt);

// Writes `err` as the reply: Content-Type "application/json; charset=utf8", then the status,
// then {"errorCode","message","_"} and a line feed, with "<", ">" and "&" escaped. Only `err`
// itself is asked for a status, code and extra value, not the errors it wraps; otherwise the
// reply is 500 with the code "unknown". An extra value that is not valid JSON leaves the body
// empty and is returned as the error, as is a failed write; the status is always sent.
base::Result<void> error_http_json(http::ResponseWriter& w, const base::Error& err);

}  // namespace launcher
