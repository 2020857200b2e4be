/*
 * Builds the method table for file work and puts a path check in front of it. A request first
 * passes path_pre_check, then the frame's permission step and payload decoding, and then the
 * action that fs_method wraps around each operation: it writes the action line, loads the user and
 * calls the file system. Each entry supplies its mask, the moment of its line, the line's text and
 * the operation. The table's closures share ownership of the file system and the user store, and
 * no user record is kept between calls.
 */
#include "vmserver/services/fs.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/service/policy.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/wire/user_records.h"
#include "vmcontrol/wire/errors.h"

namespace vmserver::services {

namespace {

namespace fsys = storage::service;
using vmcontrol::Permission;
using vmcontrol::PermDownloadFiles;
using vmcontrol::PermFiles;
using vmcontrol::PermUploadFiles;
using vmcontrol::Request;
using vmcontrol::UserInfo;

constexpr Permission kFiles = PermFiles;
// The frame asks for every bit of a mask, so a user with only one of the two bits is refused.
constexpr Permission kFilesDownload = PermFiles | PermDownloadFiles;
constexpr Permission kFilesUpload = PermFiles | PermUploadFiles;

struct Deps {
  std::shared_ptr<fsys::FileSystem> fs;
  std::shared_ptr<fsys::UserStore> users;
};

// When a method writes its line: before the user is loaded, after it (so that a request of an
// unknown user leaves no line), or never.
enum class LogAt { before_lookup, after_lookup, never };

// The result can be dropped because with no role needed the check has no way to fail.
void log_line(const Request& req, const std::string& text) {
  (void)detail::check_role_and_log(req, RoleNeeded::none, text);
}

// The stored user behind the session, with the groups and rights the file service judges.
base::Result<UserInfo> load_user(const Deps& d, const Request& req) {
  auto session = vmcontrol::request::session(req);
  // Without a session user the store is asked for the id "", and its answer decides whether the
  // request goes on.
  return d.users->get_user_by_id(session && session->user ? session->user->id : std::string());
}

// "[a b]": the elements in brackets, separated by single blanks.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The blank goes before each element but the first: paths "a" and "b" give "[a b]", no paths
    // give "[]".
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Makes a table entry whose action loads the user and hands it to op together with the request and
// the parameters. The action's result type is taken from op, so a failed user load is returned as
// an error of that same type and op is not called.
template <typename P, typename Op>
Method fs_method(const Deps& d, std::string name, Permission mask, LogAt at, std::function<std::string(const P&)> log,
                 Op op, std::optional<vmcontrol::Encoded> response, bool documented = true) {
  auto action = [d, at, log = std::move(log), op = std::move(op)](const Request& req, const P& p)
      -> decltype(op(req, p, std::declval<const UserInfo&>())) {
    // A line written here stays in the log even when the user load or the operation then fails, so
    // it records an attempt, not a success.
    if (at == LogAt::before_lookup) log_line(req, log(p));
    auto user = load_user(d, req);
    if (!user) return base::fail(user.error());
    if (at == LogAt::after_lookup) log_line(req, log(p));
    return op(req, p, *user);
  };
  // The frame gets an empty log text, as it would otherwise write its own line before the action
  // could choose the moment.
  Method m = with_params<P>(std::move(name), mask, RoleNeeded::none, "", std::move(action), std::move(response));
  m.documented = documented;
  return m;
}

std::vector<Method> fs_methods(const Deps& d) {
  auto fs = d.fs;
  std::vector<Method> m;
  // The log function is empty here, which is fine only with LogAt::never; calling an empty
  // std::function throws.
  m.push_back(fs_method<fsys::ListDirectoryParams>(
      d, "list_dir", kFiles, LogAt::never, {},
      [fs](const Request& req, const auto& p, const UserInfo& u) {
        return fs->list_directory(p, u, fsys::reply_room(req));
      },
      example(std::vector<fsys::File>(1))));
  m.push_back(fs_method<fsys::CreateDirectoryParams>(
      d, "create_dir", kFilesDownload, LogAt::after_lookup,
      [](const auto& p) { return "Creating directory: " + p.drive_id + ":" + p.path; },
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->create_directory(p, u); },
      example(fsys::File{})));
  m.push_back(fs_method<fsys::UploadParams>(
      d, "upload", kFilesUpload, LogAt::before_lookup,
      [](const auto& p) { return "Uploading data: " + p.drive_id + ":" + list_text(p.paths); },
      [fs](const Request& req, const auto& p, const UserInfo& u) { return fs->upload(req, p, u); },
      example(storage::files::FileTransferStats{})));
  m.push_back(fs_method<fsys::CreateParams>(
      d, "create", kFilesUpload, LogAt::before_lookup,
      [](const auto& p) { return "Creating file: " + p.drive_id + ":" + p.path; },
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->create(p, u); }, std::nullopt,
      /*documented=*/false));
  m.push_back(fs_method<fsys::ReadParams>(
      d, "read", kFilesUpload, LogAt::before_lookup,
      [](const auto& p) { return "Reading file: " + p.drive_id + ":" + p.path; },
      [fs](const Request& req, const auto& p, const UserInfo& u) { return fs->read(req, p, u); },
      example(base::Bytes{0})));
  m.push_back(fs_method<fsys::WriteParams>(
      d, "write", kFilesUpload, LogAt::before_lookup,
      [](const auto& p) { return "Writing file: " + p.drive_id + ":" + p.path; },
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->write(p, u); }, std::nullopt,
      /*documented=*/false));
  m.push_back(fs_method<fsys::DownloadFileParams>(
      d, "download_file", kFilesDownload, LogAt::before_lookup,
      [](const auto& p) { return "Downloading file: " + p.drive_id + ":" + p.path + "/" + p.name; },
      [fs](const Request& req, const auto& p, const UserInfo& u) -> base::Result<storage::files::FileTransferStats> {
        // A failed transfer's last record has already gone out on its stream; the reply is the
        // failure.
        auto outcome = fs->download_file(req, p, u);
        // The error is looked at first, so a record that comes with it is not sent as the reply.
        if (outcome.error) return base::fail(*outcome.error);
        // Success without a record is answered with a default-constructed one.
        return outcome.record.value_or(storage::files::FileTransferStats{});
      },
      example(storage::files::FileTransferStats{})));
  m.push_back(fs_method<fsys::DeleteParams>(
      d, "delete_path", kFiles, LogAt::before_lookup,
      [](const auto& p) { return "Deleting file: " + p.drive_id + ":" + p.path; },
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->remove(p, u); }, std::nullopt));
  m.push_back(fs_method<fsys::MoveParams>(
      d, "move", kFiles, LogAt::before_lookup,
      [](const auto& p) { return "Moving file: " + p.drive_id + ":" + p.path + " to " + p.new_drive_id + ":" + p.new_dir; },
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->move(p, u); }, example(fsys::File{})));
  m.push_back(fs_method<fsys::RenameParams>(
      d, "rename", kFiles, LogAt::before_lookup,
      [](const auto& p) { return "Renaming file: " + p.drive_id + ":" + p.path + " to " + p.new_name; },
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->rename(p, u); }, example(fsys::File{})));
  m.push_back(fs_method<fsys::CreateSymlinkParams>(
      d, "create_symlink", kFiles, LogAt::never, {},
      [fs](const Request&, const auto& p, const UserInfo& u) { return fs->create_symlink(p, u); },
      example(fsys::File{})));
  return m;
}

// Requests whose "path" touches the hidden folder are refused whatever the method, before the
// method is looked at. A payload that does not read as a place is left to the method.
bool path_pre_check(const Request& req) {
  // Decoded only for this check; the method decodes the payload again into its own record.
  fsys::FileParams place;
  if (!vmcontrol::request::extract_payload(req, place)) return true;
  if (storage::service::check_permission_for_fs(place.path, req.type.target)) return true;
  // The error reply must be sent here, because Service::handle just returns when the pre-check
  // gives false.
  vmcontrol::request::error(req, vmcontrol::restricted_action(req.type));
  return false;
}

}  // namespace

std::shared_ptr<Service> new_fs_handler(std::shared_ptr<fsys::FileSystem> file_system,
                                        std::shared_ptr<fsys::UserStore> user_store) {
  Deps d{std::move(file_system), std::move(user_store)};
  // Handed over as the pre-check, path_pre_check runs before the permission step and also for
  // "documentation".
  return std::make_shared<Service>(fs_methods(d), path_pre_check);
}

}  // namespace vmserver::services
