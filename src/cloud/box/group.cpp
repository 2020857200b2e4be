/*
 * Builds and sends the HTTP requests that read and change groups, their memberships and their
 * collaborations at the Box service. Operations come in pairs: a method ending in _req only builds
 * the Request, and its partner passes that to call with the one status it accepts, then decodes
 * the body or hands the error back as std::unexpected. For create and update, the setters fill the
 * record first and the JSON body is made from it. Ids in the URLs come from the arguments, not
 * from the record itself. The requests go through the connection in api_info, which must be set
 * before a _req method runs.
 */
#include "cloud/box/api_conn.h"
#include "cloud/box/calls.h"
#include "cloud/box/resources.h"

namespace box {

using detail::add_fields;
using detail::call;
using detail::decode_bound;
using detail::json_body;
using detail::segment;

namespace {

// Bits of Group::change_flag, one for each field that has a setter. Each is a separate power of
// two, so a set of changes is their OR: name 0x1 and description 0x8 together give 0x9. A new
// settable field needs an unused bit, a setter and a line in body_of.
enum : std::uint64_t {
  kName = 0x1, kProvenance = 0x2, kExternalSync = 0x4, kDescription = 0x8, kInvitability = 0x10,
  kMemberViewability = 0x20,
};

// Copies just the fields whose bit is set into a fresh Group, so the others stay at their
// defaults. A field assigned directly, without its bit being set, does not reach the request. With
// change_flag 0x9 only name and description are copied. The flags are read here but not cleared,
// so a second create or update from the same record sends the same fields again.
Group body_of(const Group& g) {
  Group b;
  if (g.change_flag & kName) b.name = g.name;
  if (g.change_flag & kProvenance) b.provenance = g.provenance;
  if (g.change_flag & kExternalSync) b.external_sync_identifier = g.external_sync_identifier;
  if (g.change_flag & kDescription) b.description = g.description;
  if (g.change_flag & kInvitability) b.invitability_level = g.invitability_level;
  if (g.change_flag & kMemberViewability) b.member_viewability_level = g.member_viewability_level;
  return b;
}

// Names a user or a group by id alone. The field is not marked omit_empty, unlike those of
// MembershipBody, so the "id" key is not dropped when the id is absent.
struct IdOnly {
  std::optional<std::string> id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("id", &IdOnly::id)}; }
};

// Serves both creating and updating a membership. A member left at std::nullopt is omitted from
// the JSON, which is how an update leaves out user and group: it simply does not assign them.
struct MembershipBody {
  std::optional<IdOnly> user;
  std::optional<IdOnly> group;
  std::optional<MembershipRole> role;
  std::optional<ConfigurablePermissions> configurable_permissions;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("user", &MembershipBody::user, omit_empty),
                        field("group", &MembershipBody::group, omit_empty),
                        field("role", &MembershipBody::role, omit_empty),
                        field("configurable_permissions", &MembershipBody::configurable_permissions, omit_empty)};
  }
};

// Starts the query string, so base must not contain a '?' yet, and later parameters must be joined
// with '&'. For a base ending in "groups" and offset 100 the result ends in
// "groups?offset=100&limit=" followed by whatever lowered_limit returns for limit.
std::string paged(const std::string& base, std::int32_t offset, std::int32_t limit) {
  return base + "?offset=" + std::to_string(offset) + "&limit=" + std::to_string(detail::lowered_limit(limit));
}

// Group and Membership both offer this listing and both build it here, so a change to the URL
// reaches the two classes together. The id passes through segment because it becomes one part of
// the path.
std::shared_ptr<Request> memberships_of_group_req(const std::shared_ptr<apiInfo>& info, const std::string& group_id,
                                                  std::int32_t offset, std::int32_t limit) {
  return new_request(info->api, paged(info->api->base_url + "groups/" + segment(group_id) + "/memberships", offset, limit),
                     Method::GET);
}

std::shared_ptr<Request> collaborations_of_group_req(const std::shared_ptr<apiInfo>& info, const std::string& group_id,
                                                     std::int32_t offset, std::int32_t limit) {
  return new_request(info->api,
                     paged(info->api->base_url + "groups/" + segment(group_id) + "/collaborations", offset, limit),
                     Method::GET);
}

// T appears only in the return type, so the caller has to name it, as in
// list_call<Membership>(req, info). The result is the single page that was asked for; reading on
// means another call with a larger offset.
template <typename T>
base::Result<Page<T>> list_call(const std::shared_ptr<Request>& req, const std::shared_ptr<apiInfo>& info) {
  auto body = call(req, {200});
  // This must come before *body is used, because dereferencing an expected that holds an error is
  // undefined behaviour.
  if (!body) return std::unexpected(body.error());
  return detail::decode_page<T>(*body, info);
}

}  // namespace

// conn must not be null: the request builders read base_url through it without a check. The
// connection itself is shared, while each new group gets its own apiInfo around it.
std::shared_ptr<Group> new_group(std::shared_ptr<APIConn> conn) {
  auto g = std::make_shared<Group>();
  g->api_info = std::make_shared<apiInfo>(apiInfo{std::move(conn)});
  return g;
}

// The same rule for conn applies as in new_group, since the membership requests read base_url
// through it too.
std::shared_ptr<Membership> new_membership(std::shared_ptr<APIConn> conn) {
  auto m = std::make_shared<Membership>();
  m->api_info = std::make_shared<apiInfo>(apiInfo{std::move(conn)});
  return m;
}

// Generates a setter that stores the value and marks the field for sending. The bit is set
// whatever the value is, so setting an empty text or the value already held still puts the field
// in the next body. Returning *this allows chaining: set_name followed by set_invitability_level
// adds 0x1 | 0x10 = 0x11 to change_flag.
#define BOX_GROUP_SETTER(method, type, member, bit) \
  Group& Group::method(type v) {                    \
    member = std::move(v);                          \
    change_flag |= bit;                             \
    return *this;                                   \
  }
BOX_GROUP_SETTER(set_name, std::string, name, kName)
BOX_GROUP_SETTER(set_provenance, std::string, provenance, kProvenance)
BOX_GROUP_SETTER(set_external_sync_identifier, std::string, external_sync_identifier, kExternalSync)
BOX_GROUP_SETTER(set_description, std::string, description, kDescription)
BOX_GROUP_SETTER(set_invitability_level, InvitabilityLevel, invitability_level, kInvitability)
BOX_GROUP_SETTER(set_member_viewability_level, MemberViewabilityLevel, member_viewability_level, kMemberViewability)
#undef BOX_GROUP_SETTER

std::shared_ptr<Request> Group::get_group_req(const std::string& group_id,
                                              const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "groups/" + segment(group_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::shared_ptr<Group>> Group::get_group(const std::string& group_id,
                                                      const std::vector<std::string>& fields) const {
  auto body = call(get_group_req(group_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Group>(*body, api_info);
}

// The body comes from body_of, so only fields marked by a setter are filled in. The fields
// argument plays no part in that; it only affects the URL.
std::shared_ptr<Request> Group::create_group_req(const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "groups";
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(body_of(*this)));
}

// Expects 201, where the reading and updating calls expect 200. The group in the answer is
// returned as a new object; this record, being const here, keeps its old values and its change
// flags.
base::Result<std::shared_ptr<Group>> Group::create_group(const std::vector<std::string>& fields) const {
  auto body = call(create_group_req(fields), {201});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Group>(*body, api_info);
}

// group_id picks the group to change, and this record only supplies the new values. One record can
// therefore be applied to several groups by passing different ids.
std::shared_ptr<Request> Group::update_group_req(const std::string& group_id,
                                                 const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "groups/" + segment(group_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::PUT, nullptr, json_body(body_of(*this)));
}

base::Result<std::shared_ptr<Group>> Group::update_group(const std::string& group_id,
                                                         const std::vector<std::string>& fields) const {
  auto body = call(update_group_req(group_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Group>(*body, api_info);
}

std::shared_ptr<Request> Group::delete_group_req(const std::string& group_id) const {
  return new_request(api_info->api, api_info->api->base_url + "groups/" + segment(group_id), Method::DELETE);
}

base::Result<void> Group::delete_group(const std::string& group_id) const {
  // 204 means success without content, so body is examined only for an error and nothing is
  // decoded.
  auto body = call(delete_group_req(group_id), {204});
  if (!body) return std::unexpected(body.error());
  return {};
}

std::shared_ptr<Request> Group::get_enterprise_groups_req(const std::string& n, std::int32_t offset,
                                                          std::int32_t limit,
                                                          const std::vector<std::string>& fields) const {
  // paged has to come first because it writes the '?' that the name filter's '&' relies on.
  std::string url = paged(api_info->api->base_url + "groups", offset, limit);
  // An empty n means no filter, and the parameter is left out altogether. Otherwise the text goes
  // through query_value, since it may hold characters that have a meaning in a URL.
  if (!n.empty()) url += "&name=" + detail::query_value(n);
  // The URL already has a query at this point, unlike in get_group_req, so add_fields is called
  // with both forms.
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<Page<Group>> Group::get_enterprise_groups(const std::string& n, std::int32_t offset, std::int32_t limit,
                                                       const std::vector<std::string>& fields) const {
  return list_call<Group>(get_enterprise_groups_req(n, offset, limit, fields), api_info);
}

std::shared_ptr<Request> Group::get_membership_for_group_req(const std::string& group_id, std::int32_t offset,
                                                             std::int32_t limit) const {
  return memberships_of_group_req(api_info, group_id, offset, limit);
}

base::Result<Page<Membership>> Group::get_membership_for_group(const std::string& group_id, std::int32_t offset,
                                                               std::int32_t limit) const {
  return list_call<Membership>(get_membership_for_group_req(group_id, offset, limit), api_info);
}

std::shared_ptr<Request> Group::get_collaborations_for_group_req(const std::string& group_id, std::int32_t offset,
                                                                 std::int32_t limit) const {
  return collaborations_of_group_req(api_info, group_id, offset, limit);
}

base::Result<Page<Collaboration>> Group::get_collaborations_for_group(const std::string& group_id,
                                                                      std::int32_t offset, std::int32_t limit) const {
  return list_call<Collaboration>(get_collaborations_for_group_req(group_id, offset, limit), api_info);
}

// Replaces the whole user header, so a type, name or login held before is dropped along with the
// old id. Only the id is used by create_membership_req.
Membership& Membership::set_user(std::string user_id) {
  user = UserGroupMini{};
  user->id = std::move(user_id);
  return *this;
}

// Like set_user, this discards the earlier header instead of changing its id in place.
Membership& Membership::set_group(std::string group_id) {
  group = UserGroupMini{};
  group->id = std::move(group_id);
  return *this;
}

Membership& Membership::set_role(MembershipRole r) {
  role = std::move(r);
  return *this;
}

// Sets all four permissions at once, so a caller who wants to change one must pass the current
// values of the other three. The arguments are plain bools told apart only by position.
Membership& Membership::set_configurable_permissions(bool run_reports, bool instant_login, bool create_accounts,
                                                     bool edit_accounts) {
  configurable_permissions = ConfigurablePermissions{run_reports, instant_login, create_accounts, edit_accounts};
  return *this;
}

std::shared_ptr<Request> Membership::get_membership_req(const std::string& membership_id) const {
  return new_request(api_info->api, api_info->api->base_url + "group_memberships/" + segment(membership_id),
                     Method::GET);
}

base::Result<std::shared_ptr<Membership>> Membership::get_membership(const std::string& membership_id) const {
  auto body = call(get_membership_req(membership_id), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Membership>(*body, api_info);
}

std::shared_ptr<Request> Membership::create_membership_req() const {
  MembershipBody b;
  // The outer optional is assigned even when no user was set, so it is never std::nullopt here;
  // only the id inside can be absent. The group on the next line follows the same pattern.
  b.user = IdOnly{user ? user->id : std::nullopt};
  b.group = IdOnly{group ? group->id : std::nullopt};
  b.role = role;
  b.configurable_permissions = configurable_permissions;
  return new_request(api_info->api, api_info->api->base_url + "group_memberships", Method::POST, nullptr,
                     json_body(b));
}

base::Result<std::shared_ptr<Membership>> Membership::create_membership() const {
  auto body = call(create_membership_req(), {201});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Membership>(*body, api_info);
}

// There are no change flags for memberships: role and configurable_permissions go into the body
// whenever they are present, however they got there. User and group stay unassigned and are thus
// left out, so a record on which set_user was called does not send that user here.
std::shared_ptr<Request> Membership::update_membership_req(const std::string& membership_id) const {
  MembershipBody b;
  b.role = role;
  b.configurable_permissions = configurable_permissions;
  return new_request(api_info->api, api_info->api->base_url + "group_memberships/" + segment(membership_id),
                     Method::PUT, nullptr, json_body(b));
}

base::Result<std::shared_ptr<Membership>> Membership::update_membership(const std::string& membership_id) const {
  auto body = call(update_membership_req(membership_id), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Membership>(*body, api_info);
}

std::shared_ptr<Request> Membership::delete_membership_req(const std::string& membership_id) const {
  return new_request(api_info->api, api_info->api->base_url + "group_memberships/" + segment(membership_id),
                     Method::DELETE);
}

// Removes the membership at the service only; this record keeps its contents.
base::Result<void> Membership::delete_membership(const std::string& membership_id) const {
  auto body = call(delete_membership_req(membership_id), {204});
  if (!body) return std::unexpected(body.error());
  return {};
}

// Builds the same request as the method of this name in Group.
std::shared_ptr<Request> Membership::get_membership_for_group_req(const std::string& group_id, std::int32_t offset,
                                                                  std::int32_t limit) const {
  return memberships_of_group_req(api_info, group_id, offset, limit);
}

base::Result<Page<Membership>> Membership::get_membership_for_group(const std::string& group_id, std::int32_t offset,
                                                                    std::int32_t limit) const {
  return list_call<Membership>(get_membership_for_group_req(group_id, offset, limit), api_info);
}

// Lists by user, so the path starts at "users/" and the shared helper for groups does not fit. The
// paging part is still written by paged, giving a URL that ends in "/memberships?offset=0&limit="
// and the limit for offset 0.
std::shared_ptr<Request> Membership::get_membership_for_user_req(const std::string& user_id, std::int32_t offset,
                                                                 std::int32_t limit) const {
  return new_request(api_info->api,
                     paged(api_info->api->base_url + "users/" + segment(user_id) + "/memberships", offset, limit),
                     Method::GET);
}

base::Result<Page<Membership>> Membership::get_membership_for_user(const std::string& user_id, std::int32_t offset,
                                                                   std::int32_t limit) const {
  return list_call<Membership>(get_membership_for_user_req(user_id, offset, limit), api_info);
}

std::shared_ptr<Request> Membership::get_collaborations_for_group_req(const std::string& group_id,
                                                                      std::int32_t offset, std::int32_t limit) const {
  return collaborations_of_group_req(api_info, group_id, offset, limit);
}

// The entries are decoded as Collaboration, not Membership, although the call is made on a
// membership record.
base::Result<Page<Collaboration>> Membership::get_collaborations_for_group(const std::string& group_id,
                                                                           std::int32_t offset,
                                                                           std::int32_t limit) const {
  return list_call<Collaboration>(get_collaborations_for_group_req(group_id, offset, limit), api_info);
}

}  // namespace box
