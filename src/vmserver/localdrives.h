// The user's own computer as the local VM server's one native drive, "My Computer" at "/",
// and the "Home" access directory of the user who runs the program on whichever drive holds
// his home folder. Both records take their ids from their paths, so running either operation
// again reproduces the same records.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "vmcontrol/wire/user_records.h"

namespace storage {
class DriveManager;
class Store;
}  // namespace storage

namespace vmserver {

// The lower-case hexadecimal SHA-256 of the path's bytes (64 characters).
base::Result<std::string> compute_drive_thumbprint(const std::string& path);

// The home folder of the user who runs the program: an error when he cannot be looked up, an
// empty text when he has none.
using HomeLookup = std::function<base::Result<std::string>()>;

// Replaces every drive of the manager, storage-account drives included, by the native drive.
// With a store, before the drive is added, the "Home" access directory is made when it is
// missing (a failure there is logged), so no request is served on the drive before it. Stored
// rules are left as they are: nothing of a stored path is looked up again.
base::Result<void> refresh_drive_information(storage::DriveManager& drives, storage::Store* store = nullptr,
                                             const HomeLookup& home = {});

// Creates the home access directory, or points the stored one at the drive and path that hold
// the home folder now. `owner` is not used: the home is that of the user who runs the program.
base::Result<void> setup_home_place(storage::Store& store, const vmcontrol::UserInfo& owner,
                                    const HomeLookup& home = {});

}  // namespace vmserver
