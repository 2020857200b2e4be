// The drive that the requests of a VM share: one object per drive, handed out by the drive
// manager as std::shared_ptr<SharedDrive> to every request that asks for the drive.
//
// Its record is fixed when it is made and never changes; a drive whose record must change is
// replaced by a new SharedDrive built from the new record. The one thing that changes is the
// cached file operator, which is guarded by the object's own lock: get_file_operator makes it
// from the registry on the first call and keeps it, and set_file_operator replaces it. The
// object can be neither copied nor moved, so every holder shares that lock and that cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "storage/drives/drive.h"

namespace storage::files {
class FileOperator;
}

namespace storage {

class SharedDrive {
 public:
  // `op`, when given, is the operator the drive starts with (a mounted storage account's, or a
  // test's); without it the first get_file_operator makes one.
  explicit SharedDrive(Drive record, std::shared_ptr<files::FileOperator> op = nullptr);

  SharedDrive(const SharedDrive&) = delete;
  SharedDrive& operator=(const SharedDrive&) = delete;

  // Fixed at construction; read from any thread without a lock.
  const Drive& record() const { return record_; }

  // The operator of the record's drive type from the registry, made on the first call and
  // cached; a failure is not cached, so the next call tries again. A constructor that gives no
  // operator fails with "no-file-operator".
  base::Result<std::shared_ptr<files::FileOperator>> get_file_operator();
  void set_file_operator(std::shared_ptr<files::FileOperator> op);

  // The device and inode of the mount folder itself (not followed if it is a link), as it was
  // when the drive was made or last attached (record_root): a walk beneath the drive refuses a
  // root that is another folder since (a mount over it, a folder swapped in). A drive whose
  // folder was not there then takes the first one a walk finds.
  struct RootIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const RootIdentity&) const = default;
  };
  std::optional<RootIdentity> root_identity();
  void record_root();

 private:
  const Drive record_;
  std::mutex operator_mu_;                               // guards file_operator_
  std::shared_ptr<files::FileOperator> file_operator_;  // never encoded and never stored
  std::mutex root_mu_;                                  // guards root_
  std::optional<RootIdentity> root_;
};

}  // namespace storage
