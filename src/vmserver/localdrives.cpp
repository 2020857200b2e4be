/*
 * Registers the file system root as a drive and keeps an access rule for the user's home folder.
 * Both entry points end in home_place_on: refresh_drive_information hands it the single drive it
 * has just built, setup_home_place the drives the store already lists. Ids are hashes of path
 * text, so a repeated run finds the record made before instead of adding a second. The two callers
 * differ in what happens to a rule already stored and in whether a failure stops them.
 */
#include "vmserver/localdrives.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"

#include "base/fs.h"
#include "base/hex.h"
#include "crypto/hash.h"
#include "shell/paths.h"
#include "storage/accessmanager/rule_place.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/store.h"

namespace vmserver {
namespace {

base::Error wrap(const base::Error& cause, const char* step) { return base::Error::wrap(cause, step); }

}  // namespace

// The text is hashed exactly as given, with no normalizing: "/home/u" and "/home/u/" give
// different ids, so callers must pass a path in the same spelling each time to reach the same
// record.
base::Result<std::string> compute_drive_thumbprint(const std::string& path) {
  const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
  auto digest = crypto::hash_sha256({bytes});
  if (!digest) return base::fail(wrap(digest.error(), "error computing SHA256"));
  return base::to_hex(*digest);
}

namespace {

// Decides the fate of a rule that is already stored: kMakeWhenMissing leaves it untouched,
// kMakeOrPoint moves it to the current drive and path. Both create the rule when none is found.
enum class HomeRecord { kMakeOrPoint, kMakeWhenMissing };

// The home access directory on whichever of `drives` holds the home folder, at the real path of
// that folder.
base::Result<void> home_place_on(storage::Store& store, const std::vector<storage::Drive>& drives,
                                 const HomeLookup& home_lookup, HomeRecord how) {
  auto home = home_lookup ? home_lookup() : shell::home_directory();
  if (!home) return base::fail(wrap(home.error(), "failed to lookup current user information"));
  if (home->empty()) return base::fail("current user has no known home directory");

  const storage::Drive* home_drive = nullptr;
  for (const auto& d : drives) {
    if (home->starts_with(d.mount_path)) {
      home_drive = &d;
      break;
    }
  }
  if (home_drive == nullptr) {
    return base::fail("unable to determine which drive user home directory (" + *home + ") is on");
  }
  // The id comes from the home path as looked up, not from the resolved one below. If /home/u is a
  // link whose target moves, the same record is found again and can be pointed at the new target.
  auto id = compute_drive_thumbprint(*home);
  if (!id) return base::fail(wrap(id.error(), "failed to compute home directory thumbprint"));

  // The home is the running user's own setting: the real folder it names is the one ruled.
  const std::string real_home = base::real_path(*home);
  if (real_home.empty()) {
    return base::fail("failed to initialize place for user's home: " + *home + ": " + std::strerror(errno));
  }
  // Resolving links can lead off the drive chosen above. With a drive at /home and /home/u linking
  // to /srv/u, the rule could not be expressed relative to that drive, so it is refused.
  if (!real_home.starts_with(home_drive->mount_path)) {
    return base::fail("unable to determine which drive user home directory (" + real_home + ") is on");
  }
  // Rules hold paths relative to the drive, without a leading slash. Mount "/" and home "/home/u"
  // give "home/u" at once; mount "/data" and "/data/u" give "/u", then "u". A home equal to the
  // mount path gives an empty text.
  std::string rel = real_home.substr(home_drive->mount_path.size());
  const auto first = rel.find_first_not_of('/');
  rel = first == std::string::npos ? std::string() : rel.substr(first);

  auto found = store.get_access_directory_by_id(*id);
  if (found && how == HomeRecord::kMakeWhenMissing) return {};
  // Stored at the real path the home folder has, as every rule is.
  auto place = storage::accessmanager::check_rule_place(*home_drive, rel, "home");
  if (!place) return base::fail(wrap(place.error(), "failed to initialize place for user's home"));
  // A home at the drive's root governs the whole drive.
  if (rel.empty()) place->path.clear();
  base::Result<void> written;
  if (found) {
    // Nothing is written when the stored rule already matches. Otherwise just the drive and path
    // change, and the record's other fields go back as they were loaded.
    if (found->drive_id == home_drive->id && found->path == place->path) return {};
    found->drive_id = home_drive->id;
    found->path = place->path;
    written = store.create_or_update_access_directory(*found);
  } else {
    storage::AccessDirectory ad;
    ad.id = *id;
    ad.name = "Home";
    ad.drive_id = home_drive->id;
    ad.path = place->path;
    auto made = store.create_access_directory(ad);
    if (!made) written = base::fail(made.error());
  }
  if (!written) return base::fail(wrap(written.error(), "failed to initialize place for user's home"));
  return {};
}

}  // namespace

base::Result<void> refresh_drive_information(storage::DriveManager& drives, storage::Store* store,
                                             const HomeLookup& home) {
  // Computed before the deletion, so a hashing failure leaves the manager's drives as they were.
  auto id = compute_drive_thumbprint("/");
  if (!id) return base::fail(wrap(id.error(), "failed to compute drive thumbprint"));
  if (auto deleted = drives.delete_all_drives(); !deleted) {
    return base::fail(wrap(deleted.error(), "failed to delete all old drives"));
  }
  storage::Drive native;
  native.id = *id;
  native.disk_num = 1;
  native.mount_path.assign(1, '/');
  native.read_only = false;
  native.device_name = "sda";
  native.name = "My Computer";
  native.drive_type = "native";
  // The drive's rules are in place before it is: no request reaches the home before its rule.
  if (store != nullptr) {
    // The native drive is passed directly because the manager does not hold it yet. It is copied
    // into the list here, before the move below empties it. An error is not returned, so the drive
    // is still added without a home rule.
    if (auto r = home_place_on(*store, {native}, home, HomeRecord::kMakeWhenMissing); !r) {
      base::logf("failed to setup place for user home: %s", r.error().text().c_str());
    }
  }
  return drives.add_drive(std::make_shared<storage::SharedDrive>(std::move(native)));
}

base::Result<void> setup_home_place(storage::Store& store, const vmcontrol::UserInfo& /*owner*/,
                                    const HomeLookup& home_lookup) {
  auto drives = store.get_drives();
  if (!drives) return base::fail(wrap(drives.error(), "failed to lookup drives"));
  return home_place_on(store, *drives, home_lookup, HomeRecord::kMakeOrPoint);
}

}  // namespace vmserver
