/*
 * Builds and sends the Box user requests that read, create, update, delete and list users. Most
 * setters store a value and raise its bit in change_flag; body_of later copies the fields that the
 * bits and the kind of request allow. Each method ending in _req only builds a request, and its
 * partner hands that to call, passes an error back and decodes the answer into new User objects on
 * the same connection, except for deletion, which has nothing to decode. The request methods read
 * api_info->api, so a User must be bound to a connection first, as new_user does.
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

// One bit for each field, so that they combine freely in change_flag: setting the name and the
// phone gives 0x1 | 0x20 = 0x21. A new field needs an unused power of two as well as a line in
// body_of, or its value is never sent.
enum : std::uint64_t {
  kName = 0x1, kRole = 0x2, kLanguage = 0x4, kSyncEnabled = 0x8, kJobTitle = 0x10, kPhone = 0x20, kAddress = 0x40,
  kSpaceAmount = 0x80, kTrackingCodes = 0x100, kCanSeeManaged = 0x200, kTimezone = 0x400, kExemptDevice = 0x800,
  kExemptLogin = 0x1000, kExternalCollab = 0x2000, kStatus = 0x4000, kPasswordReset = 0x8000, kRollOut = 0x10000,
};

// The three bodies differ in what they may carry: create also sends the login, update alone sends
// the roll-out and the password reset, and app_user leaves out the role, tracking codes, sync and
// exemption fields.
enum class Body { create, update, app_user };

// Only the fields the body carries for these bits; absent fields and zero counts stay out.
User body_of(const User& u, Body kind) {
  // Starts from an empty User instead of a copy, so a field that is not picked below keeps its
  // default. For example, with the name and role bits set (0x3), an update carries both, while an
  // app user's body carries the name and the platform mark only.
  User b;
  const std::uint64_t f = u.change_flag;
  // & binds tighter than || and &&, so the bit test is grouped first here and in the lines below.
  // A creation sends the name without its bit; the other kinds need set_name to have been called.
  if (kind == Body::create || f & kName) b.name = u.name;
  // The login has no bit and is copied for a creation only, so a login set before an update does
  // not reach its body.
  if (kind == Body::create) b.login = u.login;
  if (f & kLanguage) b.language = u.language;
  if (f & kTimezone) b.timezone = u.timezone;
  if (f & kSpaceAmount) b.space_amount = u.space_amount;
  if (f & kStatus) b.status = u.status;
  if (f & kJobTitle) b.job_title = u.job_title;
  if (f & kPhone) b.phone = u.phone;
  if (f & kAddress) b.address = u.address;
  if (kind != Body::app_user && f & kRole) b.role = u.role;
  // A null or empty list is left out even when its bit is set, so passing an empty list does not
  // put one into the body.
  if (kind != Body::app_user && f & kTrackingCodes && u.tracking_codes && !u.tracking_codes->empty()) {
    b.tracking_codes = u.tracking_codes;
  }
  if (f & kCanSeeManaged) b.can_see_managed_users = u.can_see_managed_users;
  if (kind != Body::app_user && f & kSyncEnabled) b.is_sync_enabled = u.is_sync_enabled;
  if (f & kExternalCollab) b.is_external_collab_restricted = u.is_external_collab_restricted;
  if (kind != Body::app_user && f & kExemptDevice) b.is_exempt_from_device_limits = u.is_exempt_from_device_limits;
  if (kind != Body::app_user && f & kExemptLogin) {
    b.is_exempt_from_login_verification = u.is_exempt_from_login_verification;
  }
  // The marker is written afresh from the bit, not copied from u.enterprise, so an enterprise that
  // the User merely holds, for instance from an earlier answer, does not go into an update.
  if (kind == Body::update && f & kRollOut) {
    b.enterprise = Enterprise{"rolledout", "", ""};
    b.notify_rolled_out = u.notify_rolled_out;
  }
  // This needs no bit: it is what sets an app user's creation apart, since both creations are a
  // POST to the same users address.
  if (kind == Body::app_user) b.is_platform_access_only = true;
  if (kind == Body::update && f & kPasswordReset) b.is_password_reset_required = u.is_password_reset_required;
  return b;
}

}  // namespace

// The User takes over conn and keeps it in its own apiInfo. conn must not be null by the time a
// request is built, because base_url is read through it.
std::shared_ptr<User> new_user(std::shared_ptr<APIConn> conn) {
  auto u = std::make_shared<User>();
  u->api_info = std::make_shared<apiInfo>(apiInfo{std::move(conn)});
  return u;
}

// Each setter raises its bit even when the value equals the old one, and returns the User so that
// calls can be chained. Assigning a member directly raises no bit and mostly leaves it out of the
// body. Nothing here clears change_flag, so a User used for a second request sends the same fields
// again.
#define BOX_USER_SETTER(method, type, member, bit) \
  User& User::method(type v) {                     \
    member = std::move(v);                         \
    change_flag |= bit;                            \
    return *this;                                  \
  }

BOX_USER_SETTER(set_name, std::string, name, kName)
BOX_USER_SETTER(set_role, UserRole, role, kRole)
BOX_USER_SETTER(set_language, std::string, language, kLanguage)
BOX_USER_SETTER(set_is_sync_enabled, bool, is_sync_enabled, kSyncEnabled)
BOX_USER_SETTER(set_job_title, std::string, job_title, kJobTitle)
BOX_USER_SETTER(set_phone, std::string, phone, kPhone)
BOX_USER_SETTER(set_address, std::string, address, kAddress)
BOX_USER_SETTER(set_space_amount, std::int64_t, space_amount, kSpaceAmount)
using TrackingCodeList = std::shared_ptr<std::vector<std::map<std::string, std::string>>>;
// The alias is needed because the comma in std::map<std::string, std::string> would split the type
// into two macro arguments. The User shares the list with the caller, so changes made to it before
// the body is built are sent.
BOX_USER_SETTER(set_tracking_codes, TrackingCodeList, tracking_codes, kTrackingCodes)
BOX_USER_SETTER(set_can_see_managed_users, bool, can_see_managed_users, kCanSeeManaged)
BOX_USER_SETTER(set_timezone, std::string, timezone, kTimezone)
BOX_USER_SETTER(set_is_exempt_from_device_limits, bool, is_exempt_from_device_limits, kExemptDevice)
BOX_USER_SETTER(set_is_exempt_from_login_verification, bool, is_exempt_from_login_verification, kExemptLogin)
BOX_USER_SETTER(set_is_external_collab_restricted, bool, is_external_collab_restricted, kExternalCollab)
BOX_USER_SETTER(set_status, UserStatus, status, kStatus)
BOX_USER_SETTER(set_is_password_reset_required, bool, is_password_reset_required, kPasswordReset)
#undef BOX_USER_SETTER

User& User::set_login(std::string l) {
  login = std::move(l);
  return *this;
}

// notify is stored now but goes out only with an update, as body_of ignores this bit for both
// kinds of creation.
User& User::set_roll_out_of_enterprise(bool notify) {
  notify_rolled_out = notify;
  enterprise = Enterprise{"rolledout", "", ""};
  change_flag |= kRollOut;
  return *this;
}

std::shared_ptr<Request> User::get_current_user_req(const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "users/me";
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::shared_ptr<User>> User::get_current_user(const std::vector<std::string>& fields) const {
  auto body = call(get_current_user_req(fields), {200});
  if (!body) return std::unexpected(body.error());
  // The answer becomes a separate User with its own apiInfo around the shared connection; the User
  // this was called on stays unchanged.
  return decode_bound<User>(*body, std::make_shared<apiInfo>(apiInfo{api_info->api}));
}

std::shared_ptr<Request> User::get_user_req(const std::string& user_id, const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "users/" + segment(user_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::shared_ptr<User>> User::get_user(const std::string& user_id,
                                                   const std::vector<std::string>& fields) const {
  auto body = call(get_user_req(user_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<User>(*body, std::make_shared<apiInfo>(apiInfo{api_info->api}));
}

std::shared_ptr<Request> User::create_user_req(const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "users";
  add_fields(url, fields);
  // The body is built when this is called, so setters used afterwards do not alter a request
  // already made.
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(body_of(*this, Body::create)));
}

base::Result<std::shared_ptr<User>> User::create_user(const std::vector<std::string>& fields) const {
  auto body = call(create_user_req(fields), {201});
  if (!body) return std::unexpected(body.error());
  return decode_bound<User>(*body, std::make_shared<apiInfo>(apiInfo{api_info->api}));
}

std::shared_ptr<Request> User::update_user_req(const std::string& user_id,
                                               const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "users/" + segment(user_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::PUT, nullptr, json_body(body_of(*this, Body::update)));
}

base::Result<std::shared_ptr<User>> User::update_user(const std::string& user_id,
                                                      const std::vector<std::string>& fields) const {
  auto body = call(update_user_req(user_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<User>(*body, std::make_shared<apiInfo>(apiInfo{api_info->api}));
}

std::shared_ptr<Request> User::create_app_user_req(const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "users";
  add_fields(url, fields);
  // Same address and method as create_user_req; only the Body kind differs, which drops the login
  // and marks the user as platform access only.
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(body_of(*this, Body::app_user)));
}

base::Result<std::shared_ptr<User>> User::create_app_user(const std::vector<std::string>& fields) const {
  auto body = call(create_app_user_req(fields), {201});
  if (!body) return std::unexpected(body.error());
  return decode_bound<User>(*body, std::make_shared<apiInfo>(apiInfo{api_info->api}));
}

std::shared_ptr<Request> User::delete_user_req(const std::string& user_id, bool notify, bool force) const {
  // Both switches are written out even when false, so the request does not depend on the server's
  // defaults.
  std::string url = api_info->api->base_url + "users/" + segment(user_id) + "?notify=" + (notify ? "true" : "false") +
                    "&force=" + (force ? "true" : "false");
  return new_request(api_info->api, url, Method::DELETE);
}

base::Result<void> User::delete_user(const std::string& user_id, bool notify, bool force) const {
  // 204 means success without content, so the body is checked for an error and then dropped.
  auto body = call(delete_user_req(user_id, notify, force), {204});
  if (!body) return std::unexpected(body.error());
  return {};
}

std::shared_ptr<Request> User::get_enterprise_users_req(const std::string& filter_term, std::int64_t offset,
                                                        std::int64_t limit,
                                                        const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "users?offset=" + std::to_string(offset) +
                    "&limit=" + std::to_string(detail::lowered_limit(limit));
  // An empty filter is left out altogether, which lists without filtering. The address already has
  // its question mark here, unlike in the other calls to add_fields, which must therefore cope
  // with both forms.
  if (!filter_term.empty()) url += "&filter_term=" + detail::query_value(filter_term);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<Page<User>> User::get_enterprise_users(const std::string& filter_term, std::int64_t offset,
                                                    std::int64_t limit, const std::vector<std::string>& fields) const {
  auto body = call(get_enterprise_users_req(filter_term, offset, limit, fields), {200});
  if (!body) return std::unexpected(body.error());
  auto page = detail::decode_page<User>(*body, api_info);
  if (!page) return std::unexpected(page.error());
  // Gives each entry an apiInfo of its own, so that replacing what one User's apiInfo holds does
  // not touch its neighbours or this User; the connection itself stays shared.
  for (auto& u : page->entries) u->api_info = std::make_shared<apiInfo>(apiInfo{api_info->api});
  return page;
}

}  // namespace box
