// The platform's error replies. A failed platform request (status outside 200..299) gives an
// ErrorResponse; as a base::Error it is a status error whose HTTP status is the reply's, whose
// code is the body's "error" (or "unknown" when the body is not an error body), whose text is
// the body's "message" (or the raw body) and whose extra value is the error body as JSON.
// The client hands it out wrapped: "Request failed with url: <url> and with status: <n>: <text>".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"

namespace apiclient {

// Neither Host nor BaseURL was given.
inline constexpr std::string_view kErrNoHost = "varnic: no host specified for client";

struct StackTraceElement {
  std::string class_name;
  std::string method;
  std::string file;
  std::int64_t line = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("class", &StackTraceElement::class_name), field("method", &StackTraceElement::method),
                        field("file", &StackTraceElement::file), field("line", &StackTraceElement::line)};
  }
};

struct ErrorBody {
  std::string error_code;
  std::string message;
  std::map<std::string, base::json::Value> details;
  std::shared_ptr<ErrorBody> cause;
  std::vector<StackTraceElement> stack;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("error", &ErrorBody::error_code), field("message", &ErrorBody::message),
                        field("details", &ErrorBody::details, omit_empty), field("cause", &ErrorBody::cause, omit_empty),
                        field("stack", &ErrorBody::stack, omit_empty)};
  }
};

struct ErrorResponse {
  int status = 0;
  // The body's "message", the raw body when it is not an error body, or
  // "Failed to read body of response: <reason>".
  std::string message;
  std::optional<ErrorBody> body;

  // Message.
  const std::string& error() const { return message; }
  int status_code() const { return status; }
  // The body's "error", or "unknown" without a body.
  std::string error_code() const;
  const std::optional<ErrorBody>& info() const { return body; }

  // The status error described in the header comment.
  base::Error to_error() const;
  // Builds the record from a reply's status and body.
  static ErrorResponse from_reply(int status, std::string_view body);
  // The first status error in the chain of `err`, read back as an ErrorResponse.
  static std::optional<ErrorResponse> find(const base::Error& err);
};

}  // namespace apiclient
