/*
 * Builds and sends the collaboration requests: look up, create, update, delete and list pending
 * ones. Each operation is split in two: a method ending in _req only prepares the request, and its
 * partner sends it through call(), checks the status and decodes the answer. Decoded records are
 * new objects that share this record's api_info, so they can make further calls on the same
 * connection; the record that was asked is not changed. The api_info and its connection must be
 * set before any request is built.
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

// The body of a create request. can_view_path is dropped when unset, while role is written even
// when empty.
struct CreationBody {
  ItemMini item;
  UserGroupMini accessible_by;
  std::string role;
  std::optional<bool> can_view_path;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("item", &CreationBody::item), field("accessible_by", &CreationBody::accessible_by),
                        field("role", &CreationBody::role),
                        field("can_view_path", &CreationBody::can_view_path, omit_empty)};
  }
};

// The body of an update. An unset status or can_view_path is omitted from the JSON, but role is
// sent each time, so a caller changing only the status still has to pass the role.
struct UpdateBody {
  std::string role;
  std::optional<CollaborationStatus> status;
  std::optional<bool> can_view_path;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("role", &UpdateBody::role), field("status", &UpdateBody::status, omit_empty),
                        field("can_view_path", &UpdateBody::can_view_path, omit_empty)};
  }
};

}  // namespace

std::shared_ptr<Collaboration> new_collaboration(std::shared_ptr<APIConn> conn) {
  auto c = std::make_shared<Collaboration>();
  // This holder is shared, not copied, by the records decoded from later answers.
  c->api_info = std::make_shared<apiInfo>(apiInfo{std::move(conn)});
  return c;
}

Collaboration& Collaboration::set_item(ItemType typ, std::string i) {
  // Starts from an empty item, so nothing from an earlier call survives. The setters fill only
  // this record; create() and update() send their arguments and do not read these fields.
  item = ItemMini{};
  item->type = std::move(typ);
  item->id = std::move(i);
  return *this;
}

Collaboration& Collaboration::set_accessible_by_id(UserGroupType typ, std::string i) {
  accessible_by = UserGroupMini{};
  accessible_by->type = std::move(typ);
  accessible_by->id = std::move(i);
  return *this;
}

Collaboration& Collaboration::set_accessible_by_email_for_new_user(std::string login) {
  // Replaces the whole grantee, so an id set earlier by set_accessible_by_id does not travel along
  // with the login.
  accessible_by = UserGroupMini{};
  accessible_by->type = UserGroupType("user");
  accessible_by->login = std::move(login);
  return *this;
}

Collaboration& Collaboration::set_role(Role r) {
  role = std::move(r);
  return *this;
}

Collaboration& Collaboration::set_can_view_path(bool b) {
  can_view_path = b;
  return *this;
}

std::shared_ptr<Request> Collaboration::get_info_req(const std::string& collaboration_id,
                                                     const std::vector<std::string>& fields) const {
  // The id is escaped as a single path segment, so a slash inside it cannot reach another
  // resource.
  std::string url = api_info->api->base_url + "collaborations/" + segment(collaboration_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::shared_ptr<Collaboration>> Collaboration::get_info(const std::string& collaboration_id,
                                                                     const std::vector<std::string>& fields) const {
  auto body = call(get_info_req(collaboration_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Collaboration>(*body, api_info);
}

std::shared_ptr<Request> Collaboration::create_req(const ItemMini& target_item, const UserGroupMini& granted_to,
                                                   const Role& r, std::optional<bool> view_path,
                                                   const std::vector<std::string>& fields, bool notify) const {
  // The address already has a query here, so add_fields joins the fields with '&'; in get_info_req
  // and update_req it starts the query with '?'.
  std::string url = api_info->api->base_url + "collaborations?notify=" + (notify ? "true" : "false");
  add_fields(url, fields);
  CreationBody b{target_item, granted_to, r.value, view_path};
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(b));
}

base::Result<std::shared_ptr<Collaboration>> Collaboration::create(const ItemMini& target_item,
                                                                   const UserGroupMini& granted_to, const Role& r,
                                                                   std::optional<bool> view_path,
                                                                   const std::vector<std::string>& fields,
                                                                   bool notify) const {
  // Only 201 counts as success; a 200 would come back as a status error.
  auto body = call(create_req(target_item, granted_to, r, view_path, fields, notify), {201});
  if (!body) return std::unexpected(body.error());
  return decode_bound<Collaboration>(*body, api_info);
}

std::shared_ptr<Request> Collaboration::update_req(const std::string& collaboration_id, const Role& r,
                                                   std::optional<CollaborationStatus> s, std::optional<bool> view_path,
                                                   const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "collaborations/" + segment(collaboration_id);
  add_fields(url, fields);
  UpdateBody b{r.value, std::move(s), view_path};
  return new_request(api_info->api, url, Method::PUT, nullptr, json_body(b));
}

base::Result<std::shared_ptr<Collaboration>> Collaboration::update(const std::string& collaboration_id, const Role& r,
                                                                   std::optional<CollaborationStatus> s,
                                                                   std::optional<bool> view_path,
                                                                   const std::vector<std::string>& fields) const {
  // Receives the actual status, which is needed below because two different ones are accepted.
  int http_status = 0;
  auto body = call(update_req(collaboration_id, r, std::move(s), view_path, fields), {200, 204}, &http_status);
  if (!body) return std::unexpected(body.error());
  // A 204 has no record to decode, so the result is a success holding a null pointer. Callers must
  // test the pointer as well as the result before using it.
  if (http_status == 204) return std::shared_ptr<Collaboration>();
  return decode_bound<Collaboration>(*body, api_info);
}

std::shared_ptr<Request> Collaboration::delete_req(const std::string& collaboration_id) const {
  return new_request(api_info->api, api_info->api->base_url + "collaborations/" + segment(collaboration_id),
                     Method::DELETE);
}

base::Result<void> Collaboration::delete_(const std::string& collaboration_id) const {
  // The body serves only for the error; on a 204 its content is ignored.
  auto body = call(delete_req(collaboration_id), {204});
  if (!body) return std::unexpected(body.error());
  return {};
}

std::shared_ptr<Request> Collaboration::pending_collaborations_req(std::int64_t offset, std::int64_t limit,
                                                                   const std::vector<std::string>& fields) const {
  // The two numbers need no escaping. With offset 0 and limit 100 the query reads
  // "status=pending&offset=0&limit=100", and any fields follow after '&'.
  std::string url = api_info->api->base_url + "collaborations?status=pending&offset=" + std::to_string(offset) +
                    "&limit=" + std::to_string(limit);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<Page<Collaboration>> Collaboration::pending_collaborations(std::int64_t offset, std::int64_t limit,
                                                                        const std::vector<std::string>& fields) const {
  auto body = call(pending_collaborations_req(offset, limit, fields), {200});
  if (!body) return std::unexpected(body.error());
  // Each entry becomes its own shared record bound to api_info, and the page carries the offset,
  // limit and total from the answer rather than the values asked for.
  return detail::decode_page<Collaboration>(*body, api_info);
}

}  // namespace box
