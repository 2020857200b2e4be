/*
 * Holds the steps that resource calls have in common: building shared links, escaping parts of an
 * address, adding the fields query, and sending a request and checking its status. Callers build
 * the address first, then pass the request to call().
 */
#include "cloud/box/calls.h"

#include "base/url.h"
#include "net/http/url.h"

namespace box::detail {

SharedLink new_shared_link(const char* access, Time unshared_at, std::optional<bool> can_download) {
  SharedLink l;
  l.access = access;
  // A zero time leaves unshared_at unset instead of sending a date.
  if (!unshared_at.is_zero()) l.unshared_at = unshared_at;
  if (can_download) {
    l.permissions = Permissions{};
    l.permissions->can_download = can_download;
  }
  return l;
}

SharedLink new_open_shared_link(std::string password, bool password_enabled, Time unshared_at,
                                std::optional<bool> can_download) {
  SharedLink l = new_shared_link("open", unshared_at, can_download);
  // Enabled with an empty password sets neither: no password is stored and delete_password is
  // false.
  if (password_enabled && !password.empty()) l.password = std::move(password);
  l.delete_password = !password_enabled;
  return l;
}

std::string segment(std::string_view id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return base::percent_encode_except(id, "");
}

std::string query_value(std::string_view v) { return http::escape_query(v); }

void add_fields(std::string& url, const std::vector<std::string>& fields) {
  std::string q = build_fields_query_params(fields);
  if (q.empty()) return;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += q;
}

base::Result<std::string> call(const std::shared_ptr<Request>& req, std::initializer_list<int> ok, int* status) {
  auto res = send(req);
  if (!res) return std::unexpected(res.error());
  // The body is read before the status is checked, because a refused status builds its error from
  // it.
  auto body = res->read_body();
  if (!body) return std::unexpected(body.error());
  if (status) *status = res->response_code;
  for (int s : ok) {
    if (res->response_code == s) return body;
  }
  return std::unexpected(new_api_status_error(*body));
}

}  // namespace box::detail
