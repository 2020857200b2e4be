/*
 * Attaches, detaches and looks up drives, keeping the store, the mounts and a cache of shared
 * drive objects in step. An attach chooses a slot, mounts, stores and caches under one mutex, then
 * hands the default rule and the listeners to background tasks. A lookup goes to the cache first
 * and fills it from the store on a miss. A detach leaves a note of which drive left which folder,
 * and later attaches use it to choose a slot and to refuse a folder whose former drive still has
 * rules stored.
 */
#include "storage/drives/drive_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/task_group.h"
#include "storage/acl/acl.h"
#include "storage/drives/host_paths.h"
#include "storage/drives/mount_manager.h"
#include "storage/files/file_operator.h"
#include "vmcontrol/logger/logger.h"

namespace storage {

std::int64_t choose_disk_number(const std::vector<Drive>& drives, std::int64_t preferred,
                                const std::function<bool(std::int64_t)>& usable) {
  std::set<std::int64_t> taken;
  // Drives numbered -1 land in the set too but change nothing, since only numbers above 0 are
  // tried.
  for (const auto& d : drives) taken.insert(d.disk_num);
  // `usable` is asked only about numbers no drive has, so the folder of a listed drive is not
  // examined.
  auto free = [&](std::int64_t n) { return !taken.contains(n) && (!usable || usable(n)); };
  if (preferred > 0 && free(preferred)) return preferred;
  // A preferred number that is not free is dropped, not counted up from: with 1, 2 and 4 taken and
  // 2 preferred, the answer is 3. The loop ends only if `usable` refuses a finite run of numbers.
  std::int64_t n = 1;
  while (!free(n)) ++n;
  return n;
}

namespace {

using vmcontrol::get_logger;

// False for a place that holds something: an entry that is no folder, or a folder with entries.
// A place that cannot be looked at counts as free, and its mount then says what is wrong, so
// the numbers passed over are never more than the entries there are.
bool folder_is_empty(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link counts as an occupied place even when it
  // points at an empty folder.
  if (::lstat(folder.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return true;
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

class driveManager final : public DriveManager {
 public:
  driveManager(std::shared_ptr<DriveStore> drive_store, std::shared_ptr<MountManager> mount_manager,
               std::shared_ptr<GroupStore> group_store, vmcontrol::UserInfo owner, HostPaths host_paths,
               RulesStored rules_stored)
      : drive_store_(std::move(drive_store)),
        mount_manager_(std::move(mount_manager)),
        group_store_(std::move(group_store)),
        owner_(std::move(owner)),
        host_paths_(std::move(host_paths)),
        rules_stored_(std::move(rules_stored)) {}

  // The tasks use `this`, its locks and its listener lists, so they must finish before the members
  // are destroyed.
  ~driveManager() override { tasks_.join_all(); }

  base::Result<> add_drive(std::shared_ptr<SharedDrive> drive) override {
    // The store goes first, so a drive it refuses is not cached here.
    if (auto r = drive_store_->put_drive(drive->record()); !r) return r;
    // The id is copied because the next call moves `drive`, and the order in which its arguments
    // are evaluated is not fixed.
    const std::string id = drive->record().id;
    cache(id, std::move(drive));
    return {};
  }

  void add_listener_on_drive_attached(Listener l) override {
    std::unique_lock lock(listeners_mu_);
    on_drive_attached_.push_back(std::move(l));
  }
  void add_listener_on_home_drive_attached(Listener l) override {
    std::unique_lock lock(listeners_mu_);
    on_home_drive_attached_.push_back(std::move(l));
  }

  base::Result<std::shared_ptr<SharedDrive>> attach_drive(const AttachDriveParams& p) override;

  base::Result<> delete_all_drives() override {
    // Declared outside the locked block, so the old map and the drives only it still holds are
    // released after drives_mu_ is free.
    std::map<std::string, std::shared_ptr<SharedDrive>> old;
    {
      std::unique_lock lock(drives_mu_);
      old.swap(drives_);
    }
    return drive_store_->remove_all_drives();
  }

  base::Result<> delete_drive(const std::string& id) override {
    if (auto r = drive_store_->remove_drive(id); !r) return r;
    forget(id);
    return {};
  }

  base::Result<> detach_drive(const DetachDriveParams& p) override {
    auto drive = get_drive_by_id(p.id);
    if (!drive) return base::fail(drive.error());
    // A failed unmount ends the detach with the drive still stored and cached, so it can be tried
    // again.
    if (auto r = mount_manager_->unmount((*drive)->record()); !r) return r;
    std::lock_guard lock(attach_mu_);
    if (auto r = drive_store_->remove_drive(p.id); !r) return r;
    forget(p.id);
    // The note lets the same id return to this folder even when it holds files, and makes
    // attach_drive ask about the rules before another id gets it. Notes are made only when
    // rules_stored_ is set, so attach_drive, which calls it only after finding a note, never calls
    // an empty function.
    if (rules_stored_) detached_[(*drive)->record().mount_path] = p.id;
    return {};
  }

  bool drive_attached(const DetachDriveParams& p) override {
    auto drive = get_drive_by_id(p.id);
    // An id that cannot be looked up is answered like a missing device: false.
    return drive && (*drive)->record().is_attached(host_paths_);
  }

  base::Result<std::shared_ptr<SharedDrive>> get_drive_by_id(const std::string& id) override {
    {
      std::shared_lock lock(drives_mu_);
      if (auto it = drives_.find(id); it != drives_.end()) return it->second;
    }
    // The store is read without drives_mu_, so lookups of cached drives do not wait for it. Two
    // threads may then both miss and both build an object, which the try_emplace below settles.
    auto stored = drive_store_->get_drive_by_id(id);
    if (!stored) return base::fail(stored.error());
    auto drive = std::make_shared<SharedDrive>(std::move(*stored));
    // A drive cached meanwhile by another thread wins, so every caller shares one object.
    std::unique_lock lock(drives_mu_);
    return drives_.try_emplace(id, std::move(drive)).first->second;
  }

  std::optional<std::map<std::string, DriveStats>> get_drive_usages(const DetachDriveParams& p) override {
    std::map<std::string, DriveStats> out;
    if (!p.id.empty()) {
      auto drive = get_drive_by_id(p.id);
      if (!drive) return std::nullopt;
      const Drive& record = (*drive)->record();
      auto usage = record.drive_usage();
      if (!usage) return std::nullopt;
      out.emplace(record.id, *usage);
      return out;
    }
    auto all = drive_store_->get_drives();
    if (!all) return std::nullopt;
    for (const auto& d : *all) {
      // With no id given, a drive whose usage cannot be read is left out and the others are still
      // reported; for a single id the same failure gives no answer at all.
      if (auto usage = d.drive_usage()) out.emplace(d.id, *usage);
    }
    return out;
  }

  base::Result<std::vector<Drive>> get_drives() override { return drive_store_->get_drives(); }

  base::Result<std::shared_ptr<files::FileOperator>> get_file_operator_for_drive(const std::string& id) override {
    auto drive = get_drive_by_id(id);
    if (!drive) return base::fail(drive.error());
    return (*drive)->get_file_operator();
  }

  base::Result<std::optional<Drive>> get_primary_drive() override { return drive_store_->get_primary_drive(); }

  base::Result<> resize_drive(const AttachDriveParams& p) override {
    auto drive = get_drive_by_id(p.id);
    if (!drive) return base::fail(drive.error());
    return mount_manager_->resize((*drive)->record());
  }

 private:
  void cache(const std::string& id, std::shared_ptr<SharedDrive> drive) {
    std::unique_lock lock(drives_mu_);
    // Unlike the lookup, this replaces an object already cached under the id, because the record
    // was just stored. Holders of the former object keep it and its record.
    drives_.insert_or_assign(id, std::move(drive));
  }
  void forget(const std::string& id) {
    std::unique_lock lock(drives_mu_);
    drives_.erase(id);
  }

  // A new drive never takes a folder that holds anything (an earlier launch's drive, with its
  // files): only the drive detached from it in this run takes it again.
  std::int64_t disk_number_for(std::int64_t preferred, const std::string& id) {
    // Reads detached_, so attach_mu_ must be held. The folder text has to equal the mount path
    // create_drive makes, as the notes are keyed by it: slot 3 is "/drive3" below
    // host_paths_.drives in both.
    auto usable = [&](std::int64_t n) {
      const std::string folder = host_paths_.drives + "/drive" + std::to_string(n);
      if (auto held = detached_.find(folder); held != detached_.end() && held->second == id) return true;
      return folder_is_empty(folder);
    };
    auto all = drive_store_->get_drives();
    if (!all) {
      get_logger().warning("filesystem: failed to get attached drive, drive number won't be determined correctly");
      // With no list of drives, only the folder test is left to rule out a number.
      return choose_disk_number({}, preferred, usable);
    }
    return choose_disk_number(*all, preferred, usable);
  }

  void spawn(std::function<void()> task) {
    if (!tasks_.spawn(std::move(task))) task();
  }

  void apply_default_rule(const std::shared_ptr<SharedDrive>& drive);
  void dispatch_attached(const std::shared_ptr<SharedDrive>& drive);

  std::shared_ptr<DriveStore> drive_store_;
  std::shared_ptr<MountManager> mount_manager_;
  std::shared_ptr<GroupStore> group_store_;  // held for callers that need it; no operation asks it
  const vmcontrol::UserInfo owner_;
  const HostPaths host_paths_;

  // Held only for work on the map, not across calls to the store or the mount manager. Where both
  // locks are needed, attach_mu_ is taken first; the reverse order could deadlock.
  std::shared_mutex drives_mu_;                                 // guards drives_
  std::map<std::string, std::shared_ptr<SharedDrive>> drives_;  // the drive cache, by id
  std::shared_mutex listeners_mu_;                              // guards both listener lists
  std::vector<Listener> on_drive_attached_;
  std::vector<Listener> on_home_drive_attached_;
  std::mutex attach_mu_;  // held by an attach from choosing the disk number until the drive is cached
  const RulesStored rules_stored_;
  std::map<std::string, std::string> detached_;  // mount path -> id of the drive detached there; attach_mu_

  base::TaskGroup tasks_;  // the default-rule and listener tasks of attaches; joined first
};

// Each failure returns before the later steps, so a drive that was not mounted and stored is
// neither cached nor announced to the listeners.
base::Result<std::shared_ptr<SharedDrive>> driveManager::attach_drive(const AttachDriveParams& p) {
  std::shared_ptr<SharedDrive> drive;
  {
    // The number is chosen from the stored drives, so nothing else may attach until this drive
    // is stored.
    std::lock_guard lock(attach_mu_);
    const std::int64_t disk = disk_number_for(p.preferred_slot, p.id);
    auto made = create_drive(host_paths_, p.id, p.device_name, p.name, p.format, disk, p.read_only, p.initialized,
                             p.drive_type, p.metadata, p.mount_options, p.raw);
    if (!made) return base::fail(made.error());
    drive = std::make_shared<SharedDrive>(std::move(*made));
    const Drive& record = drive->record();
    // Say drive "a" was detached from slot 2 and left it empty, and "b" is now given slot 2. If
    // rules of "a" are still stored, "b" is refused. An error while asking stops the attach too
    // and does not count as "no rules".
    if (auto held = detached_.find(record.mount_path); held != detached_.end() && held->second != record.id) {
      auto stored = rules_stored_(held->second);
      if (!stored) return base::fail(stored.error());
      if (*stored) {
        return base::fail(base::Error("the folder " + record.mount_path + " holds the access rules of drive " +
                                      held->second + ": attach it as that drive"));
      }
    }
    if (auto r = mount_manager_->mount(record, p.secret, p.mount_options); !r) return base::fail(r.error());
    drive->record_root();  // the folder as mounted is the drive's root from now on
    if (auto r = drive_store_->put_drive(record); !r) {
      // The caller learns of the failure, so the drive must not stay mounted behind its back.
      if (auto u = mount_manager_->unmount(record); !u) {
        // The failed unmount is only logged; the caller gets the store's error, which came first.
        get_logger().error("DriveManager: AttachDrive: failed to unmount drive %s after failing to store it: %s ",
                           record.id.c_str(), u.error().text().c_str());
      }
      return base::fail(r.error());
    }
    cache(record.id, drive);
    // The note is used up only once the drive is stored. An attach that fails earlier leaves it,
    // so the same drive can still return to its folder.
    detached_.erase(record.mount_path);
  }
  // Both tasks start after attach_mu_ is released: spawn may run a task on this thread, and a
  // listener that attaches or detaches a drive would then wait for itself. Nothing orders the two
  // tasks when they run in the background, so a listener must not count on the default rule being
  // in place. Each task holds its own pointer to the drive, which keeps the object alive if it is
  // detached meanwhile.
  if (!p.initialized) spawn([this, drive] { apply_default_rule(drive); });
  spawn([this, drive] { dispatch_attached(drive); });
  return drive;
}

// The attach may already have returned success when this runs, so failures reach only the log.
void driveManager::apply_default_rule(const std::shared_ptr<SharedDrive>& drive) {
  const Drive& record = drive->record();
  auto op = drive->get_file_operator();
  if (!op) {
    get_logger().error("DriveManager: AttachDrive: failed to get file operator for drive: %s : %s ",
                       record.id.c_str(), op.error().text().c_str());
    return;
  }
  const ACL rule = default_acl(owner_.id, owner_.account_name);
  if (auto r = (*op)->apply_permission(record.mount_path, record.read_only, rule, true); !r) {
    get_logger().error("DriveManager: AttachDrive: failed to apply permissions for drive: %s : %s ",
                       record.id.c_str(), r.error().text().c_str());
  }
}

void driveManager::dispatch_attached(const std::shared_ptr<SharedDrive>& drive) {
  // The lists are copied under the lock and called without it, so a listener may add another
  // without deadlock; the new one is not called for this drive if it was added after the copy. A
  // home drive goes to the home listeners first, then to the general ones. An error from one
  // listener is logged and does not stop the rest.
  std::vector<Listener> home, attached;
  {
    std::shared_lock lock(listeners_mu_);
    if (drive->record().is_home_drive()) home = on_home_drive_attached_;
    attached = on_drive_attached_;
  }
  for (const auto& l : home) {
    if (auto r = l(drive); !r) get_logger().error("error in a homeDriveAttached function: %s", r.error().text().c_str());
  }
  for (const auto& l : attached) {
    if (auto r = l(drive); !r) get_logger().error("error in a driveAttached function: %s", r.error().text().c_str());
  }
}

}  // namespace

std::unique_ptr<DriveManager> new_drive_manager(std::shared_ptr<DriveManager::DriveStore> drive_store,
                                                std::shared_ptr<MountManager> mount_manager,
                                                std::shared_ptr<GroupStore> group_store, vmcontrol::UserInfo owner,
                                                HostPaths host_paths, RulesStored rules_stored) {
  // `rules_stored` may be empty: detaches then leave no notes, no attach is refused over stored
  // rules, and a returning drive gets its old folder only under the test that applies to a new
  // one.
  return std::make_unique<driveManager>(std::move(drive_store), std::move(mount_manager), std::move(group_store),
                                        std::move(owner), std::move(host_paths), std::move(rules_stored));
}

}  // namespace storage
