// The frame every request service follows. A service is a table of methods; each request is
// matched to a method by its exact name and then goes through, in this order:
//   - the service's pre-check, when it has one (a path policy, say);
//   - the permission step: the session's user must hold every bit of the method's mask (a
//     mask of 0 lets everyone through; a method "without checks" skips the step and answers
//     at once);
//   - the payload, decoded into a fresh record of the method's kind;
//   - the role check, for methods that need the manager role;
//   - one Info line with the session user's id, for methods that change something;
//   - the action, whose error is the error reply and whose value is the reply.
// The hidden method "documentation" answers an example of every method; it is never listed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "vmcontrol/permissions/permissions.h"
#include "vmcontrol/requests/handler.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/records.h"

namespace vmserver::services {

// The example of one method: its parameter record and its reply, already encoded; none (nil)
// where the method takes or answers nothing.
struct Documentation {
  std::optional<vmcontrol::Encoded> request;
  std::optional<vmcontrol::Encoded> response;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("request", &Documentation::request), field("response", &Documentation::response)};
  }
};
using DocumentationMap = std::map<std::string, Documentation, std::less<>>;

// `value` encoded with the connections' codec, for a Documentation.
template <typename T>
std::optional<vmcontrol::Encoded> example(const T& value = T{}) {
  auto bytes = vmcontrol::msgpack_handle().encode(value);
  if (!bytes) return std::nullopt;
  return vmcontrol::Encoded{std::move(*bytes)};
}

enum class RoleNeeded { none, manager };

struct Method {
  std::string name;
  std::function<void(const vmcontrol::Request&)> serve;
  Documentation doc;
  bool documented = true;
};

namespace detail {

// The role check and the action line; an error when the role is lacking.
base::Result<void> check_role_and_log(const vmcontrol::Request& req, RoleNeeded role, const std::string& log_text);

template <typename Log, typename... Args>
std::string log_text_of(const Log& log, const Args&... args) {
  if constexpr (std::is_invocable_v<const Log&, const Args&...>) return log(args...);
  else return std::string(log);
}

}  // namespace detail

// A method with a parameter record P. `action(req, params)` returns base::Result<T>; `log` is
// a text or a callable of the parameters giving it ("" for no line).
template <typename P, typename Log, typename Action>
Method with_params(std::string name, vmcontrol::Permission mask, RoleNeeded role, Log log, Action action,
                   std::optional<vmcontrol::Encoded> response = std::nullopt) {
  auto serve = [mask, role, log = std::move(log), action = std::move(action)](const vmcontrol::Request& req) {
    P params{};
    vmcontrol::request::extract_and_proceed(req, params, mask, [&]() -> decltype(action(req, params)) {
      if (auto ok = detail::check_role_and_log(req, role, detail::log_text_of(log, params)); !ok) {
        return base::fail(ok.error());
      }
      return action(req, params);
    });
  };
  return Method{std::move(name), std::move(serve), Documentation{example(P{}), std::move(response)}};
}

// A method without parameters; any payload is not read. `action(req)` returns base::Result<T>.
template <typename Log, typename Action>
Method without_params(std::string name, vmcontrol::Permission mask, RoleNeeded role, Log log, Action action,
                      std::optional<vmcontrol::Encoded> response = std::nullopt) {
  auto serve = [mask, role, log = std::move(log), action = std::move(action)](const vmcontrol::Request& req) {
    vmcontrol::request::check_perms_and_proceed(req, mask, [&]() -> decltype(action(req)) {
      if (auto ok = detail::check_role_and_log(req, role, detail::log_text_of(log)); !ok) return base::fail(ok.error());
      return action(req);
    });
  };
  return Method{std::move(name), std::move(serve), Documentation{std::nullopt, std::move(response)}};
}

// A method answered at once, without the permission step: `value(req)` gives the reply.
template <typename Value>
Method without_checks(std::string name, Value value, std::optional<vmcontrol::Encoded> response = std::nullopt) {
  auto serve = [value = std::move(value)](const vmcontrol::Request& req) { vmcontrol::request::reply(req, value(req)); };
  return Method{std::move(name), std::move(serve), Documentation{std::nullopt, std::move(response)}};
}

// A request service over a method table. Entered from many threads at once; holds nothing
// between requests.
class Service : public vmcontrol::Handler {
 public:
  // Runs before anything else; false when it has answered the request itself.
  using PreCheck = std::function<bool(const vmcontrol::Request&)>;

  Service(std::vector<Method> methods, PreCheck pre_check = {});

  void handle(const vmcontrol::Request& req) override;
  // The method names in table order.
  std::vector<std::string> methods() const override;
  DocumentationMap documentation() const;

 private:
  const std::vector<Method> methods_;
  const PreCheck pre_check_;
};

}  // namespace vmserver::services
