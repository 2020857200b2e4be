/*
 * Creates, lists, changes and removes access directories, and carries their rules onto the drives'
 * folders and their links into the link folder. A create or an update saves to the store first and
 * then hands the link and permission work to a task group, where failures are only logged.
 * Applying permissions reads the rules back from the store, so it has to come after the save.
 * Deletion applies a default rule for the owner before the row goes. One mutex, together with
 * removing the row before the link, keeps a link from outliving its directory.
 */
#include "storage/accessmanager/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/channel.h"
#include "base/task_group.h"
#include "base/thread.h"
#include "storage/accessmanager/links.h"
#include "storage/drives/drive.h"
#include "storage/drives/shared_drive.h"
#include "storage/files/file_operator.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/logger/logger.h"
#include "base/path.h"
#include "vmcontrol/wire/errors.h"

namespace storage::accessmanager {

namespace {

// "<cause>; <context>", keeping the cause reachable.
base::Error suffixed(const base::Error& cause, std::string_view context) {
  // A cause "timeout" with the context "failed to update name" reads "timeout; failed to update
  // name".
  return vmcontrol::wrapf(cause.text() + "; " + std::string(context), cause);
}

// Errors joined one per line in the order given; the first stays reachable as the cause.
base::Error joined(const std::vector<base::Error>& errs) {
  // `errs` must hold at least one error, since front() is taken below; update() returns before
  // calling this when nothing failed.
  std::string text;
  for (const base::Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return vmcontrol::wrapf(std::move(text), errs.front());
}

// A step on a thread of its own, which the caller joins; when no thread can be started for
// it, the step runs here and the returned thread is empty.
std::thread start_step(std::function<void()> task) {
  // `task` is passed as an lvalue and not moved, because it is still needed below when no thread
  // starts.
  auto started = base::start_thread("a step of an access directory's update", task);
  if (started) return std::move(*started);
  task();
  return {};
}

// Keeps no directories in memory: each call reads the store afresh, so concurrent calls share just
// the collaborators, the constant paths, the link mutex and the task group.
class accessDirectoriesManager final : public AccessDirectoriesManager {
 public:
  accessDirectoriesManager(std::shared_ptr<accessdirs::AccessDirectoryStore> store, std::shared_ptr<accessdirs::DriveManager> drives,
                           std::shared_ptr<accessdirs::UserManager> users, HostPaths host_paths)
      : store_(std::move(store)), drives_(std::move(drives)), users_(std::move(users)),
        host_paths_(std::move(host_paths)) {}
  // The tasks hold a bare `this`, so they have to end before the object does.
  ~accessDirectoriesManager() override { tasks_.join_all(); }

  base::Result<AccessDirectory> create_access_directory(const CreateAccessDirectoryParams& params) override;
  base::Result<AccessDirectory> create_checked_access_directory(const CreateAccessDirectoryParams& params,
                                                                const RuleJudge& judge, std::string_view what) override;
  base::Result<> delete_access_directory(const DeleteAccessDirectoryParams& params) override;
  base::Result<> delete_user_home_access_directory(const std::string& user_id) override {
    return store_->delete_home_access_directory_for_user(user_id);
  }
  base::Result<> fix_access_directories() override;
  base::Result<> fix_entries_of_deleted_user(const std::string& vm_owner_id, const std::string& vm_owner_name,
                                             const std::string& deleted_owner) override {
    return store_->fix_entries_of_deleted_user(vm_owner_id, vm_owner_name, deleted_owner);
  }
  base::Result<std::vector<UserAccessDirectory>> get_access_directories(
      const ListAccessDirectoryParams& params) override;
  base::Result<std::optional<AccessDirectory>> get_parent_access_directory(const std::string& drive_id,
                                                                           const std::string& path) override;
  base::Result<> refresh_all_permissions() override;
  base::Result<> refresh_permissions(const RefreshPermissionsParams& params) override;
  base::Result<AccessDirectory> update_access_directory(const UpdateAccessDirectoryParams& params) override {
    return update(params, true);
  }

 private:
  // Stores the directory at `path` of `drive`, its rule's names filled in, then links and applies it.
  base::Result<AccessDirectory> create_at(const CreateAccessDirectoryParams& params, const Drive& drive,
                                          const std::string& path);
  // Changes the name, the rule or both. With `refresh_after` false the folders keep their old
  // permissions until the caller refreshes them itself, as deletion does in order to see the
  // outcome.
  base::Result<AccessDirectory> update(const UpdateAccessDirectoryParams& params, bool refresh_after);
  // Applies the stored rules at and below params.path; refresh_permissions wraps it so that the
  // drive folders are reset on success and failure alike.
  base::Result<> refresh(const RefreshPermissionsParams& params);
  void reset_drive_folders();
  // The link of `dir`, made only while its directory is still stored: a link made by work that
  // started before the directory was deleted would outlive it.
  base::Result<> link_while_stored(const AccessDirectory& dir);
  void spawn(std::function<void()> task) {
    if (!tasks_.spawn(std::move(task))) task();
  }

  // These three are called from background tasks and from callers at the same time, with no lock
  // held here for their sake, so an implementation must stand concurrent use.
  std::shared_ptr<accessdirs::AccessDirectoryStore> store_;
  std::shared_ptr<accessdirs::DriveManager> drives_;
  std::shared_ptr<accessdirs::UserManager> users_;
  // Read by tasks without a lock, which being const allows. `access_directories` is the folder
  // that holds the links, `drives` the one that holds the drives' mount folders.
  const HostPaths host_paths_;
  std::mutex links_mu_;  // a link is made or taken away, and its directory's row looked at, under it
  base::TaskGroup tasks_;  // last member: joined before the members above go away
};

base::Result<AccessDirectory> accessDirectoriesManager::create_access_directory(
    const CreateAccessDirectoryParams& params) {
  // Takes the same path as the checked form, with a default-constructed judge.
  return create_checked_access_directory(params, {}, "create access directory");
}

base::Result<AccessDirectory> accessDirectoriesManager::create_checked_access_directory(
    const CreateAccessDirectoryParams& params, const RuleJudge& judge, std::string_view what) {
  // The order matters: the drive has to be known before its kind and the place on it can be
  // checked, and the store is not touched until every check has passed, so a refused request
  // leaves nothing behind.
  auto found = drives_->get_drive_by_id(params.drive_id);
  if (!found) return base::fail(found.error());
  const std::shared_ptr<SharedDrive> shared = std::move(*found);
  if (shared->record().is_raw()) return base::fail("cannot create access directory on raw drive");
  // The request is const, so the missing names are filled into a copy, and that copy is what gets
  // stored.
  CreateAccessDirectoryParams filled = params;
  if (auto r = fill_user_account_name_in_acl_entries(*users_, filled.acl); !r) return base::fail(r.error());
  // Kept as the real path that was judged: the file service looks rules up by real paths.
  auto place = check_rule_place(shared->record(), params.path, what, judge);
  if (!place) return base::fail(place.error());
  // `filled` still carries the path as requested; create_at stores the separate path argument
  // instead.
  return create_at(filled, shared->record(), place->path);
}

base::Result<AccessDirectory> accessDirectoriesManager::create_at(const CreateAccessDirectoryParams& params,
                                                                  const Drive& drive, const std::string& path) {
  // The id is made here and not by the store. Failing to get one ends the call before anything is
  // saved.
  auto id = vmcontrol::random_uuid();
  if (!id) return base::fail(suffixed(id.error(), "failed to generate id"));
  ACL acl = params.acl;

  AccessDirectory dir;
  dir.id = std::move(*id);
  dir.name = params.name;
  dir.drive_id = params.drive_id;
  dir.path = path;
  dir.acl = std::move(acl);
  dir.user_home = params.user_home;
  // The full path on this machine, which is what a link points at; `path` itself stays relative to
  // the drive.
  dir.local_path = drive.get_full_path(path);
  auto saved = store_->create_access_directory(std::move(dir));
  // Nothing was saved, so there is nothing to link or apply.
  if (!saved) return saved;

  // The task gets its own copy of the saved directory, because the call may return before the task
  // runs. A link that cannot be made is a warning and does not undo the creation.
  spawn([this, d = *saved] {
    if (auto r = link_while_stored(d); !r) {
      vmcontrol::get_logger().warning("failed to create symlink for access directory %s: %s", d.name.c_str(),
                                      r.error().text().c_str());
    }
  });
  // Starts only after the save, since the refresh takes the rules from the store. It covers the
  // new directory and those below it, and leaves the ones above alone.
  spawn([this, d = *saved] {
    if (auto r = refresh_permissions(RefreshPermissionsParams{d.drive_id, d.path}); !r) {
      vmcontrol::get_logger().warning("failed to refresh permissions for drive %s: %s", d.drive_id.c_str(),
                                      r.error().text().c_str());
    }
  });
  // The answer tells that the directory is stored, not that its link exists or that its
  // permissions are applied.
  return saved;
}

base::Result<AccessDirectory> accessDirectoriesManager::update(const UpdateAccessDirectoryParams& params,
                                                               bool refresh_after) {
  auto loaded = store_->get_access_directory_by_id(params.access_directory_id);
  if (!loaded) return loaded;
  AccessDirectory dir = std::move(*loaded);
  // Home directories are refused here for every caller; their rules are rewritten by
  // fix_access_directories, which goes to the store directly.
  if (dir.user_home) return base::fail("cannot update user home access directory");
  // A copy, so that names can be filled in. When it is absent the rule step below is skipped; a
  // rule that is present but empty is still saved.
  std::optional<ACL> acl = params.acl;
  if (acl) {
    if (auto r = fill_user_account_name_in_acl_entries(*users_, *acl); !r) return base::fail(r.error());
  }

  // Both steps reach the store at once; each puts its failure on the queue, which has room for
  // both, and the caller sees them in the order they failed.
  base::Channel<base::Error> failures(2);
  // Each flag is written by one step and read only after both joins, so neither needs a lock or an
  // atomic.
  bool name_stored = false;
  bool acl_stored = false;
  // Copied out so that the steps use the name and id as loaded and have no need to touch `dir`.
  const std::string loaded_name = dir.name;
  const std::string id = dir.id;
  std::thread name_step;
  std::thread acl_step;
  // An empty name means "leave the name as it is", so a directory cannot be renamed to nothing
  // through here.
  if (!params.name.empty()) {
    name_step = start_step([&] {
      if (auto r = store_->update_access_directory_name(id, params.name); !r) {
        vmcontrol::get_logger().error("failed to update name for access directory %s: %s", loaded_name.c_str(),
                                      r.error().text().c_str());
        // try_send does not wait, and each step sends at most one error, so the queue's two places
        // are enough.
        failures.try_send(suffixed(r.error(), "failed to update name"));
        return;
      }
      name_stored = true;
    });
  }
  if (acl) {
    acl_step = start_step([&] {
      if (auto r = store_->update_access_directory_acl(id, *acl); !r) {
        vmcontrol::get_logger().error("failed to update acl for access directory %s: %s", loaded_name.c_str(),
                                      r.error().text().c_str());
        failures.try_send(suffixed(r.error(), "failed to update acl"));
        return;
      }
      acl_stored = true;
    });
  }
  // A step that was skipped or that ran on this thread leaves an empty std::thread, and joining
  // that would throw. The joins must come before any return, because the steps refer to locals of
  // this function.
  if (name_step.joinable()) name_step.join();
  if (acl_step.joinable()) acl_step.join();
  failures.close();
  // The answer shows what was really stored: if the name was saved and the rule failed, it carries
  // the new name with the old rule.
  if (name_stored) dir.name = params.name;
  if (acl_stored) dir.acl = *acl;

  // Runs even when a step failed, because the other may have been saved. The refresh also makes
  // links from the stored records, which is how a new name reaches the directory's link.
  if (refresh_after) {
    spawn([this, drive_id = dir.drive_id, path = dir.path] {
      if (auto r = refresh_permissions(RefreshPermissionsParams{drive_id, path}); !r) {
        vmcontrol::get_logger().error("failed to refresh permissions for drive %s: %s", drive_id.c_str(),
                                      r.error().text().c_str());
      }
    });
  }

  std::vector<base::Error> errs;
  while (auto e = failures.try_recv()) errs.push_back(std::move(*e));
  // With any failure the caller gets an error, even if the other step succeeded. The directory as
  // it now stands travels along as an attachment, which updated_directory_of reads back.
  if (errs.empty()) return dir;
  return base::fail(joined(errs).with_attachment(std::make_shared<const AccessDirectory>(std::move(dir))));
}

base::Result<> accessDirectoriesManager::delete_access_directory(const DeleteAccessDirectoryParams& params) {
  auto loaded = store_->get_access_directory_by_id(params.access_directory_id);
  if (!loaded) return base::fail(loaded.error());
  const AccessDirectory& dir = *loaded;
  // Home directories go through delete_user_home_access_directory instead, which works by the
  // user's id.
  if (dir.user_home) return base::fail("cannot delete user home access directory");

  // Takes the directory's special rule off the disk before the record is lost: the owner's default
  // rule is stored first, then applied. The row must still exist at that point, as the refresh
  // finds its rules through the store.
  UpdateAccessDirectoryParams reset;
  reset.access_directory_id = dir.id;
  reset.acl = default_acl(dir.acl.owner.object_id, dir.acl.owner.object_name);
  if (auto r = update(reset, false); !r) return base::fail(r.error());

  // Done in place and not as a task, so that a failure stops the deletion with the row still
  // there. That covers the drive, the listing and the file operator; a rule that fails to apply to
  // one folder is only logged by the refresh.
  if (auto r = refresh_permissions(RefreshPermissionsParams{dir.drive_id, dir.path}); !r) {
    return base::fail(suffixed(r.error(), "AccessDirectory failed to delete"));
  }
  // The row goes before the link: no link is made for it after that, and the one made before goes.
  auto deleted = store_->delete_access_directory(dir.id);
  // A link is recognised by its target, so the full local path is worked out anew from the drive.
  // If the drive cannot be found, the path stays as it was loaded.
  AccessDirectory linked = dir;
  if (auto drive = drives_->get_drive_by_id(dir.drive_id)) {
    linked.local_path = (*drive)->record().get_full_path(dir.path);
  }
  spawn([this, d = std::move(linked)] {
    // Waits for any link being made. Work that saw the row before it went finishes its link first,
    // and that link is then removed here; work that comes later finds no row and makes none.
    std::lock_guard lock(links_mu_);
    if (auto r = delete_symlink(host_paths_.access_directories, d); !r) {
      vmcontrol::get_logger().error("failed to delete symlink for access directory %s: %s", d.name.c_str(),
                                    r.error().text().c_str());
    }
  });
  return deleted;
}

base::Result<> accessDirectoriesManager::link_while_stored(const AccessDirectory& dir) {
  // The lookup and the link have to be under one lock. If it were released between them, a
  // deletion could remove the row and the link in the gap, and this call would then make the link
  // again.
  std::lock_guard lock(links_mu_);
  // Any failed lookup counts as "not stored" and is reported as success, since there is no link to
  // make.
  if (!store_->get_access_directory_by_id(dir.id)) return {};
  return create_symlink(host_paths_.access_directories, dir);
}

base::Result<std::vector<UserAccessDirectory>> accessDirectoriesManager::get_access_directories(
    const ListAccessDirectoryParams& params) {
  std::vector<UserAccessDirectory> out;
  // No user means the listing is for everyone: all directories whose drive is found, with
  // `user_perms` left at 0 because there is nobody to work it out for.
  if (params.user_id.empty()) {
    auto all = store_->get_all_access_directories();
    if (!all) return base::fail(all.error());
    for (AccessDirectory& d : filter_inactive_access_directories(*drives_, std::move(*all))) {
      UserAccessDirectory u;
      static_cast<AccessDirectory&>(u) = std::move(d);
      out.push_back(std::move(u));
    }
    return out;
  }
  auto mine = store_->get_access_directories_for_user(params.user_id);
  if (!mine) return base::fail(mine.error());
  std::vector<AccessDirectory> active = filter_inactive_access_directories(*drives_, std::move(*mine));
  auto groups = store_->get_groups_for_user(params.user_id);
  if (!groups) return base::fail(groups.error());
  // The user's own id joins the group ids, so that one union covers entries naming the user and
  // entries naming a group the user is in.
  std::vector<std::string> ids;
  for (const auto& g : *groups) ids.push_back(g.id);
  ids.push_back(params.user_id);
  for (AccessDirectory& d : active) {
    UserAccessDirectory u;
    // The owner gets the owner bits outright, and the entries are not consulted. This must come
    // before the move below, which empties the directory's rule.
    u.user_perms =
        d.acl.owner.object_id == params.user_id ? kPermOwnerEntry : d.acl.get_union_of_perms_for_multiple_ids(ids);
    static_cast<AccessDirectory&>(u) = std::move(d);
    out.push_back(std::move(u));
  }
  return out;
}

base::Result<std::optional<AccessDirectory>> accessDirectoriesManager::get_parent_access_directory(
    const std::string& drive_id, const std::string& path) {
  // Both sides end in a slash, so a prefix match means "the same folder or one above". For
  // "a/b/c", wanted is "/a/b/c/": directories at "/a/" and "/a/b/" both match, and the second wins
  // with 5 characters against 3. One at "/a/bc/" does not match.
  const std::string wanted = normalize_path(base::clean_relative_path(path));
  auto dirs = store_->get_access_directories_for_drive(drive_id);
  if (!dirs) return base::fail(dirs.error());
  std::optional<AccessDirectory> choice;
  std::size_t choice_length = 0;
  for (AccessDirectory& d : *dirs) {
    const std::string own = normalize_path(d.path);
    if (!wanted.starts_with(own)) continue;
    // On equal lengths the first one found stays.
    if (!choice || own.size() > choice_length) {
      choice_length = own.size();
      choice = std::move(d);
    }
  }
  // Empty when no directory covers the path, which is an answer and not an error. A directory
  // exactly at the path counts as its own parent.
  return choice;
}

base::Result<> accessDirectoriesManager::refresh_permissions(const RefreshPermissionsParams& params) {
  auto r = refresh(params);
  reset_drive_folders();
  return r;
}

base::Result<> accessDirectoriesManager::refresh(const RefreshPermissionsParams& params) {
  auto& log = vmcontrol::get_logger();
  auto found = drives_->get_drive_by_id(params.drive_id);
  if (!found) return base::fail(found.error());
  const std::shared_ptr<SharedDrive> shared = std::move(*found);
  const Drive& drive = shared->record();
  // Rules are not applied on a raw drive, yet this is a success, so callers need no check of their
  // own.
  if (drive.is_raw()) {
    log.info("skipping refresh permissions for raw drive %s", drive.id.c_str());
    return {};
  }
  auto dirs = store_->get_access_directories_for_drive(drive.id);
  if (!dirs) return base::fail(dirs.error());
  // An empty path becomes "/", with which every normalized path starts, so it selects all
  // directories of the drive. "a" selects "/a/" and "/a/b/" but not "/ab/".
  const std::string below = normalize_path(params.path);
  std::vector<AccessDirectory> chosen;
  for (AccessDirectory& d : *dirs) {
    if (normalize_path(d.path).starts_with(below)) chosen.push_back(std::move(d));
  }
  // Each application covers the whole tree below its folder, so shortest first leaves every
  // folder with the rule of the directory that governs it.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const AccessDirectory& a, const AccessDirectory& b) { return a.path.size() < b.path.size(); });
  auto op = shared->get_file_operator();
  if (!op) return base::fail(op.error());
  // One folder's failure is logged and the rest still get their rules. The link's result is
  // dropped, because a directory that already has its link answers with an error in the ordinary
  // case.
  for (AccessDirectory& d : chosen) {
    d.local_path = drive.get_full_path(d.path);
    log.debug("applying permissions for access directory %s", d.name.c_str());
    if (auto r = (*op)->apply_permission(d.local_path, drive.read_only, d.acl, true); !r) {
      log.error("failed to apply permissions for access directory %s: %s", d.name.c_str(), r.error().text().c_str());
    }
    (void)link_while_stored(d);
  }
  return {};
}

// The folder of the drives' mount folders and the home drive's mount folder; failures change
// nothing the refresh reports.
void accessDirectoriesManager::reset_drive_folders() {
  // Ownership is changed only when running as root, while the mode is tried in either case.
  const bool root = ::geteuid() == 0;
  for (const std::string& dir : {host_paths_.drives, host_paths_.drives + "/drive1"}) {
    if (root) (void)::chown(dir.c_str(), 0, 0);
    (void)::chmod(dir.c_str(), 0775);
  }
}

base::Result<> accessDirectoriesManager::refresh_all_permissions() {
  auto drives = drives_->get_drives();
  if (!drives) return base::fail(drives.error());
  for (const Drive& d : *drives) {
    // refresh would skip a raw drive anyway; leaving it out here saves a task.
    if (d.is_raw()) continue;
    // Each drive has its own task, so a failure on one does not hold up the others. The empty path
    // covers the whole drive, and only a failure to list the drives reaches the caller.
    spawn([this, drive_id = d.id] {
      if (auto r = refresh_permissions(RefreshPermissionsParams{drive_id, ""}); !r) {
        vmcontrol::get_logger().warning("failed to refresh permissions for drive %s: %s", drive_id.c_str(),
                                        r.error().text().c_str());
      }
    });
  }
  return {};
}

base::Result<> accessDirectoriesManager::fix_access_directories() {
  auto& log = vmcontrol::get_logger();
  log.info("fixing access directories");
  auto all = store_->get_all_access_directories();
  if (!all) return base::fail(all.error());
  for (const AccessDirectory& d : *all) {
    if (!d.user_home) continue;
    log.info("fixing access directory %s", d.name.c_str());
    // The account name is the last part of the home's path: "/home/bob/" loses its closing slash
    // and then everything up to the last one, leaving "bob". A path of just "/" gives an empty
    // name.
    std::string account = d.path;
    while (account.size() > 1 && account.back() == '/') account.pop_back();
    if (const auto slash = account.rfind('/'); slash != std::string::npos) account.erase(0, slash + 1);
    auto user = users_->get_user_by_account_name(account);
    if (!user) {
      log.error("failed to find user with account name %s: %s", account.c_str(), user.error().text().c_str());
      // One home without a matching user does not stop the others from being fixed.
      continue;
    }
    // Replaces the whole stored rule with a fresh home rule for that user. The folders on disk are
    // not touched here; a later refresh applies it.
    if (auto r = store_->update_access_directory_acl(d.id, new_home_acl(user->id, user->account_name)); !r) {
      log.error("failed to update acl for access directory %s: %s", d.name.c_str(), r.error().text().c_str());
    }
    log.info("fixed user home access directory %s", d.name.c_str());
  }
  return {};
}

}  // namespace

std::shared_ptr<const AccessDirectory> updated_directory_of(const base::Error& err) {
  return err.attachment<AccessDirectory>();
}

std::unique_ptr<AccessDirectoriesManager> new_access_directories_manager(std::shared_ptr<accessdirs::AccessDirectoryStore> store,
                                                                         std::shared_ptr<accessdirs::DriveManager> drives,
                                                                         std::shared_ptr<accessdirs::UserManager> users,
                                                                         HostPaths host_paths) {
  return std::make_unique<accessDirectoriesManager>(std::move(store), std::move(drives), std::move(users),
                                                    std::move(host_paths));
}

// Names are looked up only for entries that came without one. A group or user that cannot be found
// keeps its entry, nameless and with its tag unchanged, but an owner that cannot be found is an
// error. By then other entries may already be filled in, so callers pass a copy they can discard.
base::Result<> fill_user_account_name_in_acl_entries(accessdirs::UserManager& users, ACL& acl) {
  for (Entry& e : acl.groups) {
    if (!e.object_name.empty()) continue;
    if (auto g = users.get_group_by_id(e.object_id)) {
      e.object_name = g->name;
      e.object_tag = std::string(kGroupObj);
    }
  }
  for (Entry& e : acl.users) {
    if (!e.object_name.empty()) continue;
    if (auto u = users.get_user_by_id(e.object_id)) {
      e.object_name = u->account_name;
      e.object_tag = std::string(kUsersObj);
    }
  }
  if (acl.owner.object_name.empty()) {
    auto u = users.get_user_by_id(acl.owner.object_id);
    if (!u) {
      return base::fail(vmcontrol::wrapf("failed to find user with id " + acl.owner.object_id + ": " + u.error().text(),
                                         u.error()));
    }
    acl.owner.object_name = u->account_name;
  }
  // Set whether or not the name had to be looked up, unlike the tags of groups and users.
  acl.owner.object_tag = std::string(kUserObj);
  return {};
}

std::vector<AccessDirectory> filter_inactive_access_directories(accessdirs::DriveManager& drives,
                                                                std::vector<AccessDirectory> dirs) {
  std::vector<AccessDirectory> out;
  for (AccessDirectory& d : dirs) {
    // A directory counts as inactive when its drive cannot be looked up, whatever the reason.
    // Those kept stay in their order.
    if (drives.get_drive_by_id(d.drive_id)) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace storage::accessmanager
