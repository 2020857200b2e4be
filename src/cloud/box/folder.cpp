/*
 * Carries out the folder operations of the box client: info, item listing, create, update, copy,
 * delete and collaborations. As with files, a _req method builds the request, and its partner
 * sends it, names the expected status and decodes the answer. The setters raise bits in
 * changed_flag that update_req reads to decide what to send. Listing items takes an extra step,
 * because a folder holds several kinds of resource and each entry has to be parsed by its own
 * type. Results are tied to the caller's connection so that further calls can be made on them.
 */
#include "cloud/box/api_conn.h"
#include "cloud/box/calls.h"
#include "cloud/box/resources.h"

namespace box {

using base::json::Object;
using base::json::Value;
using detail::add_fields;
using detail::call;
using detail::json_body;
using detail::segment;

namespace {

// Entries are kept as raw JSON because their type is not known until each one is looked at;
// folder_item() parses them one by one.
struct RawPage {
  std::int64_t total_count = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<base::json::Raw> entries;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("total_count", &RawPage::total_count), field("offset", &RawPage::offset),
                        field("limit", &RawPage::limit), field("entries", &RawPage::entries)};
  }
};

// There is no marker here, unlike the list for files: the folder request sends neither marker nor
// limit, and one answer is the whole result.
struct CollaborationPage {
  std::int64_t total_count = 0;
  std::vector<Collaboration> entries;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("total_count", &CollaborationPage::total_count),
                        field("entries", &CollaborationPage::entries)};
  }
};

// A returned folder takes the caller's link, and so do the entries of its item collection.
base::Result<std::shared_ptr<Folder>> decode_folder(std::string_view body, const std::shared_ptr<apiInfo>& info,
                                                    bool bind_entries) {
  auto f = std::make_shared<Folder>();
  if (auto ok = unmarshal_json_box_resource_wrapper(body, *f); !ok) return std::unexpected(ok.error());
  f->api_info = info;
  // An answer may come without an item collection, for instance when the requested fields leave it
  // out, so its presence is tested before the entries are touched.
  if (bind_entries && f->item_collection) {
    for (auto& e : f->item_collection->entries) set_api_info(*e, info);
  }
  return f;
}

}  // namespace

// Folder requests dereference api_info and its api without a check, so start from here or from a
// folder that another call returned.
std::shared_ptr<Folder> new_folder(std::shared_ptr<APIConn> conn) {
  auto f = std::make_shared<Folder>();
  f->api_info = std::make_shared<apiInfo>(apiInfo{std::move(conn)});
  return f;
}

Folder& Folder::set_name(std::string n) {
  name = std::move(n);
  // Marks the name for update_req; a value assigned to the field directly, without this bit, would
  // not be sent.
  changed_flag |= kName;
  return *this;
}

Folder& Folder::set_description(std::string d) {
  description = std::move(d);
  changed_flag |= kDescription;
  return *this;
}

Folder& Folder::set_shared_link_open(std::string pw, bool pw_enabled, Time unshared_at,
                                     std::optional<bool> can_download) {
  shared_link = detail::new_open_shared_link(std::move(pw), pw_enabled, unshared_at, can_download);
  // An explicit false for can_download raises the download bit as well; only nullopt leaves it
  // alone.
  changed_flag |= kSharedLink | (can_download ? kSharedLinkDownload : 0);
  return *this;
}

Folder& Folder::set_shared_link_company(Time unshared_at, std::optional<bool> can_download) {
  shared_link = detail::new_shared_link("company", unshared_at, can_download);
  changed_flag |= kSharedLink | (can_download ? kSharedLinkDownload : 0);
  return *this;
}

Folder& Folder::set_shared_link_collaborators(Time unshared_at) {
  shared_link = detail::new_shared_link("collaborators", unshared_at);
  // A download bit from an earlier call is not cleared here. update_req therefore also tests
  // whether the current link has permissions.
  changed_flag |= kSharedLink;
  return *this;
}

Folder& Folder::set_folder_upload_email_access(FolderUploadEmailAccess access) {
  // Replaces the whole record, so an address or other detail received earlier does not stay beside
  // the new access value.
  folder_upload_email = FolderUploadEmail{};
  folder_upload_email->access = std::move(access);
  changed_flag |= kFolderUploadEmail;
  return *this;
}

Folder& Folder::set_sync_state(std::string s) {
  sync_state = std::move(s);
  changed_flag |= kSyncState;
  return *this;
}

Folder& Folder::set_tags(std::vector<std::string> t) {
  tags = std::move(t);
  changed_flag |= kTags;
  return *this;
}

Folder& Folder::set_can_non_owners_invite(bool b) {
  can_non_owners_invite = b;
  // The bit is what tells a chosen false from a value that was never set, so false can be sent
  // too.
  changed_flag |= kCanNonOwnersInvite;
  return *this;
}

Folder& Folder::set_is_collaboration_restricted_to_enterprise(bool b) {
  is_collaboration_restricted_to_enterprise = b;
  changed_flag |= kRestrictedToEnterprise;
  return *this;
}

std::shared_ptr<Request> Folder::get_info_req(const std::string& folder_id,
                                              const std::vector<std::string>& fields) const {
  // The id goes through segment() because it becomes one part of the path.
  std::string url = api_info->api->base_url + "folders/" + segment(folder_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::shared_ptr<Folder>> Folder::get_info(const std::string& folder_id,
                                                       const std::vector<std::string>& fields) const {
  auto body = call(get_info_req(folder_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  // The entries of the item collection are bound as well, so a caller can go on from a listed
  // child without fetching it again first.
  return decode_folder(*body, api_info, true);
}

std::shared_ptr<Request> Folder::folder_item_req(const std::string& folder_id, std::int64_t offset,
                                                 std::int64_t limit, const std::string& sort,
                                                 const std::string& sort_dir,
                                                 const std::vector<std::string>& fields) const {
  // The four paging and sorting values are always written, even when sort or sort_dir is empty.
  std::string url = api_info->api->base_url + "folders/" + segment(folder_id) + "/items?offset=" +
                    std::to_string(offset) + "&limit=" + std::to_string(limit) + "&sort=" + detail::query_value(sort) +
                    "&direction=" + detail::query_value(sort_dir);
  // The URL already has a query here, while in get_info_req it has none, so add_fields has to cope
  // with both.
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

// Fetches one page and turns each raw entry into its own resource type. The first entry that
// cannot be parsed fails the whole page, so a caller never gets a page with a silent gap from bad
// data.
base::Result<Page<BoxResource>> Folder::folder_item(const std::string& folder_id, std::int64_t offset,
                                                    std::int64_t limit, const std::string& sort,
                                                    const std::string& sort_dir,
                                                    const std::vector<std::string>& fields) const {
  auto body = call(folder_item_req(folder_id, offset, limit, sort, sort_dir, fields), {200});
  if (!body) return std::unexpected(body.error());
  RawPage raw;
  if (auto ok = unmarshal_json_wrapper(*body, raw); !ok) return std::unexpected(ok.error());
  Page<BoxResource> page;
  for (const base::json::Raw& entry : raw.entries) {
    // A parse failure is not reported at this point: the entry falls through to parse_resource,
    // whose error is the one returned.
    auto v = base::json::parse(entry.text);
    // Foreign entries are dropped before parse_resource sees them, so they do not turn the page
    // into an error.
    if (v && is_foreign_entry(*v)) continue;
    auto r = parse_resource(entry.text);
    if (!r) return std::unexpected(r.error());
    // Has to happen for each entry, since the parser is given only the text and knows nothing of
    // the connection.
    set_api_info(**r, api_info);
    page.entries.push_back(std::move(*r));
  }
  // These numbers are the service's own and still count the dropped entries. With offset 0, limit
  // 100 and two of 100 entries dropped, 98 are returned, yet the next page starts at 100. Advance
  // by limit and not by the size of entries, or items would be repeated.
  page.offset = raw.offset;
  page.limit = raw.limit;
  page.total_count = raw.total_count;
  return page;
}

std::shared_ptr<Request> Folder::create_req(const std::string& parent_folder_id, const std::string& n,
                                            const std::vector<std::string>& fields) const {
  // Name and parent are both always sent; the parent is an object that holds just the id.
  Object o;
  o["name"] = n;
  o["parent"] = Value(Object{{"id", Value(parent_folder_id)}});
  std::string url = api_info->api->base_url + "folders";
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(Value(std::move(o))));
}

base::Result<std::shared_ptr<Folder>> Folder::create(const std::string& parent_folder_id, const std::string& n,
                                                     const std::vector<std::string>& fields) const {
  // Creating answers with 201, so a 200 is not listed as a success here.
  auto body = call(create_req(parent_folder_id, n, fields), {201});
  if (!body) return std::unexpected(body.error());
  return decode_folder(*body, api_info, false);
}

std::shared_ptr<Request> Folder::update_req(const std::string& folder_id,
                                            const std::vector<std::string>& fields) const {
  // A blank Folder receives only the marked fields. After set_tags() alone, just tags is copied,
  // even if this folder was filled by an earlier get_info().
  Folder body;
  if (changed_flag & kName) body.name = name;
  if (changed_flag & kDescription) body.description = description;
  // Testing kSharedLink is enough, because the setters that raise the download bit raise this one
  // with it.
  if (changed_flag & kSharedLink && shared_link) {
    SharedLink l;
    l.access = shared_link->access;
    l.password = shared_link->password;
    l.unshared_at = shared_link->unshared_at;
    l.delete_password = shared_link->delete_password;
    // Only can_download is copied, so other permissions that came with a received link are not
    // sent back.
    if (changed_flag & kSharedLinkDownload && shared_link->permissions) {
      l.permissions = Permissions{};
      l.permissions->can_download = shared_link->permissions->can_download;
    }
    body.shared_link = std::move(l);
  }
  if (changed_flag & kFolderUploadEmail && folder_upload_email) {
    // Only the access value is the caller's to set, so the rest of the record stays out of the
    // request.
    body.folder_upload_email = FolderUploadEmail{};
    body.folder_upload_email->access = folder_upload_email->access;
  }
  if (changed_flag & kSyncState) body.sync_state = sync_state;
  if (changed_flag & kTags) body.tags = tags;
  if (changed_flag & kCanNonOwnersInvite) body.can_non_owners_invite = can_non_owners_invite;
  // The bit decides and not the value, so turning the restriction off is sent like turning it on.
  if (changed_flag & kRestrictedToEnterprise) {
    body.is_collaboration_restricted_to_enterprise = is_collaboration_restricted_to_enterprise;
  }
  std::string url = api_info->api->base_url + "folders/" + segment(folder_id);
  add_fields(url, fields);
  // Unlike the update of a file, this sends no If-Match, so a change made by someone else since
  // the last fetch does not stop it.
  return new_request(api_info->api, url, Method::PUT, nullptr, json_body(body));
}

base::Result<std::shared_ptr<Folder>> Folder::update(const std::string& folder_id,
                                                     const std::vector<std::string>& fields) const {
  // The raised bits remain after the call, so reusing this object sends the same changes again
  // along with new ones. The returned folder is a separate object.
  auto body = call(update_req(folder_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_folder(*body, api_info, true);
}

std::shared_ptr<Request> Folder::delete_req(const std::string& folder_id, bool recursive,
                                            const std::string& if_match) const {
  HeaderMap headers;
  // An empty if_match makes the delete unconditional; otherwise it applies only while the folder
  // still has that etag.
  if (!if_match.empty()) headers["If-Match"] = {if_match};
  std::string url = api_info->api->base_url + "folders/" + segment(folder_id) +
                    (recursive ? "?recursive=true" : "?recursive=false");
  return new_request(api_info->api, url, Method::DELETE, &headers);
}

base::Result<void> Folder::delete_(const std::string& folder_id, bool recursive, const std::string& if_match) const {
  // 204 carries no body, so only the status matters and the result holds no value.
  auto body = call(delete_req(folder_id, recursive, if_match), {204});
  if (!body) return std::unexpected(body.error());
  return {};
}

std::shared_ptr<Request> Folder::copy_req(const std::string& folder_id, const std::string& parent_folder_id,
                                          const std::string& new_name, const std::vector<std::string>& fields) const {
  Object o;
  // An empty new_name leaves the field out, so no name is requested for the copy. The parent is
  // always given, since it says where the copy goes.
  if (!new_name.empty()) o["name"] = new_name;
  o["parent"] = Value(Object{{"id", Value(parent_folder_id)}});
  std::string url = api_info->api->base_url + "folders/" + segment(folder_id) + "/copy";
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(Value(std::move(o))));
}

base::Result<std::shared_ptr<Folder>> Folder::copy(const std::string& folder_id, const std::string& parent_folder_id,
                                                   const std::string& new_name,
                                                   const std::vector<std::string>& fields) const {
  // The copy is a new folder, hence 201. Its entries are bound to the connection too, as in
  // get_info().
  auto body = call(copy_req(folder_id, parent_folder_id, new_name, fields), {201});
  if (!body) return std::unexpected(body.error());
  return decode_folder(*body, api_info, true);
}

std::shared_ptr<Request> Folder::collaborations_req(const std::string& folder_id,
                                                    const std::vector<std::string>& fields) const {
  // No query is started here; add_fields adds one if there are fields to ask for.
  std::string url = api_info->api->base_url + "folders/" + segment(folder_id) + "/collaborations";
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::vector<std::shared_ptr<Collaboration>>> Folder::collaborations(
    const std::string& folder_id, const std::vector<std::string>& fields) const {
  auto body = call(collaborations_req(folder_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  CollaborationPage page;
  if (auto ok = unmarshal_json_wrapper(*body, page); !ok) return std::unexpected(ok.error());
  std::vector<std::shared_ptr<Collaboration>> out;
  for (Collaboration& c : page.entries) {
    // Moves each entry out of the page into its own shared object, so it can outlive the page.
    auto p = std::make_shared<Collaboration>(std::move(c));
    // Each collaboration gets its own apiInfo around the same connection, where the file version
    // shares one. Replacing the api in this folder's apiInfo later does not reach collaborations
    // handed out before.
    p->api_info = std::make_shared<apiInfo>(apiInfo{api_info->api});
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace box
