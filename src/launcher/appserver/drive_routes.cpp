#include "launcher/appserver/drive_routes.h"

#include <string_view>

#include "base/json/json.h"
#include "base/log.h"
#include "launcher/reply/reply.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/any_json.h"
#include "vmserver/accounts/google_client.h"
#include "vmserver/accounts/user_manager.h"
#include "vmserver/fileops/remote_file_operator.h"
#include "vmserver/server.h"

namespace launcher {
namespace {

using vmcontrol::wire::Any;
using vmcontrol::wire::AnyMap;

// What a mount request's metadata names: the account and, for one of a Google account's shared
// drives, the drive's id as its row gave it.
struct RemoteDriveMetadata {
  std::string user_id;
  std::string drive_id;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("user_id", &RemoteDriveMetadata::user_id),
                        field("drive_id", &RemoteDriveMetadata::drive_id)};
  }
};

constexpr std::string_view kNoLocalVM = "no local VM server available";

// The account id a drive's metadata names: a text-keyed map whose "id" is a text. Anything
// else (the native drive's metadata included) names none.
const std::string* metadata_account(const Any& metadata) {
  if (metadata.kind() != Any::Kind::map) return nullptr;
  const AnyMap& m = metadata.as_map();
  auto it = m.find("id");
  if (it == m.end() || it->second.kind() != Any::Kind::str) return nullptr;
  return &it->second.as_string();
}

void log_bad_body(const base::Error& err) {
  const base::Error* cause = err.cause();
  base::logf("error parsing request body: %s", (cause != nullptr ? *cause : err).text().c_str());
}

template <typename T>
void answer_json(http::ResponseWriter& w, const T& value) {
  auto encoded = base::json::encode(value);
  if (!encoded) {
    (void)error_http_json(w, encoded.error());
    return;
  }
  write_json_body(w, *encoded);
}

}  // namespace

const std::vector<StorageProvider>& storage_providers() {
  static const std::vector<StorageProvider> list = {
      {"Dropbox", "dropbox", "/proxy/oauth/dropbox"},
      {"Google Drive", "googledrive", "/proxy/oauth/googledrive"},
      {"OneDrive", "onedrive", "/proxy/oauth/onedrive"},
      {"SFTP bidirectional", "sftpreadwrite", ""},
      {"SFTP inbound", "sftpreadonly", ""},
      {"Box", "box", "/proxy/oauth/box"},
  };
  return list;
}

std::shared_ptr<storage::DriveManager> local_drive_manager(const appServer& s) {
  auto vm = s.vm_server();
  return vm ? vm->get_drive_manager() : nullptr;
}

void write_json_body(http::ResponseWriter& w, const std::string& json) {
  w.write_header(200);
  if (auto ok = w.write(json); !ok) base::log_line("failed to write JSON response: " + ok.error().text());
}

// A drive's id and mount path are the first element of every path the file service hands the
// account's operator, which asks the account for what follows that element. A display name may
// hold "/" (an SFTP folder, a shared drive), so it enters them with "/" written "%2F" (and "%"
// written "%25"); the account is then asked for the drive's paths alone.
namespace {

std::string mount_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '/') out += "%2F";
    else if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

}  // namespace

storage::Drive create_remote_drive(const std::string& id, const vmserver::accounts::User& user,
                                   const storage::AttachDriveParams& params) {
  storage::Drive d;
  d.id = id;
  d.disk_num = -1;
  d.mount_path = id;
  d.device_name = id;
  d.name = params.name;
  d.format = params.format;
  d.read_only = false;
  d.initialized = true;
  d.drive_type = params.drive_type;
  d.metadata = vmserver::fileops::account_metadata(user);
  return d;
}

void handle_list_storage_providers(http::Request&, http::ResponseWriter& w) {
  answer_json(w, StorageProvidersList{storage_providers()});
}

void handle_list_drives(const appServer& s, storage::DriveManager* drives, http::Request&, http::ResponseWriter& w) {
  std::vector<vmserver::accounts::User> users;
  if (s.oauth_manager()) users = s.oauth_manager()->get_all_users();
  if (drives == nullptr) {
    http_err(w, kNoLocalVM, 424);
    return;
  }
  auto stored = drives->get_drives();
  if (!stored) {
    (void)error_http_json(w, stored.error());
    return;
  }
  std::vector<vmserver::accounts::DriveResponse> result;
  for (const auto& user : users) {
    if (!user.client) continue;
    auto rows = user.client->list_drives(user.id);
    if (!rows) {
      vmcontrol::get_logger().error("%s", rows.error().text().c_str());
      continue;
    }
    for (auto& row : *rows) {
      for (const auto& drive : *stored) {
        const std::string* account = metadata_account(drive.metadata);
        if (row.name == drive.name && account != nullptr && *account == user.id) {
          row.mounted = true;
          row.drive_id = drive.id;
        }
      }
      result.push_back(std::move(row));
    }
  }
  answer_json(w, result);
}

void handle_list_mounted_drives(storage::DriveManager* drives, http::Request&, http::ResponseWriter& w) {
  if (drives == nullptr) {
    http_err(w, kNoLocalVM, 424);
    return;
  }
  auto stored = drives->get_drives();
  if (!stored) {
    (void)error_http_json(w, stored.error());
    return;
  }
  answer_json(w, *stored);
}

void handle_mount(const appServer& s, storage::DriveManager* drives, http::Request& r, http::ResponseWriter& w) {
  storage::AttachDriveParams params;
  if (auto ok = read_json(w, r, params); !ok) {
    log_bad_body(ok.error());
    return;
  }
  RemoteDriveMetadata metadata;
  if (!params.metadata.is_nil()) {
    if (auto ok = base::json::decode_value(vmcontrol::wire::to_json_value(params.metadata), metadata); !ok) {
      http_err(w, ok.error().text() + "failed to parse metadata", 400);
      return;
    }
  }
  if (!s.oauth_manager()) {
    http_err(w, "no account registry", 500);
    return;
  }
  auto user = s.oauth_manager()->get_user(metadata.user_id);
  if (!user) {
    http_err(w, user.error().text() + "failed to get user", 400);
    return;
  }
  // The drive type picks the file operator, so it must be the account's own: another type
  // would hand the account to an operator of another kind (or to the computer's own files).
  if (params.drive_type.empty()) params.drive_type = user->provider;
  if (params.drive_type != user->provider) {
    http_err(w, "driveType does not match the account's provider", 400);
    return;
  }
  if (drives == nullptr) {
    http_err(w, kNoLocalVM, 424);
    return;
  }
  // A shared drive's files are reached through a client of that drive, which the drive's
  // account record carries; the registry keeps the account's own.
  if (auto* google = dynamic_cast<vmserver::accounts::GoogleClient*>(user->client.get())) {
    auto shared = google->drive_client(params.name, metadata.drive_id);
    if (!shared) {
      (void)error_http_json(w, shared.error());
      return;
    }
    if (*shared) user->client = std::move(*shared);
  }
  auto drive = std::make_shared<storage::SharedDrive>(
      create_remote_drive(mount_name(params.name) + "-" + metadata.user_id, *user, params));
  if (auto added = drives->add_drive(drive); !added) {
    (void)error_http_json(w, added.error());
    return;
  }
  const storage::Drive& record = drive->record();
  answer_json(w, vmserver::accounts::DriveResponse{record.name, record.id, metadata.user_id, user->provider, true, false});
}

void handle_unmount(storage::DriveManager* drives, http::Request& r, http::ResponseWriter& w) {
  storage::DetachDriveParams params;
  if (auto ok = read_json(w, r, params); !ok) {
    log_bad_body(ok.error());
    return;
  }
  if (drives == nullptr) {
    http_err(w, kNoLocalVM, 424);
    return;
  }
  if (auto removed = drives->delete_drive(params.id); !removed) {
    (void)error_http_json(w, removed.error());
    return;
  }
  w.write_header(200);
}

bool remove_account_drives(storage::DriveManager* drives, const std::string& user_id, http::ResponseWriter& w) {
  if (drives == nullptr) return true;
  auto stored = drives->get_drives();
  if (!stored) {
    (void)error_http_json(w, base::Error("could not get drives of the user " + stored.error().text()));
    return false;
  }
  for (const auto& drive : *stored) {
    const std::string* account = metadata_account(drive.metadata);
    if (account == nullptr || *account != user_id) continue;
    if (auto removed = drives->delete_drive(drive.id); !removed) {
      (void)error_http_json(w, removed.error());
      return false;
    }
  }
  return true;
}

}  // namespace launcher
