/*
 * Builds Error values and walks their cause chains. A cause is stored as a shared const object, so
 * copies of an error share one chain that stays unchanged, and both walkers follow cause() until
 * it is null.
 */
#include "base/error.h"

namespace base {

Error Error::coded(std::string code, std::string text) {
  Error e(std::move(text));
  e.code_ = std::move(code);
  return e;
}

Error Error::status(int http_status, std::string code, std::string text,
                    std::optional<std::string> extra_json) {
  Error e(std::move(text));
  e.status_ = http_status;
  e.code_ = std::move(code);
  e.extra_json_ = std::move(extra_json);
  return e;
}

Error Error::wrap(const Error& cause, std::string_view context) {
  Error e(std::string(context) + ": " + cause.text());
  // The wrapper's own code stays empty and its status 0; has_code still finds the cause's code
  // through this link.
  e.cause_ = std::make_shared<const Error>(cause);
  e.context_wrap_ = true;
  return e;
}

Error& Error::with_cause(Error cause) & {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}

Error&& Error::with_cause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

bool has_code(const Error& err, std::string_view code) {
  // Begins with err itself, so its own code counts too.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == code) return true;
  }
  return false;
}

const Error& root_cause(const Error& err) {
  const Error* e = &err;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

Error closed_error() { return Error::coded(std::string(kErrClosed), kClosedConnectionText); }

}  // namespace base
