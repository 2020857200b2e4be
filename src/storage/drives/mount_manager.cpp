/*
 * Guards device work on drives with a busy flag per drive id. The manager's mount, resize and
 * unmount each pass their work to with_drive, which sets the flag, runs the work with the lock
 * released, clears the flag and returns the work's own result. The work picks a mounter by the
 * drive's format, falling back to the default one, which only makes a folder. Two drive records
 * with the same id share one flag, whatever their other fields say.
 */
#include "storage/drives/mount_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/errors.h"
#include "vmcontrol/wire/records.h"

namespace storage {

namespace {

class DefaultMounter final : public Mounter {
 public:
  explicit DefaultMounter(std::shared_ptr<vmcontrol::IRunCommand> command_runner)
      : command_runner_(std::move(command_runner)) {}
  // There is no device to mount here: the drive's files lie in its mount folder, which is made
  // (for the program's user alone) when it is missing, so that a new drive can be used at once.
  base::Result<> mount(const Drive& drive, const base::Bytes&, const std::map<std::string, std::string>&) override {
    // Makes the last path element only: a missing parent fails with ENOENT. A folder that already
    // exists keeps its mode and contents.
    if (::mkdir(drive.mount_path.c_str(), 0700) == 0) return {};
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing mount folder.
    if (err == EEXIST && ::stat(drive.mount_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // EEXIST gets here only when the path is taken by something that is not a folder, such as a
    // regular file, so it is reported as ENOTDIR; other errors, such as EACCES, keep their own
    // code.
    return base::fail(base::errno_error("cannot make the mount folder", drive.mount_path, err == EEXIST ? ENOTDIR : err));
  }
  base::Result<> resize(const Drive&) override { return {}; }
  base::Result<> unmount(const Drive&) override { return {}; }

 private:
  std::shared_ptr<vmcontrol::IRunCommand> command_runner_;
};

class DriveMountManager final : public MountManager {
 public:
  DriveMountManager(std::map<std::string, std::shared_ptr<Mounter>> format_to_mounter,
                    std::shared_ptr<DriveByDeviceStore> drive_store)
      : format_to_mounter_(std::move(format_to_mounter)), drive_store_(std::move(drive_store)) {}

  base::Result<> mount(const Drive& drive, const vmcontrol::wire::Any& secret,
                       const std::map<std::string, std::string>& mount_options) override {
    return with_drive(drive, [&]() -> base::Result<> {
      // Runs with the drive already marked busy, so a busy drive answers drive-in-use even when
      // the secret is bad too.
      auto bytes = vmcontrol::extract_bytes(secret);
      if (!bytes) {
        return base::fail(vmcontrol::wrapf("failed to extract secret bytes: " + bytes.error().text(), bytes.error()));
      }
      return mounter_for(drive)->mount(drive, *bytes, mount_options);
    });
  }

  base::Result<> resize(const Drive& drive) override {
    return with_drive(drive, [&] { return mounter_for(drive)->resize(drive); });
  }

  base::Result<> unmount(const Drive& drive) override {
    return with_drive(drive, [&] { return mounter_for(drive)->unmount(drive); });
  }

 private:
  template <typename F>
  base::Result<> with_drive(const Drive& drive, F&& work) {
    {
      std::lock_guard lock(mu_working_on_drive_);
      // An id seen for the first time gets a new entry that starts as false. The reference is used
      // only inside this locked block.
      bool& busy = working_on_drive_[drive.id];
      if (busy) return base::fail(err_drive_in_use());
      busy = true;
    }
    base::Result<> result = work();
    // Reached whether the work succeeded or failed, so a failed mount can be tried again. A
    // failure to clear is logged and does not replace the work's result.
    if (auto cleared = clear(drive.id); !cleared) {
      vmcontrol::get_logger().error("Failed to unlock drive %s: %s", drive.id.c_str(),
                                    cleared.error().text().c_str());
    }
    return result;
  }

  base::Result<> clear(const std::string& id) {
    std::lock_guard lock(mu_working_on_drive_);
    auto it = working_on_drive_.find(id);
    if (it == working_on_drive_.end() || !it->second) {
      return base::fail("tried to unlock already unlocked drive " + id);
    }
    it->second = false;
    return {};
  }

  std::shared_ptr<Mounter> mounter_for(const Drive& drive) const {
    if (auto it = format_to_mounter_.find(drive.format); it != format_to_mounter_.end()) return it->second;
    return get_default_mounter(vmcontrol::new_command_runner());
  }

  // Const after construction, so mounter_for reads it without a lock.
  const std::map<std::string, std::shared_ptr<Mounter>> format_to_mounter_;
  std::mutex mu_working_on_drive_;                // guards working_on_drive_
  std::map<std::string, bool> working_on_drive_;  // drive id -> busy; entries are never removed
  const std::shared_ptr<DriveByDeviceStore> drive_store_;
};

}  // namespace

const base::Error& err_drive_in_use() {
  static const base::Error e = vmcontrol::coded_error("drive-in-use", "Drive is being worked on by another request");
  return e;
}

const base::Error& err_mount_not_implemented() {
  static const base::Error e("functionality not implemented");
  return e;
}

const base::Error& err_drive_not_initialized() {
  static const base::Error e("drive not initialized");
  return e;
}

std::shared_ptr<MountManager> new_mount_manager(std::map<std::string, std::shared_ptr<Mounter>> format_to_mounter,
                                                std::shared_ptr<DriveByDeviceStore> drive_store) {
  return std::make_shared<DriveMountManager>(std::move(format_to_mounter), std::move(drive_store));
}

std::shared_ptr<Mounter> get_default_mounter(std::shared_ptr<vmcontrol::IRunCommand> command_runner) {
  return std::make_shared<DefaultMounter>(std::move(command_runner));
}

}  // namespace storage
