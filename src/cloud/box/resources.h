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
#include <vector>

#include "cloud/box/records.h"
#include "cloud/box/request.h"

namespace box {

// Named ahead of their definitions because File, Folder and Group mention them in return types.
// Declaring such a function does not need the complete class.
class Collaboration;
class Membership;

// One page of a list answer; the entries are bound to the caller's connection.
template <typename T>
struct Page {
  // Entries are shared, so a caller may keep one after the page itself is gone.
  std::vector<std::shared_ptr<T>> entries;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::int64_t total_count = 0;
};

// The whole content of an upload, read from a source (0 bytes: its end).
using ContentSource = http::BodySource;

// Stored by value in File::lock. It is not a BoxResource, so it has no kind to dispatch on and no
// connection of its own.
struct Lock {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<UserGroupMini> created_by;
  std::optional<Time> created_at;
  std::optional<Time> expires_at;
  // Optional, so that "not given" stays apart from an explicit false.
  std::optional<bool> is_download_prevented;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // JSON keys and members are paired by hand: renaming a member leaves the JSON as it was, and a
    // new member takes no part until it is listed here.
    return base::Fields{field("type", &Lock::type, omit_empty),
                        field("id", &Lock::id, omit_empty),
                        field("created_by", &Lock::created_by, omit_empty),
                        field("created_at", &Lock::created_at, omit_empty),
                        field("expires_at", &Lock::expires_at, omit_empty),
                        field("is_download_prevented", &Lock::is_download_prevented, omit_empty)};
  }
};

// Serves both as decoded answer and as the handle for file calls. ItemMini supplies the short form
// shared with Folder, and BoxResource the virtual interface through which code that knows just the
// base finds the kind. The calls are const and take the target's id as an argument, so one bound
// File can make calls about many files.
class File : public ItemMini, public BoxResource {
 public:
  // Null in a record fresh from parse_resource; set_api_info or new_file fills it. It must be set
  // before the record is used to make calls.
  std::shared_ptr<apiInfo> api_info;
  // A record of its own kind with its own api_info. Binding the File sets just the File's link and
  // does not reach into this one.
  std::optional<FileVersion> file_version;
  std::optional<std::string> sha1;
  std::optional<std::string> description;
  // A double holds whole numbers exactly up to 2^53. The default 0 does not tell an empty file
  // from an answer without a size.
  double size = 0;
  std::optional<PathCollection> path_collection;
  // The dates are optional, so a date left out of the answer stays apart from a zero Time.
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
  // Filled by the three set_shared_link functions. Two mask bits belong to it: one for the link
  // and one for its download permission.
  std::optional<SharedLink> shared_link;
  std::optional<ItemMini> parent;
  // Kept as text and not as an enum, so a status this client has no name for can still be held.
  std::optional<std::string> item_status;
  // Text, unlike comment_count, so it has to be converted before it is compared as a number.
  std::optional<std::string> version_number;
  // No value means the count was not given; 0 means there are no comments.
  std::optional<std::int64_t> comment_count;
  std::optional<Permissions> permissions;
  // A plain list looks the same whether it was left out or emptied. For an update it is the kTags
  // bit that marks a list the caller has set, an empty one included.
  std::vector<std::string> tags;
  std::optional<Lock> lock;
  std::optional<std::string> extension;
  std::optional<bool> is_package;
  std::optional<std::string> expiring_embed_link;
  std::optional<WatermarkInfo> watermark_info;
  // The member name is singular but its JSON key is "allowed_invitee_roles".
  std::vector<std::string> allowed_invitee_role;
  std::optional<bool> is_externally_owned;
  std::optional<bool> has_collaborations;
  std::optional<Metadata> metadata;
  // Zero in a new or decoded record, since no JSON key leads to it. A File with a new name and a
  // new parent has kName | kParent = 0x21.
  std::uint64_t changed_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // The short form's fields come first, then the ones declared here. api_info and changed_flag
    // are left out on purpose, which keeps the connection link and the bookkeeping out of
    // json_write.
    return base::join(
        ItemMini::json_fields(),
        base::Fields{field("file_version", &File::file_version, omit_empty),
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
  // Changed-field bits of update_req.
  static constexpr std::uint64_t kName = 0x1, kDescription = 0x2, kSharedLink = 0x4, kSharedLinkDownload = 0x8,
                                 kTags = 0x10, kParent = 0x20;

  // The setters return the record itself, so that several changes can be chained before one
  // update.
  File& set_name(std::string name);
  File& set_description(std::string description);
  // A zero `unshared_at` means none. The password is kept only when enabled and not empty; a
  // disabled password sets the remove-password mark.
  File& set_shared_link_open(std::string password, bool password_enabled, Time unshared_at,
                             std::optional<bool> can_download);
  // Takes no password, unlike the open link: a password can be given just through
  // set_shared_link_open.
  File& set_shared_link_company(Time unshared_at, std::optional<bool> can_download);
  // Takes neither a password nor a download permission, so neither can be chosen for this kind of
  // link.
  File& set_shared_link_collaborators(Time unshared_at);
  // Takes the complete new list; there is no call here to add or remove a single tag.
  File& set_tags(std::vector<std::string> tags);
  // Takes the id of the new parent folder. Folder has no such setter and no mask bit for a parent.
  File& set_parent(std::string folder_id);

  // The functions ending in _req hand out the Request and leave the sending to the caller, who can
  // first add as_user or turn it into a batch entry with marshal_json. They return a plain
  // pointer, so problems such as an unusable address come to light in send.
  std::shared_ptr<Request> get_file_info_req(const std::string& file_id, bool want_embed_link,
                                             const std::vector<std::string>& fields) const;
  // The result is a new record; this one is const here and does not take over the answer.
  base::Result<std::shared_ptr<File>> get_file_info(const std::string& file_id, bool want_embed_link,
                                                    const std::vector<std::string>& fields) const;
  // The answer itself on 200, its body unread. A 202 (not ready yet) is the error coded
  // "file-not-ready", with the Retry-After value in its text and the body attached.
  base::Result<Response> download_file(const std::string& file_id, const std::string& version,
                                       const std::string& box_api) const;
  // There is no _req form of the uploads, of download_file or of preflight_check, so these cannot
  // be handed to marshal_json through this class. The dates and the checksum are optional and come
  // from the caller; nothing here says they are worked out from the content.
  base::Result<std::shared_ptr<File>> upload_file(const std::string& file_name, const ContentSource& content,
                                                  const std::string& parent_folder_id,
                                                  std::optional<Time> created, std::optional<Time> modified,
                                                  std::optional<std::string> md5) const;
  // The version to replace is found by file_id, so the name is optional here while upload_file
  // requires one. if_match is optional too, whereas update_req takes it as a plain string.
  base::Result<std::shared_ptr<File>> upload_file_version(const std::string& file_id, const ContentSource& content,
                                                          std::optional<std::string> file_name,
                                                          std::optional<Time> modified,
                                                          std::optional<std::string> if_match,
                                                          std::optional<std::string> md5) const;
  // changed_flag decides which members go into the body. Assigning a member directly, without its
  // setter, leaves the mask as it was, so the update would not carry that change.
  std::shared_ptr<Request> update_req(const std::string& file_id, const std::string& if_match,
                                      const std::vector<std::string>& fields) const;
  // A const call, so the mask is not cleared after success: a second update from the same record
  // carries the same changes again. Use a new record for an unrelated change.
  base::Result<std::shared_ptr<File>> update(const std::string& file_id, const std::string& if_match,
                                             const std::vector<std::string>& fields) const;
  // There are three outcomes: an error, true and false. Testing the Result itself tells just that
  // there was no error; the answer is the bool inside it. The size may be left out when it is not
  // known.
  base::Result<bool> preflight_check(const std::string& name, const std::string& parent_folder_id,
                                     std::optional<std::int64_t> size) const;
  // Takes an if_match value like update_req, so a delete can be tied to a known state of the file.
  std::shared_ptr<Request> delete_req(const std::string& file_id, const std::string& if_match) const;
  // The trailing underscore is needed because delete is a C++ keyword. Success carries no value.
  base::Result<void> delete_(const std::string& file_id, const std::string& if_match) const;
  // name and version are plain strings, not optionals, so there is no separate "not given" state
  // for them.
  std::shared_ptr<Request> copy_req(const std::string& file_id, const std::string& parent_folder_id,
                                    const std::string& name, const std::string& version,
                                    const std::vector<std::string>& fields) const;
  // The returned record is separate from this one, which stays as it was.
  base::Result<std::shared_ptr<File>> copy(const std::string& file_id, const std::string& parent_folder_id,
                                           const std::string& name, const std::string& version,
                                           const std::vector<std::string>& fields) const;
  // Both lock settings are optional: a lock without an end date and one with no choice about
  // downloads can be asked for without made-up values.
  std::shared_ptr<Request> lock_file_req(const std::string& file_id, std::optional<Time> expires_at,
                                         std::optional<bool> is_download_prevented,
                                         const std::vector<std::string>& fields) const;
  // The lock can be seen in the returned File; the lock member of this record is not changed.
  base::Result<std::shared_ptr<File>> lock_file(const std::string& file_id, std::optional<Time> expires_at,
                                                std::optional<bool> is_download_prevented,
                                                const std::vector<std::string>& fields) const;
  // Needs no lock id, just the file's.
  std::shared_ptr<Request> unlock_file_req(const std::string& file_id, const std::vector<std::string>& fields) const;
  // This record's own lock member stays filled after success, since the call is const; read the
  // state from the returned File.
  base::Result<std::shared_ptr<File>> unlock_file(const std::string& file_id,
                                                  const std::vector<std::string>& fields) const;
  // `fields` absent: no fields query; present, even empty: "&" and the fields query.
  std::shared_ptr<Request> collaborations_req(const std::string& file_id, const std::string& marker,
                                              std::int64_t limit,
                                              const std::optional<std::vector<std::string>>& fields) const;
  // The collaborations and the next marker ("" when none).
  base::Result<std::pair<std::vector<std::shared_ptr<Collaboration>>, std::string>> collaborations(
      const std::string& file_id, const std::string& marker, std::int64_t limit,
      const std::optional<std::vector<std::string>>& fields) const;

  // Must name this very class. set_api_info and unmarshal_json_box_resource_wrapper cast the base
  // reference according to this value without a further check, so a wrong one would be undefined
  // behavior.
  BoxResourceType resource_type() const override { return BoxResourceType::file; }
  // Virtual, so a File held as a BoxResource still writes its full table. The change mask plays no
  // part: this writes the record, not an update body.
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  // Works on the ItemMini part of the record, without the members declared in File.
  std::string to_string() const { return ItemMini::to_string(); }
};

// Built like File: decoded answer, handle for folder calls and collector of changes in one. The
// two classes differ in their mask bits, in the settings an update can carry and in how
// collaborations are listed, so code cannot be moved from one to the other unchecked.
class Folder : public ItemMini, public BoxResource {
 public:
  // As in File, null until set_api_info or new_folder fills it.
  std::shared_ptr<apiInfo> api_info;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<std::string> description;
  // As in File, 0 is also the value when no size was given.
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
  // set_folder_upload_email_access takes an access level and no address, so the address can be
  // read from an answer but has no setter.
  std::optional<FolderUploadEmail> folder_upload_email;
  std::optional<ItemMini> parent;
  std::optional<std::string> item_status;
  // The items embedded in the folder's own answer. folder_item reads them page by page instead and
  // returns full records, where these are part of this record.
  std::optional<ItemCollection> item_collection;
  // Plain text both here and in set_sync_state, so the caller is responsible for passing a word
  // the service knows.
  std::optional<std::string> sync_state;
  std::optional<bool> has_collaborations;
  std::optional<Permissions> permissions;
  // As with File::tags, an empty list has no "not given" state; the kTags bit makes the difference
  // in an update.
  std::vector<std::string> tags;
  std::optional<bool> can_non_owners_invite;
  std::optional<bool> is_externally_owned;
  std::optional<bool> is_collaboration_restricted_to_enterprise;
  std::vector<std::string> allowed_shared_link_access_levels;
  // Singular here, plural in the JSON key, the same as in File.
  std::vector<std::string> allowed_invitee_role;
  std::optional<WatermarkInfo> watermark_info;
  std::optional<Metadata> metadata;
  // Uses the constants of this class. A mask from a File means something else here even where the
  // number is the same.
  std::uint64_t changed_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // api_info and changed_flag are not listed, so json_write does not put them out.
    return base::join(
        ItemMini::json_fields(),
        base::Fields{field("created_at", &Folder::created_at, omit_empty),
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
  // The values are not those of File: 0x8 marks the upload email here but the download permission
  // there, 0x20 the download permission here but the parent there, and tags are 0x40 against 0x10.
  // A new bit has to be free within this class.
  static constexpr std::uint64_t kName = 0x1, kDescription = 0x2, kSharedLink = 0x4, kFolderUploadEmail = 0x8,
                                 kSyncState = 0x10, kSharedLinkDownload = 0x20, kTags = 0x40,
                                 kCanNonOwnersInvite = 0x80, kRestrictedToEnterprise = 0x100;

  // The setters chain as in File and prepare the next update_req.
  Folder& set_name(std::string name);
  Folder& set_description(std::string description);
  Folder& set_shared_link_open(std::string password, bool password_enabled, Time unshared_at,
                               std::optional<bool> can_download);
  // The password parameter exists just in the open form, as in File.
  Folder& set_shared_link_company(Time unshared_at, std::optional<bool> can_download);
  Folder& set_shared_link_collaborators(Time unshared_at);
  // Changes the access level alone.
  Folder& set_folder_upload_email_access(FolderUploadEmailAccess access);
  // No check against a list of states is possible from the type: an enum is used for the upload
  // access, a string here.
  Folder& set_sync_state(std::string state);
  Folder& set_tags(std::vector<std::string> tags);
  // A plain bool, so the setter can say yes or no but cannot take the setting back to "not given".
  // That takes clearing the member and its bit by hand.
  Folder& set_can_non_owners_invite(bool b);
  // Its bit, 0x100, is the ninth, so the mask no longer fits in one byte.
  Folder& set_is_collaboration_restricted_to_enterprise(bool b);

  // folder_id is an argument, so the record need not describe the folder that is asked about.
  std::shared_ptr<Request> get_info_req(const std::string& folder_id, const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<Folder>> get_info(const std::string& folder_id,
                                                 const std::vector<std::string>& fields) const;
  // Asks for one page. The next one takes a new request with a larger offset.
  std::shared_ptr<Request> folder_item_req(const std::string& folder_id, std::int64_t offset, std::int64_t limit,
                                           const std::string& sort, const std::string& sort_dir,
                                           const std::vector<std::string>& fields) const;
  // One page. Entries of kinds outside the resource table (web links) are skipped; the counts
  // are as the service sent them.
  base::Result<Page<BoxResource>> folder_item(const std::string& folder_id, std::int64_t offset, std::int64_t limit,
                                              const std::string& sort, const std::string& sort_dir,
                                              const std::vector<std::string>& fields) const;
  // The name and the parent are arguments, so nothing has to be set on this record first.
  std::shared_ptr<Request> create_req(const std::string& parent_folder_id, const std::string& name,
                                      const std::vector<std::string>& fields) const;
  // Returns the new folder as its own record; this one does not turn into it.
  base::Result<std::shared_ptr<Folder>> create(const std::string& parent_folder_id, const std::string& name,
                                               const std::vector<std::string>& fields) const;
  // Has no if_match, unlike File's update_req, while delete_req below does take one. The changes
  // come from the setters through changed_flag.
  std::shared_ptr<Request> update_req(const std::string& folder_id, const std::vector<std::string>& fields) const;
  // Const, so the mask survives the call and would go into the next update from this record as
  // well.
  base::Result<std::shared_ptr<Folder>> update(const std::string& folder_id,
                                               const std::vector<std::string>& fields) const;
  // recursive has no default, so a caller has to decide about a folder's contents each time.
  std::shared_ptr<Request> delete_req(const std::string& folder_id, bool recursive, const std::string& if_match) const;
  base::Result<void> delete_(const std::string& folder_id, bool recursive, const std::string& if_match) const;
  // Has no version argument, which File's copy_req takes.
  std::shared_ptr<Request> copy_req(const std::string& folder_id, const std::string& parent_folder_id,
                                    const std::string& new_name, const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<Folder>> copy(const std::string& folder_id, const std::string& parent_folder_id,
                                             const std::string& new_name, const std::vector<std::string>& fields) const;
  // Has no marker and no limit, unlike the request in File.
  std::shared_ptr<Request> collaborations_req(const std::string& folder_id,
                                              const std::vector<std::string>& fields) const;
  // A plain list with no next marker or count, so the caller gets nothing to continue from. File's
  // counterpart returns a pair for that purpose.
  base::Result<std::vector<std::shared_ptr<Collaboration>>> collaborations(
      const std::string& folder_id, const std::vector<std::string>& fields) const;

  // Must stay in step with the class, because casts in the dispatching functions rely on it.
  BoxResourceType resource_type() const override { return BoxResourceType::folder; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const;
};

// Built on UserGroupMini, the short form shared with Group. The record is also the form for
// creating and changing users: the setters fill it, and the create and update calls have no other
// parameters for the user's data.
class User : public UserGroupMini, public BoxResource {
 public:
  std::shared_ptr<apiInfo> api_info;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<std::string> language;
  std::optional<std::string> timezone;
  // These three are plain numbers, so 0 may also mean that the answer had no such field. Of the
  // three just space_amount has a setter; the others are for reading.
  std::int64_t space_amount = 0;
  std::int64_t space_used = 0;
  std::int64_t max_upload_size = 0;
  // An enum, unlike the item_status text of files and folders.
  std::optional<UserStatus> status;
  std::optional<std::string> job_title;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> avatar_url;
  std::optional<UserRole> role;
  // Shared with the caller of the setter, so that later changes to the list show.
  std::shared_ptr<std::vector<std::map<std::string, std::string>>> tracking_codes;
  // The flags from here on are optional, so that an update can tell "not touched" from "switched
  // off".
  std::optional<bool> can_see_managed_users;
  std::optional<bool> is_sync_enabled;
  std::optional<bool> is_external_collab_restricted;
  std::optional<bool> is_exempt_from_device_limits;
  std::optional<bool> is_exempt_from_login_verification;
  std::optional<Enterprise> enterprise;
  // An optional list, unlike File::tags: "not given" and "given but empty" are different states
  // here.
  std::optional<std::vector<std::string>> my_tags;
  std::optional<std::string> hostname;
  std::optional<bool> is_platform_access_only;
  std::optional<std::string> external_app_user_id;
  std::optional<bool> is_password_reset_required;
  // Its JSON key is "notify", not the member's name.
  std::optional<bool> notify_rolled_out;
  // Spelled without the d that File and Folder use. The class declares no named bits for it, so
  // other code should go through the setters and not write numbers into it.
  std::uint64_t change_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // change_flag and api_info are missing from the table, so they stay out of the JSON.
    return base::join(
        UserGroupMini::json_fields(),
        base::Fields{field("created_at", &User::created_at, omit_empty),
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
  // User declares no login or name member of its own, so these two setters work on the inherited
  // UserGroupMini part.
  User& set_login(std::string login);
  User& set_name(std::string name);
  User& set_role(UserRole role);
  User& set_language(std::string language);
  User& set_is_sync_enabled(bool b);
  User& set_job_title(std::string job_title);
  User& set_phone(std::string phone);
  User& set_address(std::string address);
  // Takes 64 bits like the member, since byte counts soon outgrow 32.
  User& set_space_amount(std::int64_t space_amount);
  // Keeps the caller's list itself: later changes to it show in the next body.
  User& set_tracking_codes(std::shared_ptr<std::vector<std::map<std::string, std::string>>> codes);
  // As a plain bool argument, false is a real setting and not a way to unset the flag.
  User& set_can_see_managed_users(bool b);
  User& set_timezone(std::string timezone);
  User& set_is_exempt_from_device_limits(bool b);
  User& set_is_exempt_from_login_verification(bool b);
  User& set_is_external_collab_restricted(bool b);
  User& set_status(UserStatus status);
  User& set_is_password_reset_required(bool b);
  // The argument is the notify choice, not a switch for the roll-out itself: passing false does
  // not mean "do not roll out".
  User& set_roll_out_of_enterprise(bool notify);

  // Has no id argument, unlike get_user_req. The Request can still be given a user with as_user
  // before it is sent.
  std::shared_ptr<Request> get_current_user_req(const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<User>> get_current_user(const std::vector<std::string>& fields) const;
  std::shared_ptr<Request> get_user_req(const std::string& user_id, const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<User>> get_user(const std::string& user_id,
                                               const std::vector<std::string>& fields) const;
  // The new user's data can come just from this record, so call the setters first. tracking_codes
  // is shared with the caller, who must not change the list on another thread while a body is
  // being built.
  std::shared_ptr<Request> create_user_req(const std::vector<std::string>& fields) const;
  // The returned User is a new record. The one that was filled stays as it was and can serve as a
  // pattern for the next user.
  base::Result<std::shared_ptr<User>> create_user(const std::vector<std::string>& fields) const;
  // Names its target by user_id and takes the changes from the setters.
  std::shared_ptr<Request> update_user_req(const std::string& user_id, const std::vector<std::string>& fields) const;
  // Does not reset change_flag, so changes meant for one user would also go to the next one
  // updated from the same record.
  base::Result<std::shared_ptr<User>> update_user(const std::string& user_id,
                                                  const std::vector<std::string>& fields) const;
  // Has the same shape as create_user_req: the data has to be on the record beforehand.
  std::shared_ptr<Request> create_app_user_req(const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<User>> create_app_user(const std::vector<std::string>& fields) const;
  // notify and force are arguments of this one call; this notify has nothing to do with the
  // notify_rolled_out member.
  std::shared_ptr<Request> delete_user_req(const std::string& user_id, bool notify, bool force) const;
  base::Result<void> delete_user(const std::string& user_id, bool notify, bool force) const;
  // Offset and limit are 64 bits wide, where the group listings take 32.
  std::shared_ptr<Request> get_enterprise_users_req(const std::string& filter_term, std::int64_t offset,
                                                    std::int64_t limit, const std::vector<std::string>& fields) const;
  // total_count tells how many there are; the loop over pages is left to the caller.
  base::Result<Page<User>> get_enterprise_users(const std::string& filter_term, std::int64_t offset,
                                                std::int64_t limit, const std::vector<std::string>& fields) const;

  // Must match the class for the casts in set_api_info and the decoding wrapper.
  BoxResourceType resource_type() const override { return BoxResourceType::user; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  // Prints the UserGroupMini part, without the members declared in User.
  std::string to_string() const { return UserGroupMini::to_string(); }
};

// Holds a group's settings and makes the calls about groups. It also offers the membership and
// collaboration listings of a group, with the same signatures as Membership has, so that a caller
// with a Group need not create a Membership for them.
class Group : public UserGroupMini, public BoxResource {
 public:
  // The link the group calls and the membership listings below go through; null until bound.
  std::shared_ptr<apiInfo> api_info;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<std::string> provenance;
  std::optional<std::string> external_sync_identifier;
  std::optional<std::string> description;
  // An enum like member_viewability_level, so a caller picks from the declared levels and cannot
  // pass free text.
  std::optional<InvitabilityLevel> invitability_level;
  std::optional<MemberViewabilityLevel> member_viewability_level;
  // As in User, there are no named bits in the class; it is kept by the setters.
  std::uint64_t change_flag = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // The bookkeeping members stay out of the table, as in the other records.
    return base::join(
        UserGroupMini::json_fields(),
        base::Fields{field("created_at", &Group::created_at, omit_empty),
                     field("modified_at", &Group::modified_at, omit_empty),
                     field("provenance", &Group::provenance, omit_empty),
                     field("external_sync_identifier", &Group::external_sync_identifier, omit_empty),
                     field("description", &Group::description, omit_empty),
                     field("invitability_level", &Group::invitability_level, omit_empty),
                     field("member_viewability_level", &Group::member_viewability_level, omit_empty)});
  }
  // The name belongs to the inherited UserGroupMini part; Group declares none itself.
  Group& set_name(std::string name);
  Group& set_provenance(std::string provenance);
  Group& set_external_sync_identifier(std::string id);
  Group& set_description(std::string description);
  Group& set_invitability_level(InvitabilityLevel level);
  Group& set_member_viewability_level(MemberViewabilityLevel level);

  std::shared_ptr<Request> get_group_req(const std::string& group_id, const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<Group>> get_group(const std::string& group_id,
                                                 const std::vector<std::string>& fields) const;
  // Has no arguments for the group's data, so the name and the settings must be on the record
  // before the call.
  std::shared_ptr<Request> create_group_req(const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<Group>> create_group(const std::vector<std::string>& fields) const;
  // Takes the target's id as an argument and the changes from the record.
  std::shared_ptr<Request> update_group_req(const std::string& group_id, const std::vector<std::string>& fields) const;
  // Leaves change_flag as it was, like the other const update calls.
  base::Result<std::shared_ptr<Group>> update_group(const std::string& group_id,
                                                    const std::vector<std::string>& fields) const;
  std::shared_ptr<Request> delete_group_req(const std::string& group_id) const;
  base::Result<void> delete_group(const std::string& group_id) const;
  // The offset and limit are 32 bits wide while Page holds 64, so feeding a page's numbers back in
  // narrows them; offsets beyond 2147483647 cannot be asked for.
  std::shared_ptr<Request> get_enterprise_groups_req(const std::string& name, std::int32_t offset, std::int32_t limit,
                                                     const std::vector<std::string>& fields) const;
  base::Result<Page<Group>> get_enterprise_groups(const std::string& name, std::int32_t offset, std::int32_t limit,
                                                  const std::vector<std::string>& fields) const;

  // The membership calls, made over this group's connection.
  std::shared_ptr<Request> get_membership_for_group_req(const std::string& group_id, std::int32_t offset,
                                                        std::int32_t limit) const;
  // group_id says which group is meant; it need not be the id of this record.
  base::Result<Page<Membership>> get_membership_for_group(const std::string& group_id, std::int32_t offset,
                                                                std::int32_t limit) const;
  std::shared_ptr<Request> get_collaborations_for_group_req(const std::string& group_id, std::int32_t offset,
                                                            std::int32_t limit) const;
  // Returns collaborations, not memberships: what the group has been given access to, where the
  // call above lists who is in it.
  base::Result<Page<Collaboration>> get_collaborations_for_group(const std::string& group_id, std::int32_t offset,
                                                                 std::int32_t limit) const;

  // Must match the class for the casts in the dispatching functions.
  BoxResourceType resource_type() const override { return BoxResourceType::group; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const { return UserGroupMini::to_string(); }
};

// A part of Membership, stored by value. The flags are optional, so a permission that was not
// mentioned differs from one that was refused.
struct ConfigurablePermissions {
  std::optional<bool> can_run_reports;
  std::optional<bool> can_instant_login;
  std::optional<bool> can_create_accounts;
  std::optional<bool> can_edit_accounts;
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // A permission added to the struct must also be listed here, and set_configurable_permissions
    // must get a parameter for it.
    return base::Fields{field("can_run_reports", &ConfigurablePermissions::can_run_reports, omit_empty),
                        field("can_instant_login", &ConfigurablePermissions::can_instant_login, omit_empty),
                        field("can_create_accounts", &ConfigurablePermissions::can_create_accounts, omit_empty),
                        field("can_edit_accounts", &ConfigurablePermissions::can_edit_accounts, omit_empty)};
  }
};

// Ties one user to one group. It has no short-form base, so type and id are declared here, and it
// keeps no change mask: what is on the record, not a record of changes, is what the calls have to
// work from. None of its calls takes a field list.
class Membership : public BoxResource {
 public:
  // Null until set_api_info or new_membership fills it.
  std::shared_ptr<apiInfo> api_info;
  std::optional<std::string> type;
  std::optional<std::string> id;
  // user and group are short forms, not full records; the calls that need details have to fetch
  // the User or Group by id.
  std::optional<UserGroupMini> user;
  std::optional<UserGroupMini> group;
  std::optional<MembershipRole> role;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  // Absent as a whole until it is set or decoded, and then its flags may still be absent one by
  // one.
  std::optional<ConfigurablePermissions> configurable_permissions;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // A single table without join, since there is no short form whose fields would come first.
    return base::Fields{field("type", &Membership::type, omit_empty),
                        field("id", &Membership::id, omit_empty),
                        field("user", &Membership::user, omit_empty),
                        field("group", &Membership::group, omit_empty),
                        field("role", &Membership::role, omit_empty),
                        field("created_at", &Membership::created_at, omit_empty),
                        field("modified_at", &Membership::modified_at, omit_empty),
                        field("configurable_permissions", &Membership::configurable_permissions, omit_empty)};
  }
  // Takes an id alone, so the caller needs no User record to build a membership.
  Membership& set_user(std::string user_id);
  Membership& set_group(std::string group_id);
  Membership& set_role(MembershipRole role);
  // All four flags are set, false ones included.
  Membership& set_configurable_permissions(bool can_run_reports, bool can_instant_login, bool can_create_accounts,
                                           bool can_edit_accounts);

  // membership_id is the id of the tie itself, not that of the user or the group.
  std::shared_ptr<Request> get_membership_req(const std::string& membership_id) const;
  base::Result<std::shared_ptr<Membership>> get_membership(const std::string& membership_id) const;
  // Needs the user and the group to be present.
  std::shared_ptr<Request> create_membership_req() const;
  // Call set_user and set_group first; the returned Membership is separate from the one that was
  // filled.
  base::Result<std::shared_ptr<Membership>> create_membership() const;
  // With no mask here, whatever role and permissions the record holds matter. Start from a new
  // record, so that values from an earlier use do not slip in.
  std::shared_ptr<Request> update_membership_req(const std::string& membership_id) const;
  base::Result<std::shared_ptr<Membership>> update_membership(const std::string& membership_id) const;
  std::shared_ptr<Request> delete_membership_req(const std::string& membership_id) const;
  // Removes the tie named by the id; this record's members are left filled.
  base::Result<void> delete_membership(const std::string& membership_id) const;
  std::shared_ptr<Request> get_membership_for_group_req(const std::string& group_id, std::int32_t offset,
                                                        std::int32_t limit) const;
  // Both this and the listing by user return memberships; they differ in which side is fixed.
  // Offset and limit are 32 bits wide.
  base::Result<Page<Membership>> get_membership_for_group(const std::string& group_id, std::int32_t offset,
                                                          std::int32_t limit) const;
  std::shared_ptr<Request> get_membership_for_user_req(const std::string& user_id, std::int32_t offset,
                                                       std::int32_t limit) const;
  // The same membership type seen from the user's side.
  base::Result<Page<Membership>> get_membership_for_user(const std::string& user_id, std::int32_t offset,
                                                         std::int32_t limit) const;
  std::shared_ptr<Request> get_collaborations_for_group_req(const std::string& group_id, std::int32_t offset,
                                                            std::int32_t limit) const;
  // Offered here as well as in Group, with the same parameters, for callers who hold a Membership.
  base::Result<Page<Collaboration>> get_collaborations_for_group(const std::string& group_id, std::int32_t offset,
                                                                 std::int32_t limit) const;

  // Must match the class, since the base reference is cast by this value.
  BoxResourceType resource_type() const override { return BoxResourceType::group_membership; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
};

// Ties a user or group to a file or folder. Like Membership it declares its own type and id and
// keeps no change mask. Its create and update requests take the role and the other choices as
// arguments, where Membership reads them from the record.
class Collaboration : public BoxResource {
 public:
  // Null until set_api_info or new_collaboration fills it.
  std::shared_ptr<apiInfo> api_info;
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<UserGroupMini> created_by;
  std::optional<Time> created_at;
  std::optional<Time> modified_at;
  std::optional<Time> expires_at;
  std::optional<CollaborationStatus> status;
  // One short form covers both users and groups, so its type has to be looked at before it is
  // taken for either.
  std::optional<UserGroupMini> accessible_by;
  // Separate from accessible_by: one is an address as text, the other a user or group.
  std::optional<std::string> invite_email;
  std::optional<Role> role;
  std::optional<Time> acknowledged_at;
  // A short form that can stand for a file or a folder. Fetching the rest takes a call on the
  // matching class.
  std::optional<ItemMini> item;
  // Optional, as in the create and update calls, so "no choice made" can be passed through
  // unchanged.
  std::optional<bool> can_view_path;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // api_info is not listed, so json_write does not put the link out.
    return base::Fields{field("type", &Collaboration::type, omit_empty),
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
  // The kind is needed next to the id because the id alone does not say whether a file or a folder
  // is meant.
  Collaboration& set_item(ItemType typ, std::string id);
  // As with set_item, the kind goes with the id, here user or group.
  Collaboration& set_accessible_by_id(UserGroupType typ, std::string id);
  // Takes a login in place of an id, for someone who has no id to name yet; no kind is asked for.
  Collaboration& set_accessible_by_email_for_new_user(std::string login);
  Collaboration& set_role(Role role);
  Collaboration& set_can_view_path(bool b);

  std::shared_ptr<Request> get_info_req(const std::string& collaboration_id,
                                        const std::vector<std::string>& fields) const;
  base::Result<std::shared_ptr<Collaboration>> get_info(const std::string& collaboration_id,
                                                        const std::vector<std::string>& fields) const;
  // can_view_path is optional while notify is a plain bool, so the caller has to decide about the
  // notice in each call.
  std::shared_ptr<Request> create_req(const ItemMini& target_item, const UserGroupMini& granted_to, const Role& role,
                                      std::optional<bool> can_view_path, const std::vector<std::string>& fields,
                                      bool notify) const;
  base::Result<std::shared_ptr<Collaboration>> create(const ItemMini& target_item, const UserGroupMini& granted_to,
                                                      const Role& role, std::optional<bool> can_view_path,
                                                      const std::vector<std::string>& fields, bool notify) const;
  // The role is required and the rest optional: a caller who wants to change just the status still
  // has to pass a role, normally the present one.
  std::shared_ptr<Request> update_req(const std::string& collaboration_id, const Role& role,
                                      std::optional<CollaborationStatus> status, std::optional<bool> can_view_path,
                                      const std::vector<std::string>& fields) const;
  // 200: the changed collaboration; 204: null and no error.
  base::Result<std::shared_ptr<Collaboration>> update(const std::string& collaboration_id, const Role& role,
                                                      std::optional<CollaborationStatus> status,
                                                      std::optional<bool> can_view_path,
                                                      const std::vector<std::string>& fields) const;
  // Works from the collaboration's own id, not from the item or the user.
  std::shared_ptr<Request> delete_req(const std::string& collaboration_id) const;
  base::Result<void> delete_(const std::string& collaboration_id) const;
  // Has no id argument; the pages are chosen by offset and limit alone.
  std::shared_ptr<Request> pending_collaborations_req(std::int64_t offset, std::int64_t limit,
                                                      const std::vector<std::string>& fields) const;
  // Paged by offset, unlike the collaborations of a file, which go on from a marker.
  base::Result<Page<Collaboration>> pending_collaborations(std::int64_t offset, std::int64_t limit,
                                                           const std::vector<std::string>& fields) const;

  // Must match the class for the same casts.
  BoxResourceType resource_type() const override { return BoxResourceType::collaboration; }
  void json_write(base::json::Writer& w) const override { write_fields(w, *this, json_fields()); }
  std::string to_string() const;
};

// Empty records bound to `conn` through a new link, from which calls are made.
std::shared_ptr<File> new_file(std::shared_ptr<APIConn> conn);
std::shared_ptr<Folder> new_folder(std::shared_ptr<APIConn> conn);
// Enough for reading as it is; to create a user, fill it through the setters first.
std::shared_ptr<User> new_user(std::shared_ptr<APIConn> conn);
std::shared_ptr<Group> new_group(std::shared_ptr<APIConn> conn);
// Starts without a user and a group, so create_membership_req must wait until both are set.
std::shared_ptr<Membership> new_membership(std::shared_ptr<APIConn> conn);
std::shared_ptr<Collaboration> new_collaboration(std::shared_ptr<APIConn> conn);

}  // namespace box
