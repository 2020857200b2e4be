/*
 * Answers file requests on a VM's drives by turning a drive-relative path into a checked place and
 * handing that place to the drive's operator. An operation that changes a drive begins with
 * refusals made on the text of the path alone; check() then finds the drive, resolves the path and
 * asks allowed() about the place reached. The operator works on place->local, which on native
 * drives runs through a pinned folder, so ids sent back from there are rebuilt from place->real.
 * Deleting, moving and renaming also pass may_take_away() before the operator acts, while new
 * entries get their rule or owner after it has acted. The adapter near the end supplies the access
 * directories both checks consult.
 */
#include "storage/service/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/fs.h"
#include "base/thread.h"
#include "storage/accessmanager/manager.h"
#include "storage/acl/acl.h"
#include "storage/drives/drive.h"
#include "storage/drives/shared_drive.h"
#include "storage/drives/drive_manager.h"
#include "storage/files/errors.h"
#include "storage/files/beneath.h"
#include "storage/service/detail/file_system_impl.h"
#include "storage/service/policy.h"
#include "vmcontrol/logger/logger.h"
#include "base/path.h"
#include "vmcontrol/requests/request.h"
#include "vmcontrol/streams/stream.h"
#include "vmcontrol/wire/errors.h"

namespace storage::service {

namespace detail {

namespace {

using vmcontrol::get_logger;

// As strings.TrimPrefix: the mount path comes off the front only when it is there.
std::string trim_prefix(const std::string& s, const std::string& prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The drive path of the entry `name` in the folder `folder` (a drive path as sent), as a local
// path with the drive's mount path taken off its front: rooted, except on a drive mounted at
// "/", whose local paths lose their leading "/" with it.
std::string drive_path_under(const std::string& folder, const std::string& name, bool mounted_at_root) {
  // The folder is cleaned first, so "docs/../pics" with the name "a.png" gives "/pics/a.png", or
  // "pics/a.png" on a drive mounted at "/". A folder that cleans to the root adds no element of
  // its own.
  const std::string cleaned = base::clean_relative_path(folder);
  const std::string lead = mounted_at_root ? "" : "/";
  if (cleaned.empty() || cleaned == ".") return lead + name;
  return lead + cleaned + "/" + name;
}

// A path that cleans to the drive's own folder ("", ".", "/", "/../..", "x/.."). That folder is
// never what an operation changes: renaming, moving or deleting it would take the whole drive,
// its ".varnic" included, away from under every user of it.
bool is_drive_root(std::string_view path) {
  const std::string cleaned = base::clean_relative_path(path);
  return cleaned.empty() || cleaned == ".";
}

// Judges the text of the path only, before any drive is looked up, and answers with the same error
// as policy(). Callers that make a name pass the folder and the name already joined, so the folder
// "docs" with the name ".." is caught as well.
base::Result<> not_the_root(std::string_view method, std::string_view path) {
  if (!is_drive_root(path)) return {};
  return base::fail(vmcontrol::restricted_action(fs_type(method)));
}

// Both errors are function-local statics, so the reference stays valid however long a caller holds
// it.
const base::Error& denied(Access access) {
  return access == Access::kRead ? err_user_cannot_read() : err_user_cannot_write();
}

// The cast moves the operator's record into the base part of the result, leaving the two service
// fields to be set here. The entry is emptied by this, so whatever a caller needs from it must be
// read before the call.
File service_file(files::File entry, const std::string& drive_id, std::string path) {
  File f;
  static_cast<files::File&>(f) = std::move(entry);
  f.drive_id = drive_id;
  f.path = std::move(path);
  return f;
}

}  // namespace

// Looks at the paths as they were sent, not at where links lead; the place really reached is left
// to allowed(). Both are needed, as neither sees what the other judges.
base::Result<> policy(std::string_view method, const std::vector<service::PolicyPath>& paths) {
  if (service::check_permission_for_fs_paths(method, paths)) return {};
  return base::fail(vmcontrol::restricted_action(fs_type(method)));
}

// Gives a missing place the wording its operation promises. With kNotFound, the op "open" and the
// path "/mnt/d/x/a.txt" it reads "open /mnt/d/x/a.txt: " followed by the system's text for ENOENT;
// the other kinds ignore both strings.
base::Error missing_error(IfMissing how, const std::string& op, const std::string& real) {
  switch (how) {
    case IfMissing::kNotFound:
      return base::Error(op + " " + real + ": " + std::strerror(ENOENT));
    case IfMissing::kNotDirectory:
      return files::err_not_directory();
    case IfMissing::kMoveFailed:
      return base::Error("failed to move file to different device");
    case IfMissing::kDne:
    case IfMissing::kKeep:
      break;
  }
  return files::err_dne();
}

// Decides on `rel`, the path reached below the drive's root, in a fixed order: the owner, the
// program's own folders, holders of PermFilesAsOwner, places without a rule, and last the rule
// itself. Moving a step changes who gets in.
base::Result<> FileSystemImpl::allowed(const std::string& drive_id, const std::string& rel, Access access,
                                       const vmcontrol::UserInfo& user) {
  // Rules take "\\" for a separator while the file system takes it for a byte of a name, so a
  // name holding one would be judged by the rule of another place.
  if (rel.find('\\') != std::string::npos) return base::fail(files::err_invalid_file_name());
  // Two kinds of nothing must be kept apart here: a look-up that failed refuses everybody, the
  // owner too, while a look-up that found no governing directory goes on to the steps below.
  auto governing = access_directories_manager_->get_parent_access_directory(drive_id, rel);
  if (!governing) return base::fail(denied(access));
  // The test for an empty id keeps a user without an id from matching an owner whose id is empty
  // too.
  const bool is_owner = !user.id.empty() && user.id == owner_.id;
  if (is_owner) return {};
  // The program's own folders are the owner's wherever they lie.
  if (restricted(drive_id, rel)) return base::fail(denied(access));
  // Comes after the restricted folders on purpose: acting as the owner opens the places the rules
  // govern, but not the program's own folders.
  if (user.has_permission(vmcontrol::PermFilesAsOwner)) return {};
  // Nobody but the owner and those acting as the owner writes where no rule governs.
  if (!*governing) {
    if (access == Access::kRead) return {};
    return base::fail(denied(access));
  }
  if (grants((*governing)->acl, access, user)) return {};
  return base::fail(denied(access));
}

// True when the place itself lies inside a restricted folder. With "/srv/app/state" restricted,
// "/srv/app/state/x" is a hit and "/srv/app" is not.
bool FileSystemImpl::restricted(const std::string& drive_id, const std::string& rel) const {
  return any_restricted(drive_id, rel, [](const std::string& place, const std::string& folder) {
    return files::inside(place, folder);
  });
}

// Looks in both directions, because taking a folder away carries along what is below it: with
// "/srv/app/state" restricted, "/srv/app" is a hit here though restricted() lets it pass.
bool FileSystemImpl::holds_restricted(const std::string& drive_id, const std::string& rel) const {
  return any_restricted(drive_id, rel, [](const std::string& place, const std::string& folder) {
    return files::inside(place, folder) || files::inside(folder, place);
  });
}

// Turns the drive-relative place into a local path and puts it to `test` against each restricted
// folder until one hits. Drives that are not "native" answer false, so their places are judged by
// the access rules alone.
bool FileSystemImpl::any_restricted(const std::string& drive_id, const std::string& rel,
                                    bool (*test)(const std::string& place, const std::string& folder)) const {
  if (restricted_.empty()) return false;
  auto drive = drive_manager_->get_drive_by_id(drive_id);
  // A drive that is gone reaches nothing; the caller's own look-up tells so.
  if (!drive || (*drive)->record().drive_type != "native") return false;
  // The mount path may itself run through links, and the restricted folders are compared as path
  // text, so the resolved form is preferred. When it cannot be resolved, the recorded mount path
  // stands in.
  std::string root = base::real_path((*drive)->record().mount_path);
  if (root.empty()) root = (*drive)->record().mount_path;
  // The drive's own folder is spelled "." in `rel`; joining that would leave a "." element in the
  // text that is compared.
  const std::string place = rel == "." ? root : files::join_local(root, rel);
  // A folder counts only when the drive's root lies outside it. A drive mounted within a
  // restricted folder is therefore not closed by that folder, though another restricted folder
  // further down still counts.
  return std::any_of(restricted_.begin(), restricted_.end(),
                     [&](const std::string& folder) { return test(place, folder) && !files::inside(root, folder); });
}

// One grant is enough, be it for the user's own id or for one of the groups. Read and write are
// asked separately: a write grant is not taken here as a read grant.
bool FileSystemImpl::grants(const ACL& acl, Access access, const vmcontrol::UserInfo& user) const {
  auto to = [&](const std::string& id) {
    return access == Access::kRead ? acl.has_read_access(id) : acl.has_write_access(id);
  };
  if (to(user.id)) return true;
  for (const auto& group : user.groups) {
    if (to(group.id)) return true;
  }
  return false;
}

// Renaming, moving or deleting a folder takes every access directory at or below it along: the
// user must be one who may write in each of them.
base::Result<> FileSystemImpl::may_take_away(const std::string& drive_id, const Place& place,
                                             const vmcontrol::UserInfo& user) {
  const bool is_owner = !user.id.empty() && user.id == owner_.id;
  if (is_owner) return {};
  // The program's own folders would go along, to a place nothing guards.
  if (holds_restricted(drive_id, place.rel)) return base::fail(denied(Access::kWrite));
  if (user.has_permission(vmcontrol::PermFilesAsOwner)) return {};
  if (place.native) {
    // On a native drive only a real folder has access directories to take along, so a plain file
    // is done here. AT_SYMLINK_NOFOLLOW makes a link count as the link itself, even when it leads
    // to a folder, since only the link is moved or deleted.
    struct stat st {};
    if (!place.pinned || ::fstatat(place.pinned->get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return {};
    }
  }
  auto below = access_directories_manager_->get_access_directories_at_or_below(drive_id, place.rel);
  if (!below) return base::fail(denied(Access::kWrite));
  // A single directory without a write grant refuses the whole operation. With rules at "team" and
  // "team/hr", a user who may write only under the first cannot move "team".
  for (const auto& d : *below) {
    if (!grants(d.acl, Access::kWrite, user)) return base::fail(denied(Access::kWrite));
  }
  return {};
}

// The one way from a drive id and a path to a Place. The order matters: names, drive, read-only
// state, operator, path, access rule, and only then whether the place is missing, so a user the
// rule refuses is told of the refusal and not whether the path exists.
base::Result<Place> FileSystemImpl::check(const std::string& drive_id, const std::string& path, Access access,
                                          files::Resolve how, const vmcontrol::UserInfo& user, IfMissing if_missing,
                                          const std::string& missing_op) {
  if (any_nul(drive_id, path)) return base::fail(files::err_invalid_file_name());
  if (path.find('\\') != std::string::npos) return base::fail(files::err_invalid_file_name());
  auto drive = drive_manager_->get_drive_by_id(drive_id);
  if (!drive) return base::fail(drive.error());
  // Stands before any look at the user, so it holds for the owner too. It fires only for kWrite: a
  // caller that checks with kRead and changes something afterwards must test the record itself, as
  // move() does.
  if (access == Access::kWrite && (*drive)->record().read_only) return base::fail(files::err_read_only());

  Place place;
  place.drive = *drive;
  auto op = place.drive->get_file_operator();
  if (!op) return base::fail(op.error());
  place.op = std::move(*op);
  place.native = place.op->walks_local_paths();
  const std::string cleaned = base::clean_relative_path(path);
  if (place.native) {
    // The root's recorded device and inode go to the walk when the drive has them. Without a
    // record a null pointer is passed, so the zeros filled in here are not taken for an identity.
    const auto recorded = place.drive->root_identity();
    const files::RootId root{recorded ? recorded->dev : 0, recorded ? recorded->ino : 0};
    // On success the walk has filled in the rest of the place, including the real relative path
    // that the access check below depends on.
    if (auto walked = files::walk_beneath(place.drive->record().mount_path, cleaned, how, denied(access), place,
                                          recorded ? &root : nullptr);
        !walked) {
      return base::fail(walked.error());
    }
  } else {
    // Other drives have no walk: the path is joined as text and the real path equals the local
    // one. Nothing here looks whether the entry exists, so a missing one shows up as the
    // operator's own error.
    place.local = place.drive->record().get_full_path(path);
    place.real = place.local;
    place.root = place.drive->record().mount_path;
    place.rel = cleaned;
    place.name = files::last_of(cleaned);
  }
  // Judged on the path reached, not the one sent: when "pub/link" leads to "hr/pay", the rule
  // governing "hr/pay" decides.
  if (auto ok = allowed(drive_id, place.rel, access, user); !ok) return base::fail(ok.error());
  // With kKeep the place is returned still marked missing, and the caller must test that mark
  // wherever it needs the entry to exist.
  if (place.missing && if_missing != IfMissing::kKeep) {
    return base::fail(missing_error(if_missing, missing_op, place.real));
  }
  return place;
}

// `entry` is the new entry as the operator reaches it (through the pinned folder on native
// drives), so the rule lands on what was made there.
base::Result<> FileSystemImpl::apply_new_entry_rule(const std::string& drive_id, const std::string& parent_rel,
                                                    const std::string& entry, files::FileOperator& op) {
  // The rule is looked up for the folder and put on the entry. Where no directory governs, a
  // default rule made for the owner is used, so a new entry gets a rule in either case. By then
  // the entry exists, which is why callers log a failure and do not undo the work.
  auto governing = access_directories_manager_->get_parent_access_directory(drive_id, parent_rel);
  if (!governing) {
    return base::fail(
        vmcontrol::wrapf("could not set permissions on the file: " + governing.error().text(), governing.error()));
  }
  const ACL acl = *governing ? (*governing)->acl : default_acl(owner_.id, owner_.account_name);
  if (auto applied = op.apply_permission(entry, false, acl, false); !applied) {
    return base::fail(
        vmcontrol::wrapf("could not set permissions on the file: " + applied.error().text(), applied.error()));
  }
  return {};
}

// The entry itself gets the owner, never what a link there points at.
void FileSystemImpl::give_to(const Place& folder, const std::string& name, const vmcontrol::UserInfo& user,
                             bool log_failure) {
  // The numeric user id serves as the group id too: a user with id 1001 makes the entry 1001:1001.
  const auto id = static_cast<uid_t>(user.uid());
  const std::string path = base::join_relative_path(folder.local, name);
  // With a pinned folder the change goes through its descriptor and the bare name, so swapping a
  // folder on the path cannot redirect it. Both calls act on a link itself.
  const int changed = folder.native && folder.pinned
                          ? ::fchownat(folder.pinned->get(), name.c_str(), id, static_cast<gid_t>(id), AT_SYMLINK_NOFOLLOW)
                          : ::lchown(path.c_str(), id, static_cast<gid_t>(id));
  if (changed == 0 || !log_failure) return;
  // Saved at once, because building the strings for the log may change errno.
  const int err = errno;
  const std::string shown = folder.native ? folder.real_entry(name) : path;
  get_logger().warning("Failed to change owner of file %s: %s", shown.c_str(),
                       ("lchown " + shown + ": " + std::strerror(err)).c_str());
}

// kWhole follows a link in the last position, so asking for a link to a folder lists that folder,
// under the rule of the place it leads to.
base::Result<std::vector<File>> FileSystemImpl::list_directory(const ListDirectoryParams& p,
                                                               const vmcontrol::UserInfo& user,
                                                               const files::ReplyRoom& room) {
  auto place = check(p.drive_id, p.path, Access::kRead, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  auto entries = place->op->list_directory(place->local, p.show_hidden, room);
  if (!entries) return base::fail(entries.error());
  if (place->native) {
    // The operator was given a path through the pinned folder, so the id is made anew from the
    // real path, which still means something after the request.
    for (auto& entry : *entries) entry.id = files::join_local(place->real, entry.name);
  }
  // Entries are named under the folder asked for, also when it is reached through a link.
  std::vector<File> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) {
    // Worked out in a statement of its own because the next call moves the entry away, and its
    // name or id is needed here. Listing "docs/link" on a native drive gives "/docs/link/a" here,
    // while the id shows where the link led.
    std::string rel =
        place->native ? drive_path_under(p.path, entry.name, place->root == "/") : trim_prefix(entry.id, place->root);
    out.push_back(service_file(std::move(entry), p.drive_id, std::move(rel)));
  }
  return out;
}

base::Result<File> FileSystemImpl::create_directory(const CreateDirectoryParams& p, const vmcontrol::UserInfo& user) {
  if (has_nul(p.name)) return base::fail(files::err_invalid_file_name());
  // Name and folder are joined before the tests, so a name such as ".." is judged by where it
  // lands. The access check further down is made on the parent folder, which must already exist.
  const std::string made_rel = base::join_relative_path(p.path, p.name);
  if (auto ok = not_the_root("create_dir", made_rel); !ok) return base::fail(ok.error());
  if (auto ok = policy("create_dir", {{p.drive_id, made_rel}}); !ok) return base::fail(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  auto made = place->op->create_directory(place->local, p.name);
  if (!made) return base::fail(made.error());
  const std::string full = place->real_entry(p.name);
  if (place->native) made->id = full;
  // The folder has been made by now, so a failure is logged and the new entry is still returned.
  if (auto ruled = apply_new_entry_rule(p.drive_id, place->rel, place->local_entry(p.name), *place->op); !ruled) {
    get_logger().warning("Failed to set permissions on directory %s: %s", full.c_str(), ruled.error().text().c_str());
  }
  std::string rel =
      place->native ? drive_path_under(p.path, p.name, place->root == "/") : trim_prefix(made->id, place->root);
  return service_file(std::move(*made), p.drive_id, std::move(rel));
}

base::Result<> FileSystemImpl::create(const CreateParams& p, const vmcontrol::UserInfo& user) {
  if (has_nul(p.name)) return base::fail(files::err_invalid_file_name());
  const std::string made_rel = base::join_relative_path(p.path, p.name);
  if (auto ok = not_the_root("create", made_rel); !ok) return base::fail(ok.error());
  if (auto ok = policy("create", {{p.drive_id, made_rel}}); !ok) return base::fail(ok.error());
  // kKeep, because the error for a missing folder names the file to be opened in it, not the
  // folder.
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kKeep);
  if (!place) return base::fail(place.error());
  // A missing folder answers as the open of the file in it would.
  if (place->missing) return base::fail(missing_error(IfMissing::kNotFound, "open", place->real_entry(p.name)));
  // The new name is judged in the folder reached; an existing link there is never opened, and
  // where it leads must pass as well.
  if (place->native) {
    // Missing is allowed here, as it is the usual state of a name about to be made. When the name
    // is a link, kWhole follows it, so the walk and the write rule are applied to its target too.
    auto entry = check(p.drive_id, made_rel, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kKeep);
    if (!entry) return base::fail(entry.error());
  }
  if (auto made = place->op->create(place->local, p.name, p.mode); !made) return made;
  give_to(*place, p.name, user, true);
  return {};
}

base::Result<base::Bytes> FileSystemImpl::read(const vmcontrol::Request& request, const ReadParams& p,
                                               const vmcontrol::UserInfo& user) {
  // The room for the most the read can answer (its bytes and their encoded reply) is taken
  // before anything is opened: a read that waits for room holds no descriptor meanwhile. What
  // the reply does not use goes back when it is queued.
  std::size_t credit = 2 * static_cast<std::size_t>(std::min<std::uint64_t>(p.length, files::kMaxReadLength));
  if (auto kept = vmcontrol::request::reserve_reply(request, credit); !kept) return base::fail(kept.error());
  auto place = check(p.drive_id, p.path, Access::kRead, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  // Spends the room already reserved before asking the connection for more. With a credit of 200,
  // an ask for 150 leaves 50; a further ask for 100 uses those 50 and reserves only the other 50.
  // Without this the same bytes would be reserved twice.
  const files::ReplyRoom beyond = [&request, &credit](std::size_t bytes) -> base::Result<void> {
    const std::size_t kept = std::min(bytes, credit);
    credit -= kept;
    if (bytes == kept) return {};
    return vmcontrol::request::reserve_reply(request, bytes - kept);
  };
  return place->op->read(place->local, p.offset, p.length, beyond);
}

// A link at the end of the path is followed, so the data goes into what it leads to, once the
// write rule of that place has been passed.
base::Result<> FileSystemImpl::write(const WriteParams& p, const vmcontrol::UserInfo& user) {
  if (auto ok = not_the_root("write", p.path); !ok) return ok;
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kNotFound);
  if (!place) return base::fail(place.error());
  return place->op->write(place->local, p.mode, p.data);
}

files::DownloadOutcome FileSystemImpl::download_file(const vmcontrol::Request& request,
                                                    const DownloadFileParams& p, const vmcontrol::UserInfo& user) {
  // A failure before the transfer carries no transfer record; the operator's own outcome is
  // returned untouched below, so a record it holds reaches the caller.
  auto failed = [](base::Error err) { return files::DownloadOutcome{std::nullopt, std::move(err)}; };
  if (any_nul(p.name, p.varnic_file_id, p.session)) return failed(files::err_invalid_file_name());
  const std::string made_rel = base::join_relative_path(p.path, p.name);
  if (auto ok = not_the_root("download_file", made_rel); !ok) return failed(ok.error());
  if (auto ok = policy("download_file", {{p.drive_id, made_rel}}); !ok) return failed(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kDne);
  if (!place) return failed(place.error());
  auto outcome = place->op->download_file(transfer_peer(request), place->local, p.name, p.varnic_file_id, p.session,
                                      p.key, p.overwrite);
  if (!outcome.ok()) return outcome;
  const std::string full = place->real_entry(p.name);
  // Reached only after a successful transfer. The file is complete by then, so trouble with its
  // rule is logged and the outcome stays a success.
  if (auto ruled = apply_new_entry_rule(p.drive_id, place->rel, place->local_entry(p.name), *place->op); !ruled) {
    get_logger().warning("Failed to set permissions on file %s: %s", full.c_str(), ruled.error().text().c_str());
  }
  return outcome;
}

base::Result<> FileSystemImpl::remove(const DeleteParams& p, const vmcontrol::UserInfo& user) {
  if (auto ok = not_the_root("delete_path", p.path); !ok) return ok;
  // kEntry stops the walk at the folder holding the entry: a link is deleted as a link, and the
  // write rule applied is that of the link's own place.
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kEntry, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  if (auto ok = may_take_away(p.drive_id, *place, user); !ok) return ok;
  return place->op->remove(place->local, p.recurse);
}

// Both ends are checked before anything changes. Failed checks are answered as they are, while a
// missing entry or folder and the operator's failure go through `moving`, which puts "could not
// move file: " in front and keeps the cause.
base::Result<File> FileSystemImpl::move(const MoveParams& p, const vmcontrol::UserInfo& user) {
  if (any_nul(p.new_drive_id, p.new_dir)) return base::fail(files::err_invalid_file_name());
  if (auto ok = not_the_root("move", p.path); !ok) return base::fail(ok.error());
  if (auto ok = policy("move", {{p.new_drive_id, p.new_dir}}); !ok) return base::fail(ok.error());
  auto moving = [](base::Error err) {
    return base::fail(vmcontrol::wrapf("could not move file: " + err.text(), err));
  };
  // Moving takes the entry away from where it was: that is a write there, judged on the very
  // place read.
  auto source = check(p.drive_id, p.path, Access::kRead, files::Resolve::kEntry, user, IfMissing::kKeep);
  if (!source) return base::fail(source.error());
  if (source->drive->record().read_only) return base::fail(files::err_read_only());
  if (auto writable = allowed(p.drive_id, source->rel, Access::kWrite, user); !writable) {
    return base::fail(writable.error());
  }
  if (source->missing) return moving(missing_error(IfMissing::kMoveFailed, "", source->real));
  if (auto ok = may_take_away(p.drive_id, *source, user); !ok) return base::fail(ok.error());
  auto destination = check(p.new_drive_id, p.new_dir, Access::kWrite, files::Resolve::kWhole, user, IfMissing::kKeep);
  if (!destination) return base::fail(destination.error());
  if (destination->missing) return moving(missing_error(IfMissing::kNotDirectory, "", destination->real));
  if (auto moved = source->op->move(source->local, destination->local); !moved) return moving(moved.error());
  // The entry keeps its name: "docs/a.txt" moved into "old" becomes "old/a.txt".
  const std::string name = files::last_of(source->local);
  const std::string moved_local = base::join_relative_path(destination->local, name);
  // The move is already done, so a failed change of owner is neither logged nor returned.
  give_to(*destination, name, user, false);
  auto entry = destination->op->get_file(moved_local);
  if (!entry) return base::fail(entry.error());
  if (destination->native) entry->id = files::join_local(destination->real, name);
  return service_file(std::move(*entry), p.new_drive_id, base::join_relative_path(p.new_dir, name));
}

base::Result<File> FileSystemImpl::rename(const RenameParams& p, const vmcontrol::UserInfo& user) {
  if (has_nul(p.new_name)) return base::fail(files::err_invalid_file_name());
  if (auto ok = not_the_root("rename", p.path); !ok) return base::fail(ok.error());
  // This is the new name as the user spells the path, used for the policy and the returned path.
  // The access rule below uses the folder reached instead: if "link" leads to "hr", renaming
  // "link/a" to "b" is judged by policy as "link/b" and by rule as "hr/b".
  const std::string parent = files::parent_of(base::clean_relative_path(p.path));
  const std::string renamed_rel = base::join_relative_path(parent, p.new_name);
  if (auto ok = policy("rename", {{p.drive_id, renamed_rel}}); !ok) return base::fail(ok.error());
  auto place = check(p.drive_id, p.path, Access::kWrite, files::Resolve::kEntry, user, IfMissing::kDne);
  if (!place) return base::fail(place.error());
  if (auto ok = may_take_away(p.drive_id, *place, user); !ok) return base::fail(ok.error());
  // The name made is written as much as the entry left: a user who may write in a folder it
  // was given does not, by renaming the folder, make a name where it may not write.
  if (auto writable = allowed(p.drive_id, base::join_relative_path(files::parent_of(place->rel), p.new_name), Access::kWrite, user);
      !writable) {
    return base::fail(writable.error());
  }
  if (auto renamed = place->op->rename(place->local, p.new_name); !renamed) return base::fail(renamed.error());
  // Read back under the new name in the same local folder, since `place` still describes the old
  // name.
  auto entry = place->op->get_file(base::join_relative_path(files::local_dir(place->local), p.new_name));
  if (!entry) return base::fail(entry.error());
  if (place->native) entry->id = files::join_local(files::local_dir(place->real), p.new_name);
  return service_file(std::move(*entry), p.drive_id, renamed_rel);
}

base::Result<File> FileSystemImpl::create_symlink(const CreateSymlinkParams& p, const vmcontrol::UserInfo& user) {
  if (auto ok = not_the_root("create_symlink", p.sym_params.path); !ok) return base::fail(ok.error());
  if (auto ok = policy("create_symlink", {{p.sym_params.drive_id, p.sym_params.path}}); !ok) {
    return base::fail(ok.error());
  }
  // The target need not exist: a link is made to its name.
  auto target = check(p.drive_id, p.path, Access::kRead, files::Resolve::kWhole, user, IfMissing::kKeep);
  if (!target) return base::fail(target.error());
  // kEntry, so a link already standing at that name is not followed to somewhere else.
  auto link = check(p.sym_params.drive_id, p.sym_params.path, Access::kWrite, files::Resolve::kEntry, user,
                    IfMissing::kNotFound, "symlink");
  if (!link) return base::fail(link.error());
  // The link stores the target's plain local path: it is read later, by anyone.
  if (auto made = target->op->create_symlink(target->real, link->local); !made) return base::fail(made.error());
  auto entry = link->op->get_file(link->local);
  if (!entry) return base::fail(entry.error());
  if (link->native) entry->id = link->real;
  return service_file(std::move(*entry), p.sym_params.drive_id, p.sym_params.path);
}

}  // namespace detail

// One shared object, built on first use; the language makes that first construction sound when
// several threads arrive together.
const base::Error& err_user_cannot_write() {
  static const base::Error e("User cannot write in this path");
  return e;
}

const base::Error& err_user_cannot_read() {
  static const base::Error e("User cannot read in this path");
  return e;
}

namespace {

// Adapts the access-directory manager to the narrower interface the file service asks. The
// governing look-up is passed straight on; the look-up of directories at or below a path is
// answered by fetching the full list and filtering it, so its cost grows with all the directories,
// not with those found.
class GoverningDirectories final : public service::AccessDirectoriesManager {
 public:
  explicit GoverningDirectories(std::shared_ptr<accessmanager::AccessDirectoriesManager> manager)
      : manager_(std::move(manager)) {}
  base::Result<std::optional<AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                          const std::string& path) override {
    return manager_->get_parent_access_directory(drive_id, path);
  }
  base::Result<std::vector<AccessDirectory>> get_access_directories_at_or_below(const std::string& drive_id,
                                                                               const std::string& path) override {
    auto all = manager_->get_access_directories({});
    if (!all) return base::fail(all.error());
    // Compared as the governing look-up compares them: rooted, ending in a separator.
    const std::string top = normalize_path(base::clean_relative_path(path));
    std::vector<AccessDirectory> out;
    for (auto& d : *all) {
      if (d.drive_id == drive_id && normalize_path(base::clean_relative_path(d.path)).starts_with(top)) {
        out.push_back(std::move(d));
      }
    }
    return out;
  }

 private:
  // Shared ownership keeps the manager alive as long as the adapter; the pointer is set once and
  // the adapter holds no other state.
  const std::shared_ptr<accessmanager::AccessDirectoriesManager> manager_;
};

}  // namespace

std::shared_ptr<service::AccessDirectoriesManager> governing_directories_of(
    std::shared_ptr<accessmanager::AccessDirectoriesManager> manager) {
  return std::make_shared<GoverningDirectories>(std::move(manager));
}

// The owner given here is the one allowed() compares users with and the one named in the default
// rule for new entries. An empty `restricted` list switches the test for the program's own folders
// off.
std::unique_ptr<FileSystem> new_file_system(
    std::shared_ptr<storage::DriveManager> drive_manager,
    std::shared_ptr<service::AccessDirectoriesManager> access_directories_manager,
    std::shared_ptr<UserStore> user_store, std::shared_ptr<GroupStore> group_store, vmcontrol::UserInfo owner,
    std::vector<std::string> restricted) {
  return std::make_unique<detail::FileSystemImpl>(std::move(drive_manager), std::move(access_directories_manager),
                                                  std::move(user_store), std::move(group_store), std::move(owner),
                                                  std::move(restricted));
}

// Each ask goes straight to the connection. Unlike the room read() builds for itself, no credit is
// taken in advance.
files::ReplyRoom reply_room(const vmcontrol::Request& request) {
  return [&request](std::size_t bytes) { return vmcontrol::request::reserve_reply(request, bytes); };
}

// Platform client and session are read at once, but the stream is opened only when the operator
// calls for it, so a transfer that fails before that opens none.
files::TransferPeer transfer_peer(const vmcontrol::Request& request) {
  files::TransferPeer peer;
  peer.platform = vmcontrol::request::varnic_client(request);
  peer.open_stream = [&request] { return vmcontrol::request::make_stream(request, vmcontrol::StreamOutOnly); };
  peer.session = vmcontrol::request::session(request);
  return peer;
}

}  // namespace storage::service
