// A VM's store over two in-memory databases of its own, its owner, and a drive manager over
// that store, as the local VM server's parts are assembled from them. In-memory databases are
// shared by name across the process, so every instance takes a number no other one has.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "host_paths.h"
#include "storage/drives/drive_manager.h"
#include "storage/drives/mount_manager.h"
#include "storage/store/store.h"
#include "vmcontrol/wire/user_records.h"

namespace vmserver_test {

inline std::uint32_t next_store_number() {
  static std::atomic<std::uint32_t> counter{1};
  return static_cast<std::uint32_t>(::getpid()) * 1000 + 300 + counter++;
}

struct VmStore {
  // Drives go through `mounters` by format; other formats through the default mounter, which
  // makes the drive's mount folder. The store is null (and the test has failed) when it cannot be opened.
  explicit VmStore(vmcontrol::UserInfo vm_owner, std::map<std::string, std::shared_ptr<storage::Mounter>> mounters = {})
      : number(next_store_number()), owner(std::move(vm_owner)) {
    auto s = storage::Store::make_store_for_connect(storage::persist_memory_dsn(number),
                                                    storage::temp_memory_dsn(number), nullptr);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return;
    store = *s;
    drives = storage::new_drive_manager(store, storage::new_mount_manager(std::move(mounters), nullptr), store, owner,
                                        host.paths());
  }

  const std::uint32_t number;
  test_support::TempHostPaths host;
  std::shared_ptr<storage::Store> store;
  vmcontrol::UserInfo owner;
  std::shared_ptr<storage::DriveManager> drives;
};

}  // namespace vmserver_test
