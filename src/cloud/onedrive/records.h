// The JSON records of Microsoft Graph that the OneDrive client sends and reads. Each has one
// field list: keys in the order the records write them; when reading, keys match whatever
// their case and unknown keys are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "base/time.h"

namespace base::json {
// Naming Writer here is enough, since this header only takes it by reference; records.cpp includes
// the full definition.
class Writer;
}

namespace onedrive {

using base::json::field;
using base::json::omit_empty;

// ---- errors and the signed-in user ----

struct InnerError {
  std::string date;
  std::string request_id;
  std::string client_request_id;
  // Two of the keys contain hyphens, which no C++ member name can, so key and member have to be
  // paired by hand.
  static constexpr auto json_fields() {
    return base::Fields{field("date", &InnerError::date), field("request-id", &InnerError::request_id),
                        field("client-request-id", &InnerError::client_request_id)};
  }
};

// The error record of a failed answer (not base::Error).
struct Error {
  std::string code;
  std::string message;
  std::string localized_message;
  // Null when the error has no inner record; omit_empty then leaves the key out on writing.
  std::shared_ptr<InnerError> inner_error;
  static constexpr auto json_fields() {
    return base::Fields{field("code", &Error::code), field("message", &Error::message),
                        field("localizedMessage", &Error::localized_message),
                        field("innerError", &Error::inner_error, omit_empty)};
  }
};

// DriveItemsService::download_item decodes the body of a failed download into this. It must test
// `error` for null before it reads the code and message, and falls back to the HTTP status when
// there is none.
struct ErrorResponse {
  std::shared_ptr<Error> error;  // null when the body reports no error
  static constexpr auto json_fields() { return base::Fields{field("error", &ErrorResponse::error)}; }
};

struct User {
  std::string id;
  std::string display_name;
  // Filled from the key "mail", not "email".
  std::string email;
  static constexpr auto json_fields() {
    return base::Fields{field("id", &User::id), field("displayName", &User::display_name), field("mail", &User::email)};
  }
};

// ---- drive items ----

struct OneDriveAudio {
  std::string title;
  std::string album;
  std::string album_artist;
  // Stays 0 when the answer has no duration, so 0 cannot be told from a missing value.
  std::int64_t duration = 0;
  static constexpr auto json_fields() {
    return base::Fields{field("title", &OneDriveAudio::title), field("album", &OneDriveAudio::album),
                        field("albumArtist", &OneDriveAudio::album_artist), field("duration", &OneDriveAudio::duration)};
  }
};

struct OneDriveVideo {
  std::int64_t duration = 0;
  double height = 0;
  double width = 0;
  static constexpr auto json_fields() {
    return base::Fields{field("duration", &OneDriveVideo::duration), field("height", &OneDriveVideo::height),
                        field("width", &OneDriveVideo::width)};
  }
};

struct OneDriveImage {
  double height = 0;
  double width = 0;
  static constexpr auto json_fields() {
    return base::Fields{field("height", &OneDriveImage::height), field("width", &OneDriveImage::width)};
  }
};

struct OneDrivePhoto {
  std::string camera_make;
  std::string camera_model;
  static constexpr auto json_fields() {
    return base::Fields{field("cameraMake", &OneDrivePhoto::camera_make),
                        field("cameraModel", &OneDrivePhoto::camera_model)};
  }
};

struct DriveItemFile {
  // DriveItemsService::upload_to_replace_file compares this with the type detected in the local
  // file and refuses the upload when the two texts differ.
  std::string mime_type;
  static constexpr auto json_fields() { return base::Fields{field("mimeType", &DriveItemFile::mime_type)}; }
};

struct DriveItemFolder {
  // 0 for an empty folder and also when the key is missing. Whether an item is a folder is told by
  // the presence of DriveItem::folder, not by this count.
  std::int32_t child_count = 0;
  static constexpr auto json_fields() { return base::Fields{field("childCount", &DriveItemFolder::child_count)}; }
};

// An empty object: {} when written, whatever it holds when read.
struct Facet {
  // Facet has its own read and write pair in place of a field list, because it has no members to
  // list.
  void json_write(base::json::Writer& w) const;
  base::Result<void> json_read(const base::json::Value& v);
};

// One file or folder of a drive. Besides being an answer itself, it is the element of the listing
// and search answers and the base of UploadSessionUploadResponse, so a change here reaches all of
// these.
struct DriveItem {
  std::string name;
  // Empty when the answer carried no item. DriveItemsService::upload_new_file_large relies on this
  // to tell whether a finished session really produced a file.
  std::string id;
  // May be empty, in which case DriveItemsService::download_item asks for the item again by its id
  // and takes the address from that answer.
  std::string download_url;  // fetched without credentials
  std::string description;
  std::int64_t size = 0;
  std::string web_url;
  // The optional records below keep "not sent" apart from "sent with default values": an item
  // without audio data has no value here, rather than an OneDriveAudio with empty texts and a
  // duration of 0.
  std::optional<OneDriveAudio> audio;
  std::optional<OneDriveVideo> video;
  std::optional<OneDriveImage> image;
  std::optional<OneDrivePhoto> photo;
  std::optional<DriveItemFile> file;      // present for a file
  std::optional<DriveItemFolder> folder;  // present for a folder
  // Read from the service's answers; written only when an answer carried it.
  std::optional<base::Time> last_modified_date_time;
  // UploadSessionUploadResponse joins this list to its own, so a field added here is also read
  // from the answers to upload chunks. A key used there must not be used again here.
  static constexpr auto json_fields() {
    return base::Fields{field("name", &DriveItem::name),
                        field("id", &DriveItem::id),
                        field("@microsoft.graph.downloadUrl", &DriveItem::download_url),
                        field("description", &DriveItem::description),
                        field("size", &DriveItem::size),
                        field("webUrl", &DriveItem::web_url),
                        field("audio", &DriveItem::audio, omit_empty),
                        field("video", &DriveItem::video, omit_empty),
                        field("image", &DriveItem::image, omit_empty),
                        field("photo", &DriveItem::photo, omit_empty),
                        field("file", &DriveItem::file, omit_empty),
                        field("folder", &DriveItem::folder, omit_empty),
                        field("lastModifiedDateTime", &DriveItem::last_modified_date_time, omit_empty)};
  }
};

// The services fill this by position, as id, path, drive id, so reordering the members would
// silently put an id into the wrong key. A move sets only the id; a copy sets the id and the drive
// id.
struct ParentReference {
  std::string id;
  std::string path;
  std::string drive_id;
  static constexpr auto json_fields() {
    return base::Fields{field("id", &ParentReference::id), field("path", &ParentReference::path),
                        field("driveId", &ParentReference::drive_id)};
  }
};

// ---- drives ----

struct Owner {
  // Held by value: an owner that is not a user leaves all three texts of the User empty.
  User user;
  static constexpr auto json_fields() { return base::Fields{field("user", &Owner::user)}; }
};

// Byte counts need 64 bits: a signed 32-bit integer ends at 2,147,483,647, just under 2 GiB.
struct DriveQuota {
  std::int64_t used = 0;
  std::int64_t deleted = 0;
  std::int64_t remaining = 0;
  std::int64_t total = 0;
  std::string state;
  static constexpr auto json_fields() {
    return base::Fields{field("used", &DriveQuota::used), field("deleted", &DriveQuota::deleted),
                        field("remaining", &DriveQuota::remaining), field("total", &DriveQuota::total),
                        field("state", &DriveQuota::state)};
  }
};

struct Drive {
  // DriveItemsService::copy takes the id of the default drive from here when its caller names no
  // destination drive.
  std::string id;
  std::string drive_type;
  // Owner and quota have no value when the answer leaves them out, so test them before use.
  std::optional<Owner> owner;
  std::optional<DriveQuota> quota;
  static constexpr auto json_fields() {
    return base::Fields{field("id", &Drive::id), field("driveType", &Drive::drive_type),
                        field("owner", &Drive::owner, omit_empty), field("quota", &Drive::quota, omit_empty)};
  }
};

// ---- sharing ----

struct SharingLink {
  std::string type;
  std::string scope;
  // Filled from the key "webUrl".
  std::string url;
  static constexpr auto json_fields() {
    return base::Fields{field("type", &SharingLink::type), field("scope", &SharingLink::scope),
                        field("webUrl", &SharingLink::url)};
  }
};

struct Permission {
  std::string id;
  // Kept as a raw JSON value, so that no record has to fix its shape and callers can look into it
  // themselves.
  base::json::Value granted_to;  // held as the service sent it
  // Not optional: a permission that came without a link has a SharingLink whose three texts are
  // empty.
  SharingLink link;
  std::vector<std::string> roles;
  static constexpr auto json_fields() {
    return base::Fields{field("id", &Permission::id), field("grantedTo", &Permission::granted_to),
                        field("link", &Permission::link), field("roles", &Permission::roles)};
  }
};

// ---- request bodies ----

struct NewFolderCreationRequest {
  // DriveItemsService::create_new_folder fills the members by position. For a folder "Reports" the
  // body becomes {"name":"Reports","folder":{},"@microsoft.graph.conflictBehavior":"rename"}.
  std::string folder_name;
  // The empty object is what marks the new item as a folder, so it has to be written although it
  // holds nothing.
  Facet folder;
  std::string conflict_behavior;
  static constexpr auto json_fields() {
    return base::Fields{field("name", &NewFolderCreationRequest::folder_name),
                        field("folder", &NewFolderCreationRequest::folder),
                        field("@microsoft.graph.conflictBehavior", &NewFolderCreationRequest::conflict_behavior)};
  }
};

// A move and a rename are both a PATCH of the same item address; only the body differs. This one
// carries a new parent and no name, so the item keeps its name.
struct MoveItemRequest {
  ParentReference parent_folder;
  static constexpr auto json_fields() { return base::Fields{field("parentReference", &MoveItemRequest::parent_folder)}; }
};

// The counterpart of MoveItemRequest: it carries a name and no parent, so the item stays in its
// folder.
struct RenameItemRequest {
  std::string name;
  static constexpr auto json_fields() { return base::Fields{field("name", &RenameItemRequest::name)}; }
};

// Carries both a name and a parent. Unlike for a move, DriveItemsService::copy also fills the
// parent's drive id, because the copy may go to another drive.
struct CopyItemRequest {
  std::string name;
  ParentReference parent_folder;
  static constexpr auto json_fields() {
    return base::Fields{field("name", &CopyItemRequest::name), field("parentReference", &CopyItemRequest::parent_folder)};
  }
};

struct CreateShareLinkRequest {
  // Both texts come from the to_string overloads for ShareLinkType and ShareLinkScope, for example
  // "view" and "anonymous".
  std::string type;
  std::string scope;
  static constexpr auto json_fields() {
    return base::Fields{field("type", &CreateShareLinkRequest::type), field("scope", &CreateShareLinkRequest::scope)};
  }
};

struct NewUploadSessionCreationRequest {
  // With omit_empty, an empty text drops the key altogether and the record is written as {},
  // leaving the choice to the service.
  std::string conflict_behavior;
  static constexpr auto json_fields() {
    return base::Fields{
        field("@microsoft.graph.conflictBehavior", &NewUploadSessionCreationRequest::conflict_behavior, omit_empty)};
  }
};

// DriveItemsService::upload_new_file_large sends
// {"item":{"@microsoft.graph.conflictBehavior":"rename"},"deferCommit":false}.
struct NewUploadSessionBody {
  NewUploadSessionCreationRequest item;
  // False lets the service complete the file by itself once the last byte is in; true would need a
  // further request to commit it.
  bool defer_commit = false;
  static constexpr auto json_fields() {
    return base::Fields{field("item", &NewUploadSessionBody::item),
                        field("deferCommit", &NewUploadSessionBody::defer_commit)};
  }
};

// ---- answers ----

// Listing answers hold the first page; `next_link` is the service's continuation address,
// kept for callers that page on their own.
struct OneDriveDriveItemsResponse {
  std::string odata_context;
  // Stays 0 when the answer has no count, so use the size of `drive_items` to learn how many items
  // were received.
  std::int64_t count = 0;
  std::vector<DriveItem> drive_items;
  // Empty on the last page, and then left out on writing.
  std::string next_link;
  static constexpr auto json_fields() {
    return base::Fields{field("@odata.context", &OneDriveDriveItemsResponse::odata_context),
                        field("@odata.count", &OneDriveDriveItemsResponse::count),
                        field("value", &OneDriveDriveItemsResponse::drive_items),
                        field("@odata.nextLink", &OneDriveDriveItemsResponse::next_link, omit_empty)};
  }
};

// Shared by DriveSearchService::search and search_all. It has no count field, so a count in the
// answer would be ignored as an unknown key.
struct OneDriveDriveSearchResponse {
  std::string odata_context;
  std::vector<DriveItem> drive_items;
  std::string next_link;
  static constexpr auto json_fields() {
    return base::Fields{field("@odata.context", &OneDriveDriveSearchResponse::odata_context),
                        field("value", &OneDriveDriveSearchResponse::drive_items),
                        field("@odata.nextLink", &OneDriveDriveSearchResponse::next_link, omit_empty)};
  }
};

struct OneDriveDrivesResponse {
  std::string odata_context;
  // Read from "value", the key under which the listings here carry their elements.
  std::vector<Drive> drives;
  std::string next_link;
  static constexpr auto json_fields() {
    return base::Fields{field("@odata.context", &OneDriveDrivesResponse::odata_context),
                        field("value", &OneDriveDrivesResponse::drives),
                        field("@odata.nextLink", &OneDriveDrivesResponse::next_link, omit_empty)};
  }
};

// Only a wrapper for decoding: PermissionService::list moves the vector out and hands that to its
// caller.
struct ListPermissionsResponse {
  std::vector<Permission> value;
  static constexpr auto json_fields() { return base::Fields{field("value", &ListPermissionsResponse::value)}; }
};

// Picks three keys out of the item that the service answers with; the others are ignored as
// unknown. `parent_folder` tells where the item is now.
struct MoveItemResponse {
  std::string id;
  std::string name;
  ParentReference parent_folder;
  static constexpr auto json_fields() {
    return base::Fields{field("id", &MoveItemResponse::id), field("name", &MoveItemResponse::name),
                        field("parentReference", &MoveItemResponse::parent_folder)};
  }
};

struct RenameItemResponse {
  std::string id;
  std::string name;
  // A Facet accepts whatever the answer holds and keeps none of it, so this member cannot tell
  // whether the item is a file.
  Facet file;
  static constexpr auto json_fields() {
    return base::Fields{field("id", &RenameItemResponse::id), field("name", &RenameItemResponse::name),
                        field("file", &RenameItemResponse::file)};
  }
};

struct CopyItemResponse {
  // This is the address that DriveAsyncJobService::monitor takes, to follow the copy until it is
  // done.
  std::string location;  // the monitor address of the copy job
  static constexpr auto json_fields() { return base::Fields{field("location", &CopyItemResponse::location)}; }
};

struct NewUploadSessionCreationResponse {
  // Each chunk of the session is sent to this address, which is complete in itself and is not
  // joined to a request path.
  std::string upload_url;
  // Kept as the text the service sent, not parsed into a base::Time.
  std::string expiration_date_time;
  static constexpr auto json_fields() {
    return base::Fields{field("uploadUrl", &NewUploadSessionCreationResponse::upload_url),
                        field("expirationDateTime", &NewUploadSessionCreationResponse::expiration_date_time)};
  }
};

// The answer to one chunk: the session's state, and the item's keys at the same level once
// the last chunk is in.
struct UploadSessionUploadResponse : DriveItem {
  std::string expiration_date_time;
  // The byte ranges the service still waits for, as text. DriveItemsService::upload_new_file_large
  // does not consult them; it sends its chunks in file order.
  std::vector<std::string> next_expected_ranges;
  static constexpr auto json_fields() {
    // Joining the lists puts the item's keys beside the session's own in one flat object. Without
    // the join, a final answer would fill only the two session members and leave the item's id
    // empty.
    return base::join(base::Fields{field("expirationDateTime", &UploadSessionUploadResponse::expiration_date_time),
                                   field("nextExpectedRanges", &UploadSessionUploadResponse::next_expected_ranges)},
                      DriveItem::json_fields());
  }
};

// The state of a long-running job such as a copy. The request for it can succeed while the job
// itself has failed, so callers have to look at `status` and `error_code` as well as at the
// returned result.
struct OneDriveAsyncJobMonitorResponse {
  std::string error_code;
  std::string resource_id;
  std::string operation;
  std::string status;
  std::string status_description;
  // Stays 0 when the answer carries no percentage.
  double percentage_completed = 0;
  static constexpr auto json_fields() {
    return base::Fields{field("errorCode", &OneDriveAsyncJobMonitorResponse::error_code),
                        field("resourceId", &OneDriveAsyncJobMonitorResponse::resource_id),
                        field("operation", &OneDriveAsyncJobMonitorResponse::operation),
                        field("status", &OneDriveAsyncJobMonitorResponse::status),
                        field("statusDescription", &OneDriveAsyncJobMonitorResponse::status_description),
                        field("percentageCompleted", &OneDriveAsyncJobMonitorResponse::percentage_completed)};
  }
};

}  // namespace onedrive
