// The Box client's two error kinds and the rule by which its error texts are chained.
//
// Errors travel as base::Error values:
//   code "box-status": the service refused and said why in its error JSON; the text is
//     "HTTP status code: [..], Message: [..], RequestId: [..], ContextInfo: [map[..]]" and the
//     record is reachable with api_status_error();
//   code "box-other": anything else, with a cause (reachable through cause()) and an optional
//     attached text, usually the raw answer body; the record is reachable with api_other_error().
//
// Chain rule: an error that wraps a cause contributes its own part, then ": " and the cause's
// part. A plain ": " wrapper contributes its context; an ApiOtherError contributes its whole
// text (which already holds its cause's text) and still hands on its cause, so that cause's
// part appears twice; an ApiStatusError and errors from outside the client end the chain with
// their whole text.
#pragma once

#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace box {

struct ApiStatusError {
  std::string type;
  std::int64_t status = 0;
  std::string code;
  std::map<std::string, base::json::Value> context_info;
  std::string help_url;
  std::string message;
  std::string request_id;
  std::string place;  // "function file:line" of the code that made the error

  std::string error_text() const;
};

struct ApiOtherError {
  std::string msg;    // the attached text; may be empty
  std::string place;  // "function file:line"
};

// The message of the chain that starts at `err`; also what a formatted text prints for it.
std::string chain_text(const base::Error& err);

// A ": %w" wrapper: "context: <chain text of cause>", with the cause kept.
base::Error wrap(const base::Error& cause, std::string_view context);
// A wrapper with %w inside its text ("failed to parse response. error = %w"): the cause's own
// text takes the place of %w, then ": " and the cause's chain text follow.
base::Error wrap_inside(const base::Error& cause, std::string_view before);

// An ApiOtherError over `cause` with the attached text `msg`.
base::Error new_api_other_error(const base::Error& cause, std::string msg,
                                std::source_location where = std::source_location::current());
// Decodes Box's error JSON into an ApiStatusError; a body that does not decode gives an
// ApiOtherError whose cause is "response json marshaling error: <decoder error>" and whose
// attached text is the body.
base::Error new_api_status_error(std::string_view body, std::source_location where = std::source_location::current());

// The first record of that kind along the cause chain of `err`. A download's "file-not-ready"
// error carries the same record as an ApiOtherError.
std::optional<ApiStatusError> api_status_error(const base::Error& err);
std::optional<ApiOtherError> api_other_error(const base::Error& err);

}  // namespace box
