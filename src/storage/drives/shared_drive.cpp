/*
 * Keeps the two lazily filled parts of a shared drive, its file operator and the identity of its
 * mount folder, each under its own lock. Making an operator therefore never holds up a root check.
 */
#include "storage/drives/shared_drive.h"

#include <sys/stat.h>

#include <utility>

#include "storage/files/registry.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/wire/errors.h"

namespace storage {

namespace {

std::optional<SharedDrive::RootIdentity> identity_of(const std::string& folder) {
  struct stat st {};
  // A NUL inside the path would cut it short at c_str() and identify another folder. lstat sees a
  // link as a link, so it yields no identity.
  if (folder.empty() || folder.find('\0') != std::string::npos || ::lstat(folder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return SharedDrive::RootIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

SharedDrive::SharedDrive(Drive record, std::shared_ptr<files::FileOperator> op)
    : record_(std::move(record)), file_operator_(std::move(op)), root_(identity_of(record_.mount_path)) {}

std::optional<SharedDrive::RootIdentity> SharedDrive::root_identity() {
  std::lock_guard lock(root_mu_);
  // Once found, the identity stays even if the folder is later swapped; only record_root replaces
  // it.
  if (!root_) root_ = identity_of(record_.mount_path);
  return root_;
}

void SharedDrive::record_root() {
  std::lock_guard lock(root_mu_);
  root_ = identity_of(record_.mount_path);
}

base::Result<std::shared_ptr<files::FileOperator>> SharedDrive::get_file_operator() {
  // Held while the operator is made, so simultaneous first calls end up with one operator.
  std::lock_guard lock(operator_mu_);
  if (file_operator_) return file_operator_;
  auto made = files::create_file_operator(record_.drive_type, record_.metadata);
  if (!made) {
    vmcontrol::get_logger().error("Error creating file operator for drive %s: %s", record_.id.c_str(),
                                  made.error().text().c_str());
    return base::fail(made.error());
  }
  // A constructor may give no operator; a request must then be told so rather than call none.
  if (!*made) {
    return base::fail(
        vmcontrol::coded_error("no-file-operator", "no file operator for drive type " + record_.drive_type));
  }
  file_operator_ = *made;
  return file_operator_;
}

void SharedDrive::set_file_operator(std::shared_ptr<files::FileOperator> op) {
  std::lock_guard lock(operator_mu_);
  file_operator_ = std::move(op);
}

}  // namespace storage
