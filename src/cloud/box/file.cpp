/*
 * Carries out the file operations of the box client: info, download, upload, update, copy, lock,
 * delete and the list of collaborations. Most operations come in two halves, a _req method that
 * only builds the request and a partner that sends it, checks the status and decodes the answer.
 * The setters store a value and raise a bit in changed_flag, and update_req sends just the fields
 * whose bits are raised. Requests take their connection and base URL from api_info, which has to
 * be set before any of them is built. Returned files and collaborations are given the same
 * api_info, so calls can be made on them directly.
 */
#include "base/hex.h"
#include "cloud/box/api_conn.h"
#include "cloud/box/calls.h"
#include "cloud/box/resources.h"
#include "crypto/random.h"

namespace box {

using base::json::Object;
using base::json::Value;
using detail::add_fields;
using detail::call;
using detail::decode_bound;
using detail::json_body;
using detail::segment;

namespace {

// An upload is answered with a list, even though one file was sent; upload() takes the first
// entry.
struct UploadAnswer {
  std::int64_t total_count = 0;
  std::vector<File> entries;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("total_count", &UploadAnswer::total_count), field("entries", &UploadAnswer::entries),
                        field("offset", &UploadAnswer::offset), field("limit", &UploadAnswer::limit)};
  }
};

struct CollaborationList {
  // Stays empty when the answer names no further page; collaborations() turns that into an empty
  // string.
  std::optional<std::string> next_marker;
  std::vector<Collaboration> entries;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("next_marker", &CollaborationList::next_marker),
                        field("entries", &CollaborationList::entries)};
  }
};

// The step name travels as the attached text, so it follows the cause's text in the message and
// comes back in msg from api_other_error().
base::Error step_error(const base::Error& cause, const char* step) { return new_api_other_error(cause, step); }

// A multipart/form-data body: the "attributes" field, then the "file" part. Written here
// rather than by the HTTP client so that every attempt can send the same bytes again.
base::Result<std::pair<std::string, std::string>> multipart_body(const Value& attributes, const ContentSource& content) {
  // 30 random bytes become 60 hex digits, which fits the 70 characters MIME allows for a boundary.
  // The content is not searched for the boundary; its randomness is what keeps the two from
  // colliding.
  auto rnd = crypto::random_bytes(30);
  if (!rnd) return std::unexpected(step_error(rnd.error(), "failed to create attributes part."));
  const std::string boundary = base::to_hex(*rnd);
  auto attrs = base::json::encode(attributes);
  if (!attrs) return std::unexpected(step_error(attrs.error(), "failed to marshal attributes part."));
  std::string data;
  // Without a content source the file part is still written, with an empty body.
  if (content) {
    char buf[65536];
    for (;;) {
      auto n = content(buf);
      if (!n) return std::unexpected(step_error(n.error(), "failed to read file."));
      // Zero bytes means the end of the content, so a source must not return 0 while it still has
      // data to give.
      if (*n == 0) break;
      // Only the *n bytes just read are valid; the rest of buf may hold an earlier chunk. The
      // whole content is gathered in memory, so large files cost at least their own size.
      data.append(buf, *n);
    }
  }
  // The empty line after each part's headers separates them from the part's data, and each
  // boundary line starts with two extra dashes that the Content-Type value does not have.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" + *attrs +
                     "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body += data;
  // The leading line break belongs to the delimiter and not to the file, so the content arrives
  // without added bytes. The two trailing dashes mark the end of the last part.
  body += "\r\n--" + boundary + "--\r\n";
  // First the body, then the Content-Type value that names its boundary; the two only work
  // together.
  return std::pair{std::move(body), "multipart/form-data; boundary=" + boundary};
}

}  // namespace

// Gives the file its own apiInfo around conn. The request methods dereference api_info and its api
// without a check, so a File made in another way needs both set first.
std::shared_ptr<File> new_file(std::shared_ptr<APIConn> conn) {
  auto f = std::make_shared<File>();
  f->api_info = std::make_shared<apiInfo>(apiInfo{std::move(conn)});
  return f;
}

File& File::set_name(std::string n) {
  name = std::move(n);
  // The bit marks the field as changed whatever the value is, so an empty name counts as a change
  // too.
  changed_flag |= kName;
  return *this;
}

File& File::set_description(std::string d) {
  description = std::move(d);
  changed_flag |= kDescription;
  return *this;
}

File& File::set_shared_link_open(std::string pw, bool pw_enabled, Time unshared_at, std::optional<bool> can_download) {
  shared_link = detail::new_open_shared_link(std::move(pw), pw_enabled, unshared_at, can_download);
  // The download bit depends on whether can_download holds a value, not on that value: an explicit
  // false raises it, and nullopt does not.
  changed_flag |= kSharedLink | (can_download ? kSharedLinkDownload : 0);
  return *this;
}

File& File::set_shared_link_company(Time unshared_at, std::optional<bool> can_download) {
  shared_link = detail::new_shared_link("company", unshared_at, can_download);
  changed_flag |= kSharedLink | (can_download ? kSharedLinkDownload : 0);
  return *this;
}

File& File::set_shared_link_collaborators(Time unshared_at) {
  shared_link = detail::new_shared_link("collaborators", unshared_at);
  // Bits are only added here. A kSharedLinkDownload raised by an earlier call stays set, which is
  // why update_req also looks at the permissions of the current link.
  changed_flag |= kSharedLink;
  return *this;
}

File& File::set_tags(std::vector<std::string> t) {
  tags = std::move(t);
  changed_flag |= kTags;
  return *this;
}

File& File::set_parent(std::string folder_id) {
  // Starts from an empty ItemMini so that no details of a former parent stay beside the new id.
  parent = ItemMini{};
  parent->id = std::move(folder_id);
  changed_flag |= kParent;
  return *this;
}

std::shared_ptr<Request> File::get_file_info_req(const std::string& file_id, bool want_embed_link,
                                                 const std::vector<std::string>& fields) const {
  // Works on a copy because the embed link is requested as one more field name and the caller's
  // list is const.
  std::vector<std::string> all = fields;
  if (want_embed_link) all.push_back("expiring_embed_link");
  std::string url = api_info->api->base_url + "files/" + segment(file_id);
  add_fields(url, all);
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::shared_ptr<File>> File::get_file_info(const std::string& file_id, bool want_embed_link,
                                                        const std::vector<std::string>& fields) const {
  auto body = call(get_file_info_req(file_id, want_embed_link, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<File>(*body, api_info);
}

// Uses send() rather than call() because three outcomes must be told apart: 200 hands over the
// response, 202 means the file is not ready yet, and other codes become a status error.
base::Result<Response> File::download_file(const std::string& file_id, const std::string& version,
                                           const std::string& box_api) const {
  std::string url = api_info->api->base_url + "files/" + segment(file_id) + "/content";
  if (!version.empty()) url += "?version=" + detail::query_value(version);
  HeaderMap headers;
  if (!box_api.empty()) headers["BoxApi"] = {box_api};
  auto res = send(new_request(api_info->api, url, Method::GET, &headers));
  if (!res) return std::unexpected(res.error());
  // Returns before read_body(), so the content is left for the caller to read from the response.
  if (res->response_code == 200) return res;
  auto body = res->read_body();
  if (!body) return std::unexpected(body.error());
  if (res->response_code == 202) {
    std::string after = res->headers.get("Retry-After");
    // With a Retry-After of 120 the text is "file not ready, retry after 120 seconds"; without the
    // header it ends after "ready".
    base::Error cause = base::Error::coded(
        "file-not-ready", "file not ready" + (after.empty() ? std::string() : ", retry after " + after + " seconds"));
    base::Error err = new_api_other_error(cause, *body);
    // Takes text and record from the box-other error but puts them under the code file-not-ready,
    // so callers can test for it. As the code is no longer box-other, chain_text() does not append
    // the cause a second time.
    return std::unexpected(base::Error::status(0, "file-not-ready", err.text(), err.extra_json()).with_cause(cause));
  }
  return std::unexpected(new_api_status_error(*body));
}

// Shared by new files and new versions, which differ in URL, attributes and If-Match. The content
// is read to its end before the request is built, so a failing source stops the upload before
// anything is sent.
static base::Result<std::shared_ptr<File>> upload(const File& self, const std::string& url, const Value& attributes,
                                           const ContentSource& content, const std::optional<std::string>& if_match,
                                           const std::optional<std::string>& md5) {
  auto mp = multipart_body(attributes, content);
  if (!mp) return std::unexpected(mp.error());
  HeaderMap headers{{"Content-Type", {mp->second}}};
  // The digest is sent as the caller gave it; nothing is computed or compared here.
  if (md5) headers["Content-MD5"] = {*md5};
  if (if_match) headers["If-Match"] = {*if_match};
  // The headers already hold their copy of the Content-Type, so the body can be moved out of mp
  // without another copy of the content.
  auto body = call(new_request(self.api_info->api, url, Method::POST, &headers, std::move(mp->first)), {201});
  if (!body) return std::unexpected(body.error());
  UploadAnswer answer;
  if (auto ok = unmarshal_json_wrapper(*body, answer); !ok) return std::unexpected(ok.error());
  // Has to come before front(), which is undefined on an empty vector.
  if (answer.entries.empty()) return base::fail_code("box-other", "upload response has no entries");
  auto f = std::make_shared<File>(std::move(answer.entries.front()));
  // Shares the caller's apiInfo, so the new file uses the same connection.
  f->api_info = self.api_info;
  return f;
}

base::Result<std::shared_ptr<File>> File::upload_file(const std::string& file_name, const ContentSource& content,
                                                      const std::string& parent_folder_id,
                                                      std::optional<Time> created, std::optional<Time> modified,
                                                      std::optional<std::string> md5) const {
  Object attrs;
  // Times are left out when not given, while name and parent are always sent for a new file.
  if (created) attrs["content_created_at"] = created->rfc3339_seconds();
  if (modified) attrs["content_modified_at"] = modified->rfc3339_seconds();
  attrs["name"] = file_name;
  attrs["parent"] = Value(Object{{"id", Value(parent_folder_id)}});
  // Uploads go to base_upload_url, unlike the other file requests, which use base_url. A new file
  // has no earlier state to match, hence the nullopt for If-Match.
  return upload(*this, api_info->api->base_upload_url + "files/content", Value(std::move(attrs)), content,
                std::nullopt, md5);
}

base::Result<std::shared_ptr<File>> File::upload_file_version(const std::string& file_id, const ContentSource& content,
                                                              std::optional<std::string> file_name,
                                                              std::optional<Time> modified,
                                                              std::optional<std::string> if_match,
                                                              std::optional<std::string> md5) const {
  Object attrs;
  if (modified) attrs["content_modified_at"] = modified->rfc3339_seconds();
  if (file_name) attrs["name"] = *file_name;
  // The file id in the URL makes this a new version of an existing file. No parent is sent, and a
  // name only if the caller gave one.
  return upload(*this, api_info->api->base_upload_url + "files/" + segment(file_id) + "/content",
                Value(std::move(attrs)), content, if_match, md5);
}

std::shared_ptr<Request> File::update_req(const std::string& file_id, const std::string& if_match,
                                          const std::vector<std::string>& fields) const {
  // Starts from a blank File and copies only what the setters marked. After set_name("a") on a
  // file fetched earlier, name is the one field copied, however many others the fetch filled in.
  File body;
  if (changed_flag & kName) body.name = name;
  if (changed_flag & kDescription) body.description = description;
  // The & binds tighter than &&, so this tests the bit first and then that parent holds a value.
  // Only the id is taken over.
  if (changed_flag & kParent && parent) {
    body.parent = ItemMini{};
    body.parent->id = parent->id;
  }
  if (changed_flag & (kSharedLink | kSharedLinkDownload) && shared_link) {
    // The link is rebuilt from its settable parts, which leaves out anything else a link received
    // from the service may hold.
    SharedLink l;
    l.access = shared_link->access;
    l.password = shared_link->password;
    l.unshared_at = shared_link->unshared_at;
    l.delete_password = shared_link->delete_password;
    // Permissions go along only if the caller chose a download setting and the current link still
    // has one.
    if (changed_flag & kSharedLinkDownload && shared_link->permissions && shared_link->permissions->can_download) {
      l.permissions = Permissions{};
      l.permissions->can_download = shared_link->permissions->can_download;
    }
    body.shared_link = std::move(l);
  }
  if (changed_flag & kTags) body.tags = tags;
  std::string url = api_info->api->base_url + "files/" + segment(file_id);
  add_fields(url, fields);
  HeaderMap headers;
  // If-Match makes the change conditional on the file still having this etag; an empty string
  // means an unconditional update.
  if (!if_match.empty()) headers["If-Match"] = {if_match};
  return new_request(api_info->api, url, Method::PUT, &headers, json_body(body));
}

base::Result<std::shared_ptr<File>> File::update(const std::string& file_id, const std::string& if_match,
                                                 const std::vector<std::string>& fields) const {
  // The method is const, so the changed bits stay raised, and a second update() on this object
  // sends the same fields again. The result is a separate File.
  auto body = call(update_req(file_id, if_match, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<File>(*body, api_info);
}

// Asks whether an upload would be accepted without sending any content. The value is never false:
// a refusal comes back as an error, so callers must check the result itself and not just the bool.
base::Result<bool> File::preflight_check(const std::string& n, const std::string& parent_folder_id,
                                         std::optional<std::int64_t> size_bytes) const {
  Object o;
  o["name"] = n;
  o["parent"] = Value(Object{{"id", Value(parent_folder_id)}});
  if (size_bytes) o["size"] = *size_bytes;
  auto req = new_request(api_info->api, api_info->api->base_url + "files/content", Method::OPTIONS, nullptr,
                         json_body(Value(std::move(o))));
  auto body = call(req, {200});
  if (!body) return std::unexpected(body.error());
  return true;
}

std::shared_ptr<Request> File::delete_req(const std::string& file_id, const std::string& if_match) const {
  HeaderMap headers;
  if (!if_match.empty()) headers["If-Match"] = {if_match};
  return new_request(api_info->api, api_info->api->base_url + "files/" + segment(file_id), Method::DELETE, &headers);
}

base::Result<void> File::delete_(const std::string& file_id, const std::string& if_match) const {
  // Success is 204, an answer without content, so there is nothing to decode.
  auto body = call(delete_req(file_id, if_match), {204});
  if (!body) return std::unexpected(body.error());
  return {};
}

std::shared_ptr<Request> File::copy_req(const std::string& file_id, const std::string& parent_folder_id,
                                        const std::string& n, const std::string& version,
                                        const std::vector<std::string>& fields) const {
  Object o;
  // An empty name or version means not given and is left out of the body; the parent is always
  // sent.
  if (!n.empty()) o["name"] = n;
  o["parent"] = Value(Object{{"id", Value(parent_folder_id)}});
  if (!version.empty()) o["version"] = version;
  std::string url = api_info->api->base_url + "files/" + segment(file_id) + "/copy";
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::POST, nullptr, json_body(Value(std::move(o))));
}

base::Result<std::shared_ptr<File>> File::copy(const std::string& file_id, const std::string& parent_folder_id,
                                               const std::string& n, const std::string& version,
                                               const std::vector<std::string>& fields) const {
  // A copy creates a new file, so the expected status is 201 and not the 200 of an update.
  auto body = call(copy_req(file_id, parent_folder_id, n, version, fields), {201});
  if (!body) return std::unexpected(body.error());
  return decode_bound<File>(*body, api_info);
}

// Locking is an update of the file's lock field, not an endpoint of its own. With neither option
// set the body is {"lock":{"type":"lock"}}.
std::shared_ptr<Request> File::lock_file_req(const std::string& file_id, std::optional<Time> expires,
                                             std::optional<bool> is_download_prevented,
                                             const std::vector<std::string>& fields) const {
  Object l;
  l["type"] = "lock";
  if (expires) l["expires_at"] = expires->rfc3339();
  if (is_download_prevented) l["is_download_prevented"] = *is_download_prevented;
  std::string url = api_info->api->base_url + "files/" + segment(file_id);
  add_fields(url, fields);
  return new_request(api_info->api, url, Method::PUT, nullptr,
                     json_body(Value(Object{{"lock", Value(std::move(l))}})));
}

base::Result<std::shared_ptr<File>> File::lock_file(const std::string& file_id, std::optional<Time> expires,
                                                    std::optional<bool> is_download_prevented,
                                                    const std::vector<std::string>& fields) const {
  auto body = call(lock_file_req(file_id, expires, is_download_prevented, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<File>(*body, api_info);
}

std::shared_ptr<Request> File::unlock_file_req(const std::string& file_id,
                                               const std::vector<std::string>& fields) const {
  std::string url = api_info->api->base_url + "files/" + segment(file_id);
  add_fields(url, fields);
  // The null has to be written out: it asks for the lock to be removed, whereas a body without the
  // field would not mention the lock at all.
  return new_request(api_info->api, url, Method::PUT, nullptr, R"({"lock":null})");
}

base::Result<std::shared_ptr<File>> File::unlock_file(const std::string& file_id,
                                                      const std::vector<std::string>& fields) const {
  auto body = call(unlock_file_req(file_id, fields), {200});
  if (!body) return std::unexpected(body.error());
  return decode_bound<File>(*body, api_info);
}

std::shared_ptr<Request> File::collaborations_req(const std::string& file_id, const std::string& marker,
                                                  std::int64_t limit,
                                                  const std::optional<std::vector<std::string>>& fields) const {
  // The ? is already in place, so the parts below add their own separators: a marker m gives
  // "?marker=m&limit=" and an empty one just "?limit=".
  std::string url = api_info->api->base_url + "files/" + segment(file_id) + "/collaborations?";
  if (!marker.empty()) url += "marker=" + detail::query_value(marker) + "&";
  url += "limit=" + std::to_string(detail::lowered_limit(limit));
  // Without a value no field list is sent. An empty list still takes this branch, so the two are
  // not the same.
  if (fields) {
    url += '&';
    url += build_fields_query_params(*fields);
  }
  return new_request(api_info->api, url, Method::GET);
}

base::Result<std::pair<std::vector<std::shared_ptr<Collaboration>>, std::string>> File::collaborations(
    const std::string& file_id, const std::string& marker, std::int64_t limit,
    const std::optional<std::vector<std::string>>& fields) const {
  auto body = call(collaborations_req(file_id, marker, limit, fields), {200});
  if (!body) return std::unexpected(body.error());
  CollaborationList list;
  if (auto ok = unmarshal_json_wrapper(*body, list); !ok) return std::unexpected(ok.error());
  std::vector<std::shared_ptr<Collaboration>> out;
  for (Collaboration& c : list.entries) {
    auto p = std::make_shared<Collaboration>(std::move(c));
    // Each collaboration gets the link of this file before it is handed out, since decoding the
    // list does not supply one.
    p->api_info = api_info;
    out.push_back(std::move(p));
  }
  // The second value is the marker for the next call. Stop when it is empty, because passing an
  // empty marker leaves it out of the request and starts from the beginning again.
  return std::pair{std::move(out), list.next_marker.value_or("")};
}

}  // namespace box
