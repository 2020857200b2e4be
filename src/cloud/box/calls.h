// What every resource call shares: addresses with escaped ids and query values, the "fields"
// query, JSON bodies, and the send-read-check step.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "cloud/box/request.h"
#include "cloud/box/resource.h"

namespace box::detail {

// One path segment: unreserved bytes stay (so numeric ids go out unchanged), every other byte
// becomes %XX, and "." and ".." become "%2E" and "%2E%2E" so they cannot climb the path.
std::string segment(std::string_view id);
// One query value: blanks become '+', everything but unreserved bytes %XX.
std::string query_value(std::string_view v);
// Appends "?" (or "&" when the address has a query) and the fields query, when there are fields.
void add_fields(std::string& url, const std::vector<std::string>& fields);

template <typename T>
std::string json_body(const T& v) {
  auto text = base::json::encode(v);
  return text ? *text : "{}";
}

// The shared link that a file's or a folder's update sets: `access` with its end (none when
// `unshared_at` is zero) and, when `can_download` is given, that download permission.
SharedLink new_shared_link(const char* access, Time unshared_at, std::optional<bool> can_download = std::nullopt);
// The "open" link: its password when one is enabled and given, or the removal of the password.
SharedLink new_open_shared_link(std::string password, bool password_enabled, Time unshared_at,
                                std::optional<bool> can_download);

// Sends `req`, reads the whole answer and accepts only the statuses in `ok`; any other status
// gives the status error made from the body. The status found goes to `status` when given.
base::Result<std::string> call(const std::shared_ptr<Request>& req, std::initializer_list<int> ok,
                               int* status = nullptr);

// A new record of kind T decoded from `body`, bound to `info`.
template <typename T>
base::Result<std::shared_ptr<T>> decode_bound(std::string_view body, const std::shared_ptr<apiInfo>& info) {
  auto out = std::make_shared<T>();
  if (auto ok = unmarshal_json_wrapper(body, *out); !ok) return std::unexpected(ok.error());
  out->api_info = info;
  return out;
}

// A list answer: "total_count", "entries", "offset", "limit".
template <typename T>
struct ListAnswer {
  std::int64_t total_count = 0;
  std::vector<T> entries;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("total_count", &ListAnswer::total_count), field("entries", &ListAnswer::entries),
                        field("offset", &ListAnswer::offset), field("limit", &ListAnswer::limit)};
  }
};

// Decodes a list answer and binds every entry to `info`.
template <typename T>
base::Result<Page<T>> decode_page(std::string_view body, const std::shared_ptr<apiInfo>& info) {
  ListAnswer<T> answer;
  if (auto ok = unmarshal_json_wrapper(body, answer); !ok) return std::unexpected(ok.error());
  Page<T> page;
  for (T& e : answer.entries) {
    auto p = std::make_shared<T>(std::move(e));
    p->api_info = info;
    page.entries.push_back(std::move(p));
  }
  page.offset = answer.offset;
  page.limit = answer.limit;
  page.total_count = answer.total_count;
  return page;
}

inline std::int64_t lowered_limit(std::int64_t limit) { return limit > 1000 ? 1000 : limit; }

}  // namespace box::detail
