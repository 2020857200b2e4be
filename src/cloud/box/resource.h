// Telling a resource's kind from its JSON, binding decoded records to a connection, decoding
// answers with one uniform error, and the "fields" query.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "cloud/box/errors.h"
#include "cloud/box/resources.h"

namespace box {

// The record of the kind that the entity's "type" names (the first string after a "type"
// string within its first 512 bytes, before any object or array closes), decoded from the
// whole entity. A member of the wrong JSON type leaves the record partly filled, without an
// error. Not JSON: the parser's error. No kind, or a kind outside the table: "failed to parse
// box resource " (with its trailing blank).
base::Result<std::shared_ptr<BoxResource>> parse_resource(std::string_view entity);

// The kind name the scan finds, or "" when it finds none.
base::Result<std::string> resource_kind_name(std::string_view entity);

bool is_resource_kind(std::string_view kind);
// An entry of a listing whose "type" is a text outside the resource table (a web link, say):
// listings skip these instead of failing.
bool is_foreign_entry(const base::json::Value& entry);

// Binds `resource` to the connection of `info`; any other kind is left untouched.
void set_api_info(BoxResource& resource, const std::shared_ptr<apiInfo>& info);

// Decodes an answer; on failure an ApiOtherError over "failed to unmarshal response: <error>"
// with the whole answer attached.
template <typename T>
base::Result<void> unmarshal_json_wrapper(std::string_view body, T& target) {
  auto ok = base::json::decode(body, target);
  if (!ok) return std::unexpected(new_api_other_error(wrap(ok.error(), "failed to unmarshal response"), std::string(body)));
  return {};
}
base::Result<void> unmarshal_json_box_resource_wrapper(std::string_view body, BoxResource& target);

// "fields=a,b,c", or "" for an empty list. Names go in as they are.
std::string build_fields_query_params(const std::vector<std::string>& fields);

}  // namespace box
