// The records the Box service's JSON is read into and request bodies are written from: item
// and user headers, paths, item lists, shared links, permission flags, the text kinds that
// stand for the service's enumerations, and the resource interface every resource record
// implements. An optional field that is absent is left out of JSON; a key missing from an
// answer leaves the field absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "cloud/box/time.h"

namespace box {

class APIConn;

// The kind of a resource record, as Box's "type" member names it.
enum class BoxResourceType : int {
  file = 1,
  file_version = 2,
  folder = 3,
  user = 5,
  group = 6,
  group_membership = 7,
  collaboration = 8,
};

// The link from a resource record to its connection; never part of any JSON form.
struct apiInfo {
  std::shared_ptr<APIConn> api;
};

// Every resource record (file, file version, folder, user, group, membership, collaboration).
class BoxResource {
 public:
  virtual ~BoxResource() = default;
  virtual BoxResourceType resource_type() const = 0;
  // The record as JSON, field by field.
  virtual void json_write(base::json::Writer& w) const = 0;
};

// A text standing for one of the service's enumerations. It holds whatever text the service
// sends or the caller sets; an absent one (std::nullopt) is written as null and renders "<nil>".
template <typename Tag>
struct TextKind {
  std::string value;
  TextKind() = default;
  TextKind(std::string v) : value(std::move(v)) {}
  TextKind(const char* v) : value(v) {}
  bool operator==(const TextKind&) const = default;
  bool operator==(std::string_view s) const { return value == s; }
  void json_write(base::json::Writer& w) const { w.string(value); }
  base::Result<void> json_read(const base::json::Value& v) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::fail("json: cannot unmarshal " + std::string(v.kind_name()) + " into a text");
    value = v.as_string();
    return {};
  }
  std::string to_string() const { return value; }
};

using ItemType = TextKind<struct ItemTypeTag>;
using UserGroupType = TextKind<struct UserGroupTypeTag>;
using Role = TextKind<struct RoleTag>;
using UserStatus = TextKind<struct UserStatusTag>;
using UserRole = TextKind<struct UserRoleTag>;
using EnterpriseType = TextKind<struct EnterpriseTypeTag>;
using CollaborationStatus = TextKind<struct CollaborationStatusTag>;
using InvitabilityLevel = TextKind<struct InvitabilityLevelTag>;
using MemberViewabilityLevel = TextKind<struct MemberViewabilityLevelTag>;
using MembershipRole = TextKind<struct MembershipRoleTag>;

// Who may send files to a folder's upload address. Reading keeps only "open" and
// "collaborators"; any other text, and null, reads as the empty text.
struct FolderUploadEmailAccess {
  std::string value;
  FolderUploadEmailAccess() = default;
  FolderUploadEmailAccess(std::string v) : value(std::move(v)) {}
  FolderUploadEmailAccess(const char* v) : value(v) {}
  bool operator==(const FolderUploadEmailAccess&) const = default;
  void json_write(base::json::Writer& w) const { w.string(value); }
  base::Result<void> json_read(const base::json::Value& v);
  std::string to_string() const { return value; }
};

// The text functions of the records' renderings: the value, or "<nil>" when absent.
std::string to_string(const std::optional<std::string>& s);
std::string time_to_string(const std::optional<Time>& t);
std::string bool_to_string(const std::optional<bool>& b);
std::string int_to_string(const std::optional<std::int64_t>& i);

struct ItemMini {
  std::optional<ItemType> type;
  std::optional<std::string> id;
  std::optional<std::string> sequence_id;
  std::optional<std::string> etag;
  std::optional<std::string> name;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("type", &ItemMini::type, omit_empty), field("id", &ItemMini::id, omit_empty),
                        field("sequence_id", &ItemMini::sequence_id, omit_empty),
                        field("etag", &ItemMini::etag, omit_empty), field("name", &ItemMini::name, omit_empty)};
  }
  std::string to_string() const;
};

struct UserGroupMini {
  std::optional<UserGroupType> type;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> login;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("type", &UserGroupMini::type, omit_empty), field("id", &UserGroupMini::id, omit_empty),
                        field("name", &UserGroupMini::name, omit_empty),
                        field("login", &UserGroupMini::login, omit_empty)};
  }
  // True exactly when the type is present and is "user".
  bool is_user() const { return type && type->value == "user"; }
  std::string to_string() const;
};

struct PathCollection {
  std::int64_t total_count = 0;
  std::vector<ItemMini> entries;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("total_count", &PathCollection::total_count), field("entries", &PathCollection::entries)};
  }
  std::string to_string() const;
};

// One page of the resources inside a folder. Reading appends the entries to those already
// held; an entry of a kind outside the resource table (a web link) is skipped, while an entry
// without a kind, or one that is not JSON, fails the reading.
struct ItemCollection {
  std::int64_t total_count = 0;
  std::vector<std::shared_ptr<BoxResource>> entries;
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  base::Result<void> json_read(const base::json::Value& v);
  void json_write(base::json::Writer& w) const;
  std::string to_string() const;
};

struct Permissions {
  std::optional<bool> can_download;
  std::optional<bool> can_preview;
  std::optional<bool> can_upload;
  std::optional<bool> can_comment;
  std::optional<bool> can_annotate;
  std::optional<bool> can_rename;
  std::optional<bool> can_delete;
  std::optional<bool> can_share;
  std::optional<bool> can_invite_collaborator;
  std::optional<bool> can_set_share_access;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("can_download", &Permissions::can_download, omit_empty),
                        field("can_preview", &Permissions::can_preview, omit_empty),
                        field("can_upload", &Permissions::can_upload, omit_empty),
                        field("can_comment", &Permissions::can_comment, omit_empty),
                        field("can_annotate", &Permissions::can_annotate, omit_empty),
                        field("can_rename", &Permissions::can_rename, omit_empty),
                        field("can_delete", &Permissions::can_delete, omit_empty),
                        field("can_share", &Permissions::can_share, omit_empty),
                        field("can_invite_collaborator", &Permissions::can_invite_collaborator, omit_empty),
                        field("can_set_share_access", &Permissions::can_set_share_access, omit_empty)};
  }
  std::string to_string() const;
};

struct SharedLink {
  std::optional<std::string> url;
  std::optional<std::string> download_url;
  std::optional<std::string> vanity_url;
  std::optional<bool> is_password_enabled;
  std::optional<Time> unshared_at;
  std::optional<std::int64_t> download_count;
  std::optional<std::int64_t> preview_count;
  std::optional<std::string> access;
  std::optional<Permissions> permissions;
  std::optional<std::string> password;
  // The remove-password mark: writes "password" as null whatever Password holds. Never read.
  bool delete_password = false;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("url", &SharedLink::url, omit_empty),
                        field("download_url", &SharedLink::download_url, omit_empty),
                        field("vanity_url", &SharedLink::vanity_url, omit_empty),
                        field("is_password_enabled", &SharedLink::is_password_enabled, omit_empty),
                        field("unshared_at", &SharedLink::unshared_at, omit_empty),
                        field("download_count", &SharedLink::download_count, omit_empty),
                        field("preview_count", &SharedLink::preview_count, omit_empty),
                        field("access", &SharedLink::access, omit_empty),
                        field("permissions", &SharedLink::permissions, omit_empty),
                        field("password", &SharedLink::password, omit_empty)};
  }
  void json_write(base::json::Writer& w) const;
  std::string to_string() const;
};

struct WatermarkInfo {
  bool is_watermarked = false;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("is_watermarked", &WatermarkInfo::is_watermarked)};
  }
  std::string to_string() const;
};

// Whatever an answer carries under "metadata" is read and dropped.
struct Metadata {
  void json_write(base::json::Writer& w) const;
  base::Result<void> json_read(const base::json::Value&) { return {}; }
  std::string to_string() const { return "{ Not Implemented }"; }
};

struct FolderUploadEmail {
  std::optional<FolderUploadEmailAccess> access;
  std::optional<std::string> email;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("access", &FolderUploadEmail::access, omit_empty),
                        field("email", &FolderUploadEmail::email, omit_empty)};
  }
  std::string to_string() const;
};
// Sets the access of a present record; an absent one stays absent.
void set_access(std::optional<FolderUploadEmail>& e, FolderUploadEmailAccess access);

class FileVersion : public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::string type;
  std::string id;
  std::string sha1;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("type", &FileVersion::type, omit_empty), field("id", &FileVersion::id, omit_empty),
                        field("sha1", &FileVersion::sha1, omit_empty)};
  }
  BoxResourceType resource_type() const override { return BoxResourceType::file_version; }
  void json_write(base::json::Writer& w) const override;
};

// The enterprise of a user. Written as null when its type is "rolledout" (how an update asks
// for the roll-out from the enterprise), else with all three keys.
struct Enterprise {
  EnterpriseType type;
  std::string id;
  std::string name;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("type", &Enterprise::type), field("id", &Enterprise::id), field("name", &Enterprise::name)};
  }
  void json_write(base::json::Writer& w) const;
};

// Writes the members of `fields` of `obj` as one JSON object: the field-by-field form for
// records that also have hooks of their own.
template <typename T, typename Fields>
void write_fields(base::json::Writer& w, const T& obj, const Fields& fields) {
  w.begin_object();
  base::apply_fields([&](const auto&... f) { (base::json::detail::write_field(w, obj, f), ...); }, fields);
  w.end_object();
}

}  // namespace box
