// Handlers and middleware. A handler serves one request into one writer, on the caller's
// thread; every door calls handlers from many threads at once.
#pragma once

#include <functional>

#include "net/http/request.h"
#include "net/http/response_writer.h"

namespace http {

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Writes `status` with a plain-text body (Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff") followed by a line feed, as a plain error reply.
void write_error(ResponseWriter& w, std::string_view text, int status);

// The text of a status code ("Not Found"), or "" for an unknown code.
std::string_view status_text(int status);

}  // namespace http
