// The services over items, drives, search, sharing and job monitors (uploads and the download
// are in transfers.cpp).
#include <string>

#include "cloud/onedrive/client.h"
#include "cloud/onedrive/service_support.h"

namespace onedrive {

using detail::fetch;
using detail::items_path;
using detail::segment;

namespace {

constexpr std::string_view kDestinationMissing =
    "Please provide the destination, i.e. the ID of the new parent folder for the item.";

// The search query inside "(q='...')": single quotes doubled as OData wants, then escaped as
// a path segment except for the quotes and parentheses, so that no byte of the query can end
// the segment or start a query string.
std::string search_query(std::string_view query) {
  // For example, o'k(a/b) becomes o''k(a%2Fb): the quote is doubled, the parentheses stay and the
  // slash can no longer split the path.
  std::string out;
  for (char c : query) {
    if (c == '\'') {
      out += "''";
    } else if (c == '(' || c == ')') {
      out.push_back(c);
    } else {
      // Escaping byte by byte gives the same text as escaping whole characters, since
      // percent-encoding works on bytes. It calls the plain escape rather than segment(), which
      // would turn each single dot into %2E.
      out += http::escape_path_segment(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace

// ---- drive items ----

base::Result<OneDriveDriveItemsResponse> DriveItemsService::list(const MaybeContext& ctx,
                                                                 std::string_view folder_id) const {
  // No folder id means the root of the default drive. Only the id is escaped; the slashes around
  // it have to stay as separators.
  std::string path =
      folder_id.empty() ? "me/drive/root/children" : "me/drive/items/" + segment(folder_id) + "/children";
  return fetch<OneDriveDriveItemsResponse>(client_, ctx, client_.new_request("GET", path));
}

base::Result<OneDriveDriveItemsResponse> DriveItemsService::list_special(const MaybeContext& ctx,
                                                                         DriveSpecialFolder folder) const {
  // The folder text comes from to_string, so camera_roll gives
  // "me/drive/special/cameraroll/children".
  std::string path = "me/drive/special/" + segment(to_string(folder)) + "/children";
  return fetch<OneDriveDriveItemsResponse>(client_, ctx, client_.new_request("GET", path));
}

base::Result<DriveItem> DriveItemsService::get(const MaybeContext& ctx, std::string_view item_id) const {
  // An empty id would leave the path "me/drive/items/", which names no item, so it is refused
  // before any request is built.
  if (item_id.empty()) return base::fail("Please provide the Item ID of the item.");
  return fetch<DriveItem>(client_, ctx, client_.new_request("GET", "me/drive/items/" + segment(item_id)));
}

base::Result<DriveItem> DriveItemsService::get_special(const MaybeContext& ctx, DriveSpecialFolder folder) const {
  return fetch<DriveItem>(client_, ctx, client_.new_request("GET", "me/drive/special/" + segment(to_string(folder))));
}

base::Result<DriveItem> DriveItemsService::create_new_folder(const MaybeContext& ctx, std::string_view drive_id,
                                                             std::string_view parent_folder_name,
                                                             std::string_view folder_name) const {
  // The name is required, but the drive and the parent are not: with both empty the request goes
  // to "me/drive/items/root/children".
  if (folder_name.empty()) return base::fail("Please provide the folder name.");
  // Despite its name, the parameter goes into the path where an item id stands. "root" is the
  // alias the service accepts there for the top folder.
  std::string_view parent = parent_folder_name.empty() ? std::string_view("root") : parent_folder_name;
  // "rename" makes the service choose another name when this one is taken, instead of failing. The
  // returned item may therefore have a different name from the one asked for, and callers should
  // go by the answer.
  NewFolderCreationRequest body{std::string(folder_name), {}, "rename"};
  return fetch<DriveItem>(client_, ctx,
                          client_.new_request("POST", items_path(drive_id, segment(parent) + "/children"), body));
}

base::Result<void> DriveItemsService::delete_item(const MaybeContext& ctx, std::string_view drive_id,
                                                  std::string_view item_id) const {
  if (item_id.empty()) return base::fail("Please provide the Item ID of the item to be deleted.");
  // fetch needs some type to decode into; the item is dropped and only success or failure is
  // passed on.
  auto done = fetch<DriveItem>(client_, ctx, client_.new_request("DELETE", items_path(drive_id, segment(item_id))));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Result<MoveItemResponse> DriveItemsService::move(const MaybeContext& ctx, std::string_view drive_id,
                                                       std::string_view item_id,
                                                       std::string_view destination_parent_folder_id) const {
  if (item_id.empty()) return base::fail("Please provide the Item ID of the item to be moved.");
  if (destination_parent_folder_id.empty()) return base::fail(std::string(kDestinationMissing));
  // Only the parent's id is set; path and drive id stay empty. The initialisers follow the member
  // order of ParentReference.
  MoveItemRequest body{ParentReference{std::string(destination_parent_folder_id), "", ""}};
  // The same method and address as in rename(); the parent reference in the body is what makes
  // this a move.
  return fetch<MoveItemResponse>(client_, ctx,
                                 client_.new_request("PATCH", items_path(drive_id, segment(item_id)), body));
}

base::Result<RenameItemResponse> DriveItemsService::rename(const MaybeContext& ctx, std::string_view drive_id,
                                                           std::string_view item_id,
                                                           std::string_view new_item_name) const {
  if (item_id.empty()) return base::fail("Please provide the Item ID of the item to be renamed.");
  if (new_item_name.empty()) return base::fail("Please provide a new name for the item.");
  // A body with a name and no parent reference changes the name and leaves the item where it is.
  RenameItemRequest body{std::string(new_item_name)};
  return fetch<RenameItemResponse>(client_, ctx,
                                   client_.new_request("PATCH", items_path(drive_id, segment(item_id)), body));
}

base::Result<CopyItemResponse> DriveItemsService::copy(const MaybeContext& ctx, std::string_view source_drive_id,
                                                       std::string_view item_id, std::string_view destination_drive_id,
                                                       std::string_view destination_folder_id,
                                                       std::string_view new_item_name) const {
  // All three texts are checked before the drive lookup below, so a call that lacks one of them
  // sends no request at all.
  if (item_id.empty()) return base::fail("Please provide the Item ID of the item to be copied.");
  if (destination_folder_id.empty()) return base::fail(std::string(kDestinationMissing));
  if (new_item_name.empty()) {
    return base::fail(
        "Please provide the name of the new item after the copy is done. OneDrive will reject item name which "
        "already exists in destination.");
  }
  // An empty destination drive means the user's default drive, not the source drive: to copy
  // within a source drive other than the default one, the caller must pass its id twice. The
  // default drive's id costs one more request, and if that fails the copy is never asked for.
  std::string destination_drive(destination_drive_id);
  if (destination_drive.empty()) {
    auto drive = client_.drives.get(ctx, "");
    if (!drive) return std::unexpected(drive.error());
    destination_drive = drive->id;
  }
  // The new parent is given by folder id and drive id together, because the request path names
  // only the source drive.
  CopyItemRequest body{std::string(new_item_name),
                       ParentReference{std::string(destination_folder_id), "", destination_drive}};
  // Success here means that the service took the job, not that the copy exists. The location in
  // the answer is what DriveAsyncJobService::monitor needs to follow it.
  return fetch<CopyItemResponse>(
      client_, ctx, client_.new_request("POST", items_path(source_drive_id, segment(item_id) + "/copy"), body));
}

// ---- drives ----

base::Result<Drive> DrivesService::get(const MaybeContext& ctx, std::string_view drive_id) const {
  // An empty id stands for the default drive; copy() above relies on this to learn that drive's
  // id.
  std::string path = drive_id.empty() ? "me/drive" : "me/drives/" + segment(drive_id);
  return fetch<Drive>(client_, ctx, client_.new_request("GET", path));
}

base::Result<OneDriveDrivesResponse> DrivesService::list(const MaybeContext& ctx) const {
  return fetch<OneDriveDrivesResponse>(client_, ctx, client_.new_request("GET", "me/drives"));
}

// ---- search ----

base::Result<OneDriveDriveSearchResponse> DriveSearchService::search(const MaybeContext& ctx,
                                                                     std::string_view query) const {
  // The quotes and parentheses around the query are OData syntax and are written here;
  // search_query only prepares what stands between the quotes. A query of o'k gives
  // "me/drive/root/search(q='o''k')".
  return fetch<OneDriveDriveSearchResponse>(
      client_, ctx, client_.new_request("GET", "me/drive/root/search(q='" + search_query(query) + "')"));
}

base::Result<OneDriveDriveSearchResponse> DriveSearchService::search_all(const MaybeContext& ctx,
                                                                         std::string_view query) const {
  // The same query and answer type as in search(), but addressed to the drive itself rather than
  // to its root folder.
  return fetch<OneDriveDriveSearchResponse>(
      client_, ctx, client_.new_request("GET", "me/drive/search(q='" + search_query(query) + "')"));
}

// ---- sharing ----

base::Result<Permission> PermissionService::create_share_link(const MaybeContext& ctx, std::string_view item_id,
                                                              ShareLinkType permission_type,
                                                              ShareLinkScope permission_scope) const {
  // to_string gives views, while the record owns its texts, hence the copies. An edit link for the
  // organization is sent as {"type":"edit","scope":"organization"}.
  CreateShareLinkRequest body{std::string(to_string(permission_type)), std::string(to_string(permission_scope))};
  return fetch<Permission>(client_, ctx,
                           client_.new_request("POST", "me/drive/items/" + segment(item_id) + "/createLink", body));
}

base::Result<std::vector<Permission>> PermissionService::list(const MaybeContext& ctx, std::string_view item_id) const {
  // The service wraps the permissions in an object, so they are decoded into the wrapper first.
  auto listed = fetch<ListPermissionsResponse>(
      client_, ctx, client_.new_request("GET", "me/drive/items/" + segment(item_id) + "/permissions"));
  if (!listed) return std::unexpected(listed.error());
  // Moves the vector out of the local wrapper, so the permissions are not copied; the wrapper is
  // not used afterwards.
  return std::move(listed->value);
}

base::Result<void> PermissionService::delete_permission(const MaybeContext& ctx, std::string_view drive_id,
                                                        std::string_view item_id,
                                                        std::string_view permission_id) const {
  if (item_id.empty()) return base::fail("Please provide the Item ID of the item to be deleted.");
  // As in delete_item, DriveItem only serves as something to decode into. The ids are escaped one
  // by one, so that the "/permissions/" between them stays a separator.
  auto done = fetch<DriveItem>(
      client_, ctx,
      client_.new_request("DELETE", items_path(drive_id, segment(item_id) + "/permissions/" + segment(permission_id))));
  if (!done) return std::unexpected(done.error());
  return {};
}

// ---- job monitor ----

base::Result<OneDriveAsyncJobMonitorResponse> DriveAsyncJobService::monitor(const MaybeContext& ctx,
                                                                            std::string_view monitor_url) const {
  // The caller passes a whole address, such as CopyItemResponse::location, so no path is built or
  // escaped here. The final `true` selects the plain HTTP client, the one that sends no account
  // token. Each call asks once; repeating it until the job ends is up to the caller.
  return fetch<OneDriveAsyncJobMonitorResponse>(client_, ctx, client_.new_request_to_onedrive("GET", monitor_url),
                                                true);
}

}  // namespace onedrive
