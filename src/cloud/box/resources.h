// The resource records of the Box client: files, folders, users, groups, group memberships
// and collaborations, as the service's JSON carries them. Each holds the link to the
// connection its calls go through (never written to JSON) and, where setters exist, the mask
// of the fields they changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cloud/box/records.h"

namespace box {

struct Lock {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<UserGroupMini> created_by;
  std::optional<Time> created_at;
  std::optional<Time> expires_at;
  std::optional<bool> is_download_prevented;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple{field("type", &Lock::type, omit_empty),
                      field("id", &Lock::id, omit_empty),
                      field("created_by", &Lock::created_by, omit_empty),
                      field("created_at", &Lock::created_at, omit_empty),
                      field("expires_at", &Lock::expires_at, omit_empty),
                      field("is_download_prevented", &Lock::is_download_prevented, omit_empty)};
  }
};

class File : public ItemMini, public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<FileVersion> file_version;
  std::optional<std::string> sha1;
  std::optional<std::string> description;
  double size = 0;
  std::optional<PathCollection> path_collection;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<Time> trashed_at;
  std::optional<Time> purged_at;
  std::optional<Time> content_created_at;
  std::optional<Time> content_modified_at;
  std::optional<Time> expires_at;
  std::optional<UserGroupMini> created_by;
  std::optional<UserGroupMini> modified_by;
  std::optional<UserGroupMini> owned_by;
  std::optional<SharedLink> shared_link;
  std::optional<ItemMini> parent;
  std::optional<std::string> item_status;
  std::optional<std::string> version_number;
  std::optional<std::int64_t> comment_count;
  std::optional<Permissions> permissions;
  std::vector<std::string> tags;
  std::optional<Lock> lock;
  std::optional<std::string> extension;
  std::optional<bool> is_package;
  std::optional<std::string> expiring_embed_link;
  std::optional<WatermarkInfo> watermark_info;
  std::vector<std::string> allowed_invitee_role;
  std::optional<bool> is_externally_owned;
  std::optional<bool> has_collaborations;
  std::optional<Metadata> metadata;
  std::uint64_t changed_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple_cat(
        ItemMini::json_fields(),
        std::tuple{field("file_version", &File::file_version, omit_empty),
                   field("sha1", &File::sha1, omit_empty),
                   field("description", &File::description, omit_empty),
                   field("size", &File::size, omit_empty),
                   field("path_collection", &File::path_collection, omit_empty),
                   field("created_at", &File::created_at, omit_empty),
                   field("modified_at", &File::modified_at, omit_empty),
                   field("trashed_at", &File::trashed_at, omit_empty),
                   field("purged_at", &File::purged_at, omit_empty),
                   field("content_created_at", &File::content_created_at, omit_empty),
                   field("content_modified_at", &File::content_modified_at, omit_empty),
                   field("expires_at", &File::expires_at, omit_empty),
                   field("created_by", &File::created_by, omit_empty),
                   field("modified_by", &File::modified_by, omit_empty),
                   field("owned_by", &File::owned_by, omit_empty),
                   field("shared_link", &File::shared_link, omit_empty),
                   field("parent", &File::parent, omit_empty),
                   field("item_status", &File::item_status, omit_empty),
                   field("version_number", &File::version_number, omit_empty),
                   field("comment_count", &File::comment_count, omit_empty),
                   field("permissions", &File::permissions, omit_empty),
                   field("tags", &File::tags, omit_empty),
                   field("lock", &File::lock, omit_empty),
                   field("extension", &File::extension, omit_empty),
                   field("is_package", &File::is_package, omit_empty),
                   field("expiring_embed_link", &File::expiring_embed_link, omit_empty),
                   field("watermark_info", &File::watermark_info, omit_empty),
                   field("allowed_invitee_roles", &File::allowed_invitee_role, omit_empty),
                   field("is_externally_owned", &File::is_externally_owned, omit_empty),
                   field("has_collaborations", &File::has_collaborations, omit_empty),
                   field("metadata", &File::metadata, omit_empty)});
  }
  BoxResourceType resource_type() const override { return BoxResourceType::file; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const { return ItemMini::to_string(); }
};

class Folder : public ItemMini, public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<std::string> description;
  double size = 0;
  std::optional<PathCollection> path_collection;
  std::optional<UserGroupMini> created_by;
  std::optional<UserGroupMini> modified_by;
  std::optional<Time> trashed_at;
  std::optional<Time> purged_at;
  std::optional<Time> content_created_at;
  std::optional<Time> content_modified_at;
  std::optional<Time> expires_at;
  std::optional<UserGroupMini> owned_by;
  std::optional<SharedLink> shared_link;
  std::optional<FolderUploadEmail> folder_upload_email;
  std::optional<ItemMini> parent;
  std::optional<std::string> item_status;
  std::optional<ItemCollection> item_collection;
  std::optional<std::string> sync_state;
  std::optional<bool> has_collaborations;
  std::optional<Permissions> permissions;
  std::vector<std::string> tags;
  std::optional<bool> can_non_owners_invite;
  std::optional<bool> is_externally_owned;
  std::optional<bool> is_collaboration_restricted_to_enterprise;
  std::vector<std::string> allowed_shared_link_access_levels;
  std::vector<std::string> allowed_invitee_role;
  std::optional<WatermarkInfo> watermark_info;
  std::optional<Metadata> metadata;
  std::uint64_t changed_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple_cat(
        ItemMini::json_fields(),
        std::tuple{field("created_at", &Folder::created_at, omit_empty),
                   field("modified_at", &Folder::modified_at, omit_empty),
                   field("description", &Folder::description, omit_empty),
                   field("size", &Folder::size, omit_empty),
                   field("path_collection", &Folder::path_collection, omit_empty),
                   field("created_by", &Folder::created_by, omit_empty),
                   field("modified_by", &Folder::modified_by, omit_empty),
                   field("trashed_at", &Folder::trashed_at, omit_empty),
                   field("purged_at", &Folder::purged_at, omit_empty),
                   field("content_created_at", &Folder::content_created_at, omit_empty),
                   field("content_modified_at", &Folder::content_modified_at, omit_empty),
                   field("expires_at", &Folder::expires_at, omit_empty),
                   field("owned_by", &Folder::owned_by, omit_empty),
                   field("shared_link", &Folder::shared_link, omit_empty),
                   field("folder_upload_email", &Folder::folder_upload_email, omit_empty),
                   field("parent", &Folder::parent, omit_empty),
                   field("item_status", &Folder::item_status, omit_empty),
                   field("item_collection", &Folder::item_collection, omit_empty),
                   field("sync_state", &Folder::sync_state, omit_empty),
                   field("has_collaborations", &Folder::has_collaborations, omit_empty),
                   field("permissions", &Folder::permissions, omit_empty),
                   field("tags", &Folder::tags, omit_empty),
                   field("can_non_owners_invite", &Folder::can_non_owners_invite, omit_empty),
                   field("is_externally_owned", &Folder::is_externally_owned, omit_empty),
                   field("is_collaboration_restricted_to_enterprise",
                         &Folder::is_collaboration_restricted_to_enterprise, omit_empty),
                   field("allowed_shared_link_access_levels", &Folder::allowed_shared_link_access_levels, omit_empty),
                   field("allowed_invitee_roles", &Folder::allowed_invitee_role, omit_empty),
                   field("watermark_info", &Folder::watermark_info, omit_empty),
                   field("metadata", &Folder::metadata, omit_empty)});
  }
  BoxResourceType resource_type() const override { return BoxResourceType::folder; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const;
};

class User : public UserGroupMini, public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<std::string> language;
  std::optional<std::string> timezone;
  std::int64_t space_amount = 0;
  std::int64_t space_used = 0;
  std::int64_t max_upload_size = 0;
  std::optional<UserStatus> status;
  std::optional<std::string> job_title;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> avatar_url;
  std::optional<UserRole> role;
  // Shared with the caller of the setter, so that later changes to the list show.
  std::shared_ptr<std::vector<std::map<std::string, std::string>>> tracking_codes;
  std::optional<bool> can_see_managed_users;
  std::optional<bool> is_sync_enabled;
  std::optional<bool> is_external_collab_restricted;
  std::optional<bool> is_exempt_from_device_limits;
  std::optional<bool> is_exempt_from_login_verification;
  std::optional<Enterprise> enterprise;
  std::optional<std::vector<std::string>> my_tags;
  std::optional<std::string> hostname;
  std::optional<bool> is_platform_access_only;
  std::optional<std::string> external_app_user_id;
  std::optional<bool> is_password_reset_required;
  std::optional<bool> notify_rolled_out;
  std::uint64_t change_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple_cat(
        UserGroupMini::json_fields(),
        std::tuple{field("created_at", &User::created_at, omit_empty),
                   field("modified_at", &User::modified_at, omit_empty),
                   field("language", &User::language, omit_empty),
                   field("timezone", &User::timezone, omit_empty),
                   field("space_amount", &User::space_amount, omit_empty),
                   field("space_used", &User::space_used, omit_empty),
                   field("max_upload_size", &User::max_upload_size, omit_empty),
                   field("status", &User::status, omit_empty),
                   field("job_title", &User::job_title, omit_empty),
                   field("phone", &User::phone, omit_empty),
                   field("address", &User::address, omit_empty),
                   field("avatar_url", &User::avatar_url, omit_empty),
                   field("role", &User::role, omit_empty),
                   field("tracking_codes", &User::tracking_codes, omit_empty),
                   field("can_see_managed_users", &User::can_see_managed_users, omit_empty),
                   field("is_sync_enabled", &User::is_sync_enabled, omit_empty),
                   field("is_external_collab_restricted", &User::is_external_collab_restricted, omit_empty),
                   field("is_exempt_from_device_limits", &User::is_exempt_from_device_limits, omit_empty),
                   field("is_exempt_from_login_verification", &User::is_exempt_from_login_verification, omit_empty),
                   field("enterprise", &User::enterprise, omit_empty),
                   field("my_tags", &User::my_tags, omit_empty),
                   field("hostname", &User::hostname, omit_empty),
                   field("is_platform_access_only", &User::is_platform_access_only, omit_empty),
                   field("external_app_user_id", &User::external_app_user_id, omit_empty),
                   field("is_password_reset_required", &User::is_password_reset_required, omit_empty),
                   field("notify", &User::notify_rolled_out, omit_empty)});
  }
  BoxResourceType resource_type() const override { return BoxResourceType::user; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const { return UserGroupMini::to_string(); }
};

class Group : public UserGroupMini, public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<std::string> provenance;
  std::optional<std::string> external_sync_identifier;
  std::optional<std::string> description;
  std::optional<InvitabilityLevel> invitability_level;
  std::optional<MemberViewabilityLevel> member_viewability_level;
  std::uint64_t change_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple_cat(
        UserGroupMini::json_fields(),
        std::tuple{field("created_at", &Group::created_at, omit_empty),
                   field("modified_at", &Group::modified_at, omit_empty),
                   field("provenance", &Group::provenance, omit_empty),
                   field("external_sync_identifier", &Group::external_sync_identifier, omit_empty),
                   field("description", &Group::description, omit_empty),
                   field("invitability_level", &Group::invitability_level, omit_empty),
                   field("member_viewability_level", &Group::member_viewability_level, omit_empty)});
  }
  BoxResourceType resource_type() const override { return BoxResourceType::group; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const { return UserGroupMini::to_string(); }
};

struct ConfigurablePermissions {
  std::optional<bool> can_run_reports;
  std::optional<bool> can_instant_login;
  std::optional<bool> can_create_accounts;
  std::optional<bool> can_edit_accounts;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple{field("can_run_reports", &ConfigurablePermissions::can_run_reports, omit_empty),
                      field("can_instant_login", &ConfigurablePermissions::can_instant_login, omit_empty),
                      field("can_create_accounts", &ConfigurablePermissions::can_create_accounts, omit_empty),
                      field("can_edit_accounts", &ConfigurablePermissions::can_edit_accounts, omit_empty)};
  }
};

class Membership : public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<UserGroupMini> user;
  std::optional<UserGroupMini> group;
  std::optional<MembershipRole> role;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<ConfigurablePermissions> configurable_permissions;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple{field("type", &Membership::type, omit_empty),
                      field("id", &Membership::id, omit_empty),
                      field("user", &Membership::user, omit_empty),
                      field("group", &Membership::group, omit_empty),
                      field("role", &Membership::role, omit_empty),
                      field("created_at", &Membership::created_at, omit_empty),
                      field("modified_at", &Membership::modified_at, omit_empty),
                      field("configurable_permissions", &Membership::configurable_permissions, omit_empty)};
  }
  BoxResourceType resource_type() const override { return BoxResourceType::group_membership; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
};

class Collaboration : public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<UserGroupMini> created_by;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<Time> expires_at;
  std::optional<CollaborationStatus> status;
  std::optional<UserGroupMini> accessible_by;
  std::optional<std::string> invite_email;
  std::optional<Role> role;
  std::optional<Time> acknowledged_at;
  std::optional<ItemMini> item;
  std::optional<bool> can_view_path;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return std::tuple{field("type", &Collaboration::type, omit_empty),
                      field("id", &Collaboration::id, omit_empty),
                      field("created_by", &Collaboration::created_by, omit_empty),
                      field("created_at", &Collaboration::created_at, omit_empty),
                      field("modified_at", &Collaboration::modified_at, omit_empty),
                      field("expires_at", &Collaboration::expires_at, omit_empty),
                      field("status", &Collaboration::status, omit_empty),
                      field("accessible_by", &Collaboration::accessible_by, omit_empty),
                      field("invite_email", &Collaboration::invite_email, omit_empty),
                      field("role", &Collaboration::role, omit_empty),
                      field("acknowledged_at", &Collaboration::acknowledged_at, omit_empty),
                      field("item", &Collaboration::item, omit_empty),
                      field("can_view_path", &Collaboration::can_view_path, omit_empty)};
  }
  BoxResourceType resource_type() const override { return BoxResourceType::collaboration; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const;
};

}  // namespace box
