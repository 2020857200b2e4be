/*
 * Adapts the store to the user look-up interface by forwarding the id to it unchanged. The adapter
 * shares ownership of the store, so the store lives at least as long as the adapter.
 */
#include "vmserver/services/store_users.h"

#include <utility>

#include "storage/store/store.h"

namespace vmserver::services {
namespace {

class StoreUsers final : public storage::service::UserStore {
 public:
  explicit StoreUsers(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}
  base::Result<vmcontrol::UserInfo> get_user_by_id(const std::string& id) override {
    return store_->get_user_by_id(id);
  }

 private:
  std::shared_ptr<storage::Store> store_;
};

}  // namespace

std::shared_ptr<storage::service::UserStore> store_users(std::shared_ptr<storage::Store> store) {
  return std::make_shared<StoreUsers>(std::move(store));
}

}  // namespace vmserver::services
