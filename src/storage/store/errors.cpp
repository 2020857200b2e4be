/*
 * Builds the storage errors. Those without a cause are function-local statics, made on the first
 * call and shared by reference afterwards; the language makes that first construction safe across
 * threads.
 */
#include "storage/store/errors.h"

#include "vmcontrol/wire/errors.h"

namespace storage {

const base::Error& err_user_dne() {
  static const base::Error e = vmcontrol::coded_error("user-dne", "specified user does not exist");
  return e;
}

const base::Error& err_drive_dne() {
  static const base::Error e = vmcontrol::coded_error("drive-dne", "specified drive does not exist");
  return e;
}

const base::Error& err_group_dne() {
  static const base::Error e = vmcontrol::coded_error("group-dne", "specified group does not exist");
  return e;
}

const base::Error& err_db_not_available() {
  static const base::Error e = vmcontrol::coded_error("db-unavailable", "Database unavailable");
  return e;
}

const base::Error& err_persist_not_available() {
  static const base::Error e = vmcontrol::coded_error("persist-unavailable", "Persistence unavailable");
  return e;
}

const base::Error& err_not_access_directory_member() {
  static const base::Error e =
      vmcontrol::coded_error("access-directory-not-member", "user not member of access directory");
  return e;
}

// Returned by value, unlike the others, because the cause differs from call to call and a shared
// static would keep the first one.
base::Error err_persist_failed(const base::Error& cause) { return vmcontrol::with_code(cause, "persist-failed"); }

}  // namespace storage
