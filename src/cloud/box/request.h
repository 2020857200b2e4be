// One call to the Box API (or its token endpoint): built by new_request, sent once by send().
//
// send() authenticates the call with the connection's bearer token, sets the user agent and
// the JSON content type where needed, and retries 429 and 5xx answers up to five attempts in
// all: a 429 waits its Retry-After seconds (at most 60), a 5xx waits 2^k * f seconds (f drawn
// from [0.5, 1.5)). The fifth 429 or 5xx is handed back as an answer, not an error. A
// transport failure (no answer, or no answer head within the client's limit) is not retried.
// Bodies are held in memory so that every attempt sends them whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http/header.h"
#include "net/http/streamed_response.h"

namespace box {

class APIConn;

enum class Method : int { GET = 1, POST = 2, PUT = 3, DELETE = 4, OPTIONS = 5 };

// "GET", "POST", "PUT", "DELETE", "OPTIONS". Any other code is a programming error and ends
// the process with "undefined method: [N]".
std::string convert_method_str(Method m);

// Header name -> values, names kept exactly as the caller wrote them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The optional request log. The program sets none.
class Logger {
 public:
  virtual ~Logger() = default;
  // The request dump.
  virtual void debug(std::string_view text) = 0;
  // The retry notice.
  virtual void info(std::string_view text) = 0;
  // The give-up notice and transport errors.
  virtual void warn(std::string_view text) = 0;
};
// Process-wide; safe to set and use from any thread. Null: nothing is logged.
void set_log(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> log();

class Request {
 public:
  std::shared_ptr<APIConn> api_conn;
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;
  Method method = Method::GET;
  bool should_authenticate = true;

  // Sets "As-User", replacing any earlier value.
  Request& as_user(const std::string& user_id);
};

struct Response {
  std::shared_ptr<Request> request;
  std::string content_type;
  http::Header headers;
  // The unread body; whoever holds the response reads it and lets it go.
  std::unique_ptr<http::BodyStream> body;
  int response_code = 0;
  std::int64_t rtt_in_millis = 0;

  // The whole body, once.
  base::Result<std::string> read_body();
};

std::shared_ptr<Request> new_request(std::shared_ptr<APIConn> conn, std::string url, Method method,
                                     const HeaderMap* headers = nullptr, std::optional<std::string> body = std::nullopt);

// Sends the request, with retries. Errors (code "box-other"):
//   "failed to create request: ..."            the address is unusable
//   "failed to lock or refresh accessToken: ..." the token could not be had
//   "failed to send request: ..."              no answer
base::Result<Response> send(const std::shared_ptr<Request>& request);

// The batch form: {"method":..,"relative_url":..,"body":..,"headers":{..}} without blanks,
// "body" and "headers" only when there are any.
base::Result<std::string> marshal_json(const Request& request);

bool is_response_retryable(int status);

}  // namespace box
