// Which layer checks what. The request services (src/vmserver/services) run this policy on the
// path a request names before its method is looked at: "fs" on its "path", "accessDirectories"
// on the place its "driveID" and "path" name. The file service (file_system.h) runs it again on
// the paths an operation makes or reaches beyond that one (the entry it creates, the rename's
// new name, the move's destination, the link, each expanded upload path and each entry an
// upload walks), and then judges the access rule of the place reached. The rule service
// (RuleOwnership) judges who may change which rules; the drives service lets only the VM's owner
// change its drives.
//
// The fixed pre-check that keeps two request services away from protected places on a drive:
// each drive's hidden ".varnic" folder (the VM's own data, the drive's database among it), and,
// for access directories, the root of the home drive. The answer is true when the request may
// go on to its normal checks and false when it is refused; the services turn false into the
// restricted-action error of the method.
//
// Every path is tested as sent and in its cleaned form, with "/" and "\" both separators: a
// ".varnic" element in either form refuses, whatever its letter case (some volumes fold case,
// so ".VARNIC" may well be the same folder), and so does a NUL byte.
//
// The functions hold no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace storage {
struct Drive;
}

namespace storage::service {

// One path a request carries, with the drive it lies on.
struct PolicyPath {
  std::string drive_id;
  std::string path;  // drive-relative, as the request carries it
};

// The "accessDirectories" service's check of a request's "path" on the drive its "driveID"
// names. "list", "delete", "update" and "refreshPermissions" always pass. Other methods are
// refused for a NUL byte on any drive; on the home drive also for a ".varnic" element and for
// a path that cleans to the drive's root ("/", "//", "/.", "/a/.."). The empty path and "."
// are allowed: they name a directory that governs only itself.
bool check_permission_for_access_directories(std::string_view path, const Drive& drive, std::string_view action);

// The "fs" service's check of one path, on every drive alike. "list_dir" and "upload_file"
// always pass; for other methods a ".varnic" element or a NUL byte refuses.
bool check_permission_for_fs(std::string_view path, std::string_view action);

// check_permission_for_fs over every path a request carries: its "path", the entry it makes
// (the path joined with the name for create_dir, create and download_file; the parent joined
// with the new name for rename), the destination "newDir", the link's "symParams.path" and each
// upload path after expansion. True only when every one passes; the rule is the same on every
// drive.
bool check_permission_for_fs_paths(std::string_view action, const std::vector<PolicyPath>& paths);

}  // namespace storage::service
