/*
 * Turns Box records into readable text and handles the JSON of those that need more than a plain
 * list of fields. The text functions nest: a folder's text calls on those of its paths, users,
 * links and item list, down to small helpers that print "<nil>" for an absent value. Reading an
 * item list takes two stages, first the outer object with its entries kept as raw text, then each
 * entry by its own kind. The writing hooks cover the cases where a value must become null, an
 * empty object or a mixed list.
 */
#include "cloud/box/records.h"

#include <cstdio>

#include "base/json/json.h"
#include "cloud/box/resource.h"
#include "cloud/box/resources.h"

namespace box {

namespace {

template <typename T>
std::string kind_text(const std::optional<T>& v) {
  return v ? v->value : "<nil>";
}

// For optional records that have a to_string member, while kind_text above takes the value of a
// text kind directly.
template <typename T>
std::string record_text(const std::optional<T>& v) {
  return v ? v->to_string() : "<nil>";
}

// Joins with single spaces and no quotes: "a" and "b" give "[a b]", and an empty list gives "[]"
// rather than "<nil>".
std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// "%f" prints six digits after the point, so 1.5 becomes "1.500000". snprintf keeps within buf and
// cuts longer text to 63 characters.
std::string float6(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", d);
  return buf;
}

// BoxResource has no text function of its own, so the kind selects the concrete class. The
// static_casts are unchecked: resource_type() must match the object's real class. A new kind needs
// a case here, or its entries print as "<nil>".
std::string resource_text(const BoxResource& r) {
  switch (r.resource_type()) {
    case BoxResourceType::file: return static_cast<const File&>(r).to_string();
    case BoxResourceType::folder: return static_cast<const Folder&>(r).to_string();
    case BoxResourceType::user: return static_cast<const User&>(r).to_string();
    case BoxResourceType::group: return static_cast<const Group&>(r).to_string();
    case BoxResourceType::collaboration: return static_cast<const Collaboration&>(r).to_string();
    case BoxResourceType::file_version: {
      const auto& v = static_cast<const FileVersion&>(r);
      return "{ Type:" + v.type + ", ID:" + v.id + ", Sha1:" + v.sha1 + " }";
    }
    case BoxResourceType::group_membership: {
      const auto& m = static_cast<const Membership&>(r);
      return "{ Type:" + to_string(m.type) + ", ID:" + to_string(m.id) + " }";
    }
  }
  return "<nil>";
}

}  // namespace

base::Result<void> FolderUploadEmailAccess::json_read(const base::json::Value& v) {
  // Null clears an earlier value, whereas TextKind::json_read leaves the old value in place.
  if (v.is_null()) {
    value.clear();
    return {};
  }
  if (!v.is_string()) {
    return base::fail("box: a folder's upload e-mail access must be a string, got " + std::string(v.kind_name()));
  }
  const std::string& s = v.as_string();
  // The condition groups as (open or collaborators) ? s : "". An unknown text such as "other" is
  // therefore not an error but reads as empty, and the original text is lost for a later write.
  value = s == "open" || s == "collaborators" ? s : "";
  return {};
}

std::string to_string(const std::optional<std::string>& s) { return s ? *s : "<nil>"; }
std::string time_to_string(const std::optional<Time>& t) { return t ? t->rfc3339_seconds() : "<nil>"; }
std::string bool_to_string(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "<nil>"; }
std::string int_to_string(const std::optional<std::int64_t>& i) { return i ? std::to_string(*i) : "<nil>"; }

// Inside a member named to_string the plain name would find the member and hide the free
// functions, hence the box:: prefix.
std::string ItemMini::to_string() const {
  return "{ Type:" + kind_text(type) + ", ID:" + box::to_string(id) + ", Name:" + box::to_string(name) +
         ", SequenceId:" + box::to_string(sequence_id) + ", ETag:" + box::to_string(etag) + " }";
}

std::string UserGroupMini::to_string() const {
  return "{ Type:" + kind_text(type) + ", ID:" + box::to_string(id) + ", Name:" + box::to_string(name) +
         ", Login:" + box::to_string(login) + " }";
}

// total_count is printed as stored and is not compared with the number of entries.
std::string PathCollection::to_string() const {
  std::string out = "{ TotalCount:" + std::to_string(total_count) + ", Entries:[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    out += entries[i].to_string();
  }
  return out + "] }";
}

std::string ItemCollection::to_string() const {
  std::string out = "{ TotalCount:" + std::to_string(total_count) + ", Entries:[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    // An entry may be a null pointer, so it is checked before resource_text takes a reference to
    // it.
    out += entries[i] ? resource_text(*entries[i]) : "<nil>";
  }
  return out + "] }";
}

namespace {

// The first stage of reading an ItemCollection. Entries stay as raw JSON because their class is
// known only after looking at each one. Numbers missing from the answer remain 0.
struct InnerItemCollection {
  std::int64_t total_count = 0;
  std::vector<base::json::Raw> entries;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("total_count", &InnerItemCollection::total_count),
                        field("entries", &InnerItemCollection::entries),
                        field("offset", &InnerItemCollection::offset), field("limit", &InnerItemCollection::limit)};
  }
};

}  // namespace

base::Result<void> ItemCollection::json_read(const base::json::Value& v) {
  if (v.is_null()) return {};
  InnerItemCollection inner;
  // Decoding into a local object means that a malformed outer object fails before this collection
  // has been touched.
  if (auto ok = base::json::decode_value(v, inner); !ok) return std::unexpected(wrap(ok.error(), "failed to unmarshal json"));
  for (const base::json::Raw& raw : inner.entries) {
    auto parsed = base::json::parse(raw.text);
    // Text that does not parse is not skipped here; it goes on to parse_resource, whose error ends
    // the reading.
    if (parsed && is_foreign_entry(*parsed)) continue;
    auto r = parse_resource(raw.text);
    if (!r) return std::unexpected(wrap(r.error(), "failed to unmarshal json"));
    // Entries are added as the loop goes, so a failure at the third entry leaves the first two in
    // place and the three numbers below unchanged.
    entries.push_back(std::move(*r));
  }
  // The numbers replace the old ones, while entries accumulate. The count is taken as sent: with
  // total_count 3 and one skipped entry, the list gains two entries and total_count is still 3.
  total_count = inner.total_count;
  offset = inner.offset;
  limit = inner.limit;
  return {};
}

void ItemCollection::json_write(base::json::Writer& w) const {
  w.begin_object();
  w.key("total_count");
  w.integer(total_count);
  // An empty list leaves the "entries" key out altogether, while the three numbers are written
  // even when they are 0.
  if (!entries.empty()) {
    w.key("entries");
    w.begin_array();
    for (const auto& e : entries) {
      // Dispatches to the entry's own class. A null pointer is written as null, which keeps the
      // positions of the others.
      if (e) e->json_write(w);
      else w.null();
    }
    w.end_array();
  }
  w.key("offset");
  w.integer(offset);
  w.key("limit");
  w.integer(limit);
  w.end_object();
}

std::string Permissions::to_string() const {
  // Pairs each label with a pointer to its member, so the order of this table is the order of the
  // text. The pointers refer to this object and are used only within the call.
  const std::pair<const char*, const std::optional<bool>*> flags[] = {
      {"CanDownload", &can_download}, {"CanPreview", &can_preview}, {"CanUpload", &can_upload},
      {"CanComment", &can_comment}, {"CanAnnotate", &can_annotate}, {"CanRename", &can_rename},
      {"CanDelete", &can_delete}, {"CanShare", &can_share}, {"CanInviteCollaborator", &can_invite_collaborator},
      {"CanSetShareAccess", &can_set_share_access}};
  std::string out = "{";
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    out += " ";
    out += flags[i].first;
    out += ':';
    out += bool_to_string(*flags[i].second);
    // A comma follows each flag but the last, which gets the space before the closing brace, as in
    // "{ CanDownload:true, ... CanSetShareAccess:<nil> }".
    out += i + 1 < std::size(flags) ? "," : " ";
  }
  return out + "}";
}

void SharedLink::json_write(base::json::Writer& w) const {
  // The field-by-field form, except that the remove-password mark writes "password" as null.
  w.begin_object();
  // Visits the fields in the order of json_fields(), so a null password appears where the normal
  // one would. Fields added there are picked up without a change here.
  base::apply_fields([&](const auto&... f) {
    auto one = [&](const auto& fl) {
      // The return below leaves only the inner lambda for this one field; any fields after it are
      // still written. Without the mark, an absent password is dropped by its omit_empty.
      if (fl.key == "password" && delete_password) {
        w.key("password");
        w.null();
        return;
      }
      base::json::detail::write_field(w, *this, fl);
    };
    (one(f), ...);
  }, json_fields());
  w.end_object();
}

std::string SharedLink::to_string() const {
  return "{ Url:" + box::to_string(url) + ", DownloadUrl:" + box::to_string(download_url) +
         ", VanityUrl:" + box::to_string(vanity_url) + ", IsPasswordEnabled:" + bool_to_string(is_password_enabled) +
         ", UnsharedAt:" + time_to_string(unshared_at) + ", DownloadCount:" + int_to_string(download_count) +
         ", PreviewCount:" + int_to_string(preview_count) + ", Access:" + box::to_string(access) +
         ", Permissions:" + record_text(permissions) + ", Password:" + box::to_string(password) + "}";
}

std::string WatermarkInfo::to_string() const {
  // The leading std::string is needed because a literal and the const char* from the conditional
  // cannot be added together.
  return std::string("{ IsWatermarked:") + (is_watermarked ? "true" : "false") + " }";
}

// The record stores nothing, so a present one is written as an empty object whatever was read.
void Metadata::json_write(base::json::Writer& w) const {
  w.begin_object();
  w.end_object();
}

std::string FolderUploadEmail::to_string() const {
  return "{ Access:" + (access ? access->value : std::string("<nil>")) + ", Email:" + box::to_string(email) + " }";
}

void set_access(std::optional<FolderUploadEmail>& e, FolderUploadEmailAccess a) {
  if (e) e->access = std::move(a);
}

void FileVersion::json_write(base::json::Writer& w) const { write_fields(w, *this, json_fields()); }

void Enterprise::json_write(base::json::Writer& w) const {
  // Null stands for the whole value, so this has to be decided before begin_object.
  if (type.value == "rolledout") {
    w.null();
    return;
  }
  w.begin_object();
  w.key("type");
  w.string(type.value);
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.end_object();
}

std::string Folder::to_string() const {
  // The qualified call picks the base part's text; a plain to_string() would call this method
  // again without end. The base text keeps its own braces, so the result starts with "{ { Type:".
  std::string out = "{ " + ItemMini::to_string() + ",";
  // Appends one " key:value" piece and a comma, or a space for the last one. A field added at the
  // end must take over the last flag from "Metadata".
  auto add = [&](const char* key, const std::string& value, bool last = false) {
    out += " ";
    out += key;
    out += ":" + value + (last ? " " : ",");
  };
  add("CreatedAt", time_to_string(created_at));
  add("ModifiedAt", time_to_string(modified_at));
  add("Description", box::to_string(description));
  // The size goes through float6, so 1024 prints as "1024.000000".
  add("Size", float6(size));
  add("PathCollection", record_text(path_collection));
  add("CreatedBy", record_text(created_by));
  add("ModifiedBy", record_text(modified_by));
  add("TrashedAt", time_to_string(trashed_at));
  add("PurgedAt", time_to_string(purged_at));
  add("ContentCreatedAt", time_to_string(content_created_at));
  add("ContentModifiedAt", time_to_string(content_modified_at));
  add("ExpiresAt", time_to_string(expires_at));
  add("OwnedBy", record_text(owned_by));
  add("SharedLink", record_text(shared_link));
  add("FolderUploadEmail", record_text(folder_upload_email));
  add("Parent", record_text(parent));
  add("ItemStatus", box::to_string(item_status));
  add("ItemCollection", record_text(item_collection));
  add("SyncState", box::to_string(sync_state));
  add("HasCollaborations", bool_to_string(has_collaborations));
  add("Permissions", record_text(permissions));
  add("Tags", list_text(tags));
  add("CanNonOwnersInvite", bool_to_string(can_non_owners_invite));
  add("IsExternallyOwned", bool_to_string(is_externally_owned));
  add("IsCollaborationRestrictedToEnterprise", bool_to_string(is_collaboration_restricted_to_enterprise));
  add("AllowedSharedLinkAccessLevels", list_text(allowed_shared_link_access_levels));
  add("AllowedInviteeRole", list_text(allowed_invitee_role));
  add("WatermarkInfo", record_text(watermark_info));
  add("Metadata", record_text(metadata), true);
  return out + "}";
}

// Type is a plain optional text here, while status and role are text kinds, hence the different
// helpers. The label for modified_at is "Modified", unlike "ModifiedAt" in a folder's text.
std::string Collaboration::to_string() const {
  return "{ Type:" + box::to_string(type) + ", ID:" + box::to_string(id) + ", CreatedBy:" + record_text(created_by) +
         ", CreatedAt:" + time_to_string(created_at) + ", Modified:" + time_to_string(modified_at) +
         ", ExpiresAt:" + time_to_string(expires_at) + ", Status:" + kind_text(status) +
         ", AccessibleBy:" + record_text(accessible_by) + ", InviteEmail:" + box::to_string(invite_email) +
         ", Role:" + kind_text(role) + ", AcknowledgedAt:" + time_to_string(acknowledged_at) +
         ", Item:" + record_text(item) + ", CanViewPath:" + bool_to_string(can_view_path) + " }";
}

}  // namespace box
