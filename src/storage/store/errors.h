// The storage errors: coded errors made once, told apart by their codes.
#pragma once

#include "base/error.h"

namespace storage {

const base::Error& err_user_dne();                      // "user-dne"
const base::Error& err_drive_dne();                     // "drive-dne"
const base::Error& err_group_dne();                     // "group-dne"
const base::Error& err_db_not_available();              // "db-unavailable"
const base::Error& err_persist_not_available();         // "persist-unavailable"
const base::Error& err_not_access_directory_member();   // "access-directory-not-member"

// "[persist-failed]: <cause>", the cause kept.
base::Error err_persist_failed(const base::Error& cause);

}  // namespace storage
