// The application server's drive routes: the fixed list of storage providers, the drives the
// connected accounts offer (marked when mounted), the local VM server's drives, and mounting
// and removing an account's drive. A mounted account drive is a drive of the local VM server
// whose metadata is the account, so the VM services reach the account's client through the
// file operator of its type.
//
// The handlers are given the local VM server's drive manager, null while the application has
// set up no local VM server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/field.h"
#include "launcher/appserver/application_server.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "storage/drives/drive.h"
#include "storage/drives/drive_manager.h"

namespace vmserver::accounts {
struct User;
}

namespace launcher {

struct StorageProvider {
  std::string name;
  std::string id;
  std::string oauth_url;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("name", &StorageProvider::name), field("id", &StorageProvider::id),
                        field("oauthURL", &StorageProvider::oauth_url)};
  }
};

struct StorageProvidersList {
  std::vector<StorageProvider> storage_providers;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("StorageProviders", &StorageProvidersList::storage_providers)};
  }
};

// The providers an account can be connected with, in the order the application shows them.
const std::vector<StorageProvider>& storage_providers();

// The local VM server's drive manager; null before the application set one up.
std::shared_ptr<storage::DriveManager> local_drive_manager(const appServer& s);

// GET "/proxy/drives/providers".
void handle_list_storage_providers(http::Request& r, http::ResponseWriter& w);
// GET "/proxy/drives": every connected account's drives, each marked when mounted.
void handle_list_drives(const appServer& s, storage::DriveManager* drives, http::Request& r, http::ResponseWriter& w);
// GET "/proxy/drive/mounted": the local VM server's drives.
void handle_list_mounted_drives(storage::DriveManager* drives, http::Request& r, http::ResponseWriter& w);
// POST "/proxy/drive": mounts an account's drive ({"name", "driveType", "metadata": {"user_id"}}).
void handle_mount(const appServer& s, storage::DriveManager* drives, http::Request& r, http::ResponseWriter& w);
// DELETE "/proxy/drive": {"id"}; an id no drive has is no failure.
void handle_unmount(storage::DriveManager* drives, http::Request& r, http::ResponseWriter& w);

// The drive of an account's mounted drive: id, mount path and device all `id`, no disk slot,
// the request's name, format and type, and the account as metadata.
storage::Drive create_remote_drive(const std::string& id, const vmserver::accounts::User& user,
                                   const storage::AttachDriveParams& params);

// Removes every drive whose metadata is the account `user_id` (a sign-out). Without a drive
// manager there is none. A failure has been answered when it returns false.
bool remove_account_drives(storage::DriveManager* drives, const std::string& user_id, http::ResponseWriter& w);

// Answers compact JSON text with status 200 and no content type of its own.
void write_json_body(http::ResponseWriter& w, const std::string& json);

}  // namespace launcher
