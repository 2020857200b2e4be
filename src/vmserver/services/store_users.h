// The store's user look-up as the file service and the "fs" service ask for it.
#pragma once

#include <memory>

#include "storage/service/file_system.h"

namespace storage {
class Store;
}

namespace vmserver::services {

// Answers every look-up from `store`, which it keeps alive.
std::shared_ptr<storage::service::UserStore> store_users(std::shared_ptr<storage::Store> store);

}  // namespace vmserver::services
