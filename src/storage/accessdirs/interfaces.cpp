/*
 * Lets the access-directory manager reach the storage drive manager through its own narrower
 * interface, passing each call on and handing its result or error back as it came.
 */
#include "storage/accessdirs/interfaces.h"

namespace storage {

namespace {

class accessDirectoryDrives final : public accessdirs::DriveManager {
 public:
  explicit accessDirectoryDrives(std::shared_ptr<storage::DriveManager> m) : manager_(std::move(m)) {}
  base::Result<std::shared_ptr<SharedDrive>> get_drive_by_id(const std::string& id) override {
    return manager_->get_drive_by_id(id);
  }
  base::Result<std::vector<Drive>> get_drives() override { return manager_->get_drives(); }

 private:
  // Shared ownership keeps the manager alive as long as this view is.
  std::shared_ptr<storage::DriveManager> manager_;
};

}  // namespace

std::shared_ptr<accessdirs::DriveManager> access_directory_drives(std::shared_ptr<storage::DriveManager> manager) {
  return std::make_shared<accessDirectoryDrives>(std::move(manager));
}

}  // namespace storage
