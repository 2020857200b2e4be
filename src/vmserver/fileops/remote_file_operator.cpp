/*
 * Turns drive metadata into file operators over a connected account's client, and answers the
 * simple operations on them. The registry maps a drive type to a constructor, which takes the
 * client from the attached User and checks its class through make_operator before building a
 * read-only or read-write operator. Listings and metadata then strip the mount path and go to that
 * client, while the changes defined here are refused without calling it. The client is checked
 * once, at construction, and used unchecked afterwards.
 */
#include "vmserver/fileops/remote_file_operator.h"

#include <utility>

#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "storage/files/registry.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/errors.h"
#include "vmserver/accounts/box_client.h"
#include "vmserver/accounts/dropbox_client.h"
#include "vmserver/accounts/google_client.h"
#include "vmserver/accounts/onedrive_client.h"
#include "vmserver/accounts/sftp_client.h"
#include "vmserver/accounts/user.h"

namespace vmserver::fileops {

using storage::files::err_read_only;
using storage::files::File;
using storage::files::FileOperator;

// Null has two causes here, no attached User or a User without a client, and make_operator treats
// both alike.
std::shared_ptr<accounts::OAuthClient> get_client(const vmcontrol::wire::Any& metadata) {
  auto user = metadata.attached<accounts::User>();
  return user ? user->client : nullptr;
}

vmcontrol::wire::Any account_metadata(std::shared_ptr<accounts::User> user) {
  vmcontrol::wire::AnyMap keys;
  // A null user leaves the keys empty instead of being dereferenced.
  if (user) {
    keys = {{"id", user->id},           {"account_id", user->account_id}, {"name", user->name},
            {"email", user->email},     {"country", user->country},       {"provider", user->provider}};
  }
  vmcontrol::wire::Any metadata(std::move(keys));
  // Attached last, because the move empties `user` and the keys above are read from it.
  metadata.attach(std::move(user));
  return metadata;
}

vmcontrol::wire::Any account_metadata(const accounts::User& user) {
  // Attaches a copy, so later changes to the caller's User do not show in the metadata.
  return account_metadata(std::make_shared<accounts::User>(user));
}

std::string clean_remote_drive_path(const std::string& path) {
  auto slash = path.find('/');
  // "box-42/docs/a.txt" gives "docs/a.txt", while "box-42" and "box-42/" both give "". Slashes
  // after the first are kept.
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// The drive type goes into the text, so "box" reads "no file operator for the box drive: ...". The
// code in front stays the same for every type.
base::Error no_file_operator_error(const std::string& drive_type) {
  return vmcontrol::coded_error("no-file-operator",
                                "no file operator for the " + drive_type + " drive: its account is not connected");
}

// `client` must not be null, since get_file() and list_directory() use it unchecked. make_operator
// ensures that for the operators it builds.
RemoteFileOperator::RemoteFileOperator(std::shared_ptr<accounts::OAuthClient> client, bool has_parent_map)
    : client_(std::move(client)), has_parent_map_(has_parent_map) {}

std::string RemoteFileOperator::add_executable_extension(const std::string&) { return ""; }

// Like the other refusals below, this answers without looking at its arguments or asking the
// account, so it gives the same error for a path that does not exist.
base::Result<> RemoteFileOperator::apply_permission(const std::string&, bool, const storage::ACL&, bool) {
  return base::fail(err_read_only());
}

base::Result<> RemoteFileOperator::apply_system_permissions(const std::string&) { return base::fail(err_read_only()); }

base::Result<> RemoteFileOperator::create(const std::string&, const std::string&, const storage::files::FileMode&) {
  return base::fail(err_read_only());
}

base::Result<File> RemoteFileOperator::create_directory(const std::string&, const std::string&) {
  return base::fail(err_read_only());
}

base::Result<> RemoteFileOperator::create_symlink(const std::string&, const std::string&) {
  return base::fail(err_read_only());
}

base::Result<> RemoteFileOperator::remove(const std::string&, bool) { return base::fail(err_read_only()); }

base::Result<File> RemoteFileOperator::get_file(const std::string& path) {
  // The mount path alone becomes "", which asks for the account's root.
  return client_->get_file_metadata(clean_remote_drive_path(path));
}

base::Result<std::string> RemoteFileOperator::hide_file(const std::string&) { return base::fail(err_read_only()); }

base::Result<std::vector<File>> RemoteFileOperator::list_directory(const std::string& path, bool,
                                                                   const storage::files::ReplyRoom& room) {
  auto listed = client_->list_directory(clean_remote_drive_path(path));
  // A failed listing goes back as it is, before anything looks into it. An empty `room` means that
  // the caller does not limit the reply, so nothing is counted.
  if (!listed || !room) return listed;
  // The account gives the whole list at once: its room is taken for what it holds, before the
  // file service copies it and the reply is encoded (each record about three times, as the
  // native listing counts it).
  std::size_t bytes = 0;
  for (const auto& f : *listed) {
    // sizeof covers the fixed part of a record and the sizes add its text. An id of 10 bytes, a
    // name of 20 and a MIME type of 10 with no link target cost 3 * (sizeof(File) + 40) + 256,
    // which is 376 bytes plus three times the record.
    bytes += 3 * (sizeof(File) + f.id.size() + f.name.size() + f.mime_type.size() + f.link_target.size()) + 256;
  }
  // Also asked for an empty listing, with 0 bytes. A refusal replaces the whole list with its
  // error; no part of it is returned.
  if (auto kept = room(bytes); !kept) return base::fail(kept.error());
  return listed;
}

base::Result<> RemoteFileOperator::move(const std::string&, const std::string&) { return base::fail(err_read_only()); }

// Refused although it changes nothing: file content leaves a remote drive through upload(), not
// through reads by offset.
base::Result<base::Bytes> RemoteFileOperator::read(const std::string&, std::uint64_t, std::uint64_t,
                                                   const storage::files::ReplyRoom&) {
  return base::fail(err_read_only());
}

base::Result<> RemoteFileOperator::rename(const std::string&, const std::string&) {
  return base::fail(err_read_only());
}

base::Result<std::string> RemoteFileOperator::unhide_file(const std::string&) { return base::fail(err_read_only()); }

base::Result<> RemoteFileOperator::write(const std::string&, const storage::files::FileMode&, const base::Bytes&) {
  return base::fail(err_read_only());
}

base::Result<> RemoteFileOperator::change_permissions(const std::string&, bool, std::uint32_t, std::uint32_t,
                                                      std::uint32_t, std::uint32_t) {
  return base::fail(err_read_only());
}

remoteROFileOperator::remoteROFileOperator(std::shared_ptr<accounts::OAuthClient> client, bool has_parent_map)
    : RemoteFileOperator(std::move(client), has_parent_map) {}

storage::files::DownloadOutcome remoteROFileOperator::download_file(const storage::files::TransferPeer&,
                                                                    const std::string&, const std::string&,
                                                                    const std::string&, const std::string&,
                                                                    const vmcontrol::wire::Any&, bool) {
  // The missing record tells the caller that no transfer began, as distinct from one that failed
  // midway. The peer is not used, so no stream is opened.
  return {std::nullopt, err_read_only()};
}

remoteRWFileOperator::remoteRWFileOperator(std::shared_ptr<accounts::OAuthClient> client)
    : RemoteFileOperator(std::move(client), true) {}

base::Result<> remoteRWFileOperator::set_owner_and_perms(const std::string&, bool, std::uint32_t, std::uint32_t,
                                                         std::uint32_t, std::uint32_t, bool) {
  return base::fail(err_read_only());
}

namespace {

// ClientType is the class the client must have, kReadWrite picks the operator, and kParentMap says
// whether walks record parents. `kind` appears only in the log and `drive_type` only in the error;
// they differ for the SFTP drives.
template <typename ClientType, bool kReadWrite, bool kParentMap>
base::Result<std::shared_ptr<FileOperator>> make_operator(const vmcontrol::wire::Any& metadata, const char* kind,
                                                          const char* drive_type) {
  auto client = get_client(metadata);
  // Catches metadata whose account belongs to another provider, such as a Box client under a
  // "onedrive" drive. The cast result is dropped, because the operator keeps the base pointer.
  if (!client || !dynamic_cast<ClientType*>(client.get())) {
    vmcontrol::get_logger().error("invalid metadata for %s fileops", kind);
    return base::fail(no_file_operator_error(drive_type));
  }
  if constexpr (kReadWrite) {
    // download_file() casts the client to SFTPRWClient again, and the check above is what lets
    // that cast succeed.
    return std::make_shared<remoteRWFileOperator>(std::move(client));
  } else {
    // Only this branch uses kParentMap; the read-write operator sets its own.
    return std::make_shared<remoteROFileOperator>(std::move(client), kParentMap);
  }
}

}  // namespace

base::Result<std::shared_ptr<FileOperator>> new_one_drive_operator(const vmcontrol::wire::Any& metadata) {
  return make_operator<accounts::OneDriveClient, false, true>(metadata, "onedrive", "onedrive");
}

base::Result<std::shared_ptr<FileOperator>> new_drop_box_operator(const vmcontrol::wire::Any& metadata) {
  // The one type registered here without a parent map: its second flag is false.
  return make_operator<accounts::DropboxClient, false, false>(metadata, "dropbox", "dropbox");
}

base::Result<std::shared_ptr<FileOperator>> new_box_operator(const vmcontrol::wire::Any& metadata) {
  return make_operator<accounts::BoxClient, false, true>(metadata, "box", "box");
}

base::Result<std::shared_ptr<FileOperator>> new_google_drive_operator(const vmcontrol::wire::Any& metadata) {
  return make_operator<accounts::GoogleClient, false, true>(metadata, "googledrive", "googledrive");
}

base::Result<std::shared_ptr<FileOperator>> new_sftp_ro_file_operator(const vmcontrol::wire::Any& metadata) {
  // Both SFTP constructors log "sftp", so the log line alone does not tell which drive failed. The
  // returned error does, as it carries the full drive type.
  return make_operator<accounts::SFTPROClient, false, true>(metadata, "sftp", accounts::kSftpReadOnly);
}

base::Result<std::shared_ptr<FileOperator>> new_sftp_rw_file_operator(const vmcontrol::wire::Any& metadata) {
  return make_operator<accounts::SFTPRWClient, true, true>(metadata, "sftp", accounts::kSftpReadWrite);
}

// Only stores the functions. Metadata and clients are checked later, when a constructor is called
// for a drive, so registering needs no connected account.
void register_remote_file_operators(storage::files::FileOperatorRegistry& registry) {
  registry.register_file_operator("onedrive", new_one_drive_operator);
  registry.register_file_operator("dropbox", new_drop_box_operator);
  registry.register_file_operator("box", new_box_operator);
  registry.register_file_operator("googledrive", new_google_drive_operator);
  // The SFTP keys are the same constants that their constructors put into the error, so the name
  // looked up and the name reported cannot drift apart.
  registry.register_file_operator(accounts::kSftpReadOnly, new_sftp_ro_file_operator);
  registry.register_file_operator(accounts::kSftpReadWrite, new_sftp_rw_file_operator);
}

}  // namespace vmserver::fileops
