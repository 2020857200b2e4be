#include "vmserver/localdrives.h"

#include <memory>
#include <vector>

#include "base/log.h"

#include "base/hex.h"
#include "crypto/hash.h"
#include "shell/paths.h"
#include "storage/drives/drive_manager.h"
#include "storage/store/store.h"

namespace vmserver {
namespace {

base::Error wrap(const base::Error& cause, const char* step) { return base::Error::wrap(cause, step); }

}  // namespace

base::Result<std::string> compute_drive_thumbprint(const std::string& path) {
  const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
  auto digest = crypto::hash_sha256({bytes});
  if (!digest) return base::fail(wrap(digest.error(), "error computing SHA256"));
  return base::to_hex(*digest);
}

namespace {

enum class HomeRecord { kMakeOrPoint, kMakeWhenMissing };

// The home access directory on whichever of `drives` holds the home folder, its path in the one
// form rules are kept in.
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
  auto id = compute_drive_thumbprint(*home);
  if (!id) return base::fail(wrap(id.error(), "failed to compute home directory thumbprint"));

  std::string rel = home->substr(home_drive->mount_path.size());
  const auto first = rel.find_first_not_of('/');
  rel = first == std::string::npos ? std::string() : rel.substr(first);
  if (!rel.empty()) rel = home_drive->canonical_path(rel);

  base::Result<void> written;
  if (auto found = store.get_access_directory_by_id(*id); found) {
    if (how == HomeRecord::kMakeWhenMissing) return {};
    found->drive_id = home_drive->id;
    found->path = rel;
    written = store.create_or_update_access_directory(*found);
  } else {
    storage::AccessDirectory ad;
    ad.id = *id;
    ad.name = "Home";
    ad.drive_id = home_drive->id;
    ad.path = rel;
    auto made = store.create_access_directory(ad);
    if (!made) written = base::fail(made.error());
  }
  if (!written) return base::fail(wrap(written.error(), "failed to initialize place for user's home"));
  return {};
}

// Rules stored before their paths were kept in one form get it once their drive is known.
void map_rule_paths(storage::Store& store, const storage::Drive& drive) {
  auto dirs = store.get_access_directories_for_drive(drive.id);
  if (!dirs) return;
  for (const auto& d : *dirs) {
    const std::string canonical = drive.canonical_path(d.path);
    if (canonical == d.path || (d.path.empty() && canonical == ".")) continue;
    if (auto r = store.update_access_directory_path(d.id, canonical); !r) {
      base::logf("failed to map access directory %s to %s: %s", d.path.c_str(), canonical.c_str(),
                 r.error().text().c_str());
    }
  }
}

}  // namespace

base::Result<void> refresh_drive_information(storage::DriveManager& drives, storage::Store* store,
                                             const HomeLookup& home) {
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
    map_rule_paths(*store, native);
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
