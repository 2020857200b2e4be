/*
 * Keeps the connected accounts in a map, with one mutex held for the whole of each operation.
 * Records are copied in and out, so callers never hold a reference into the map.
 */
#include "vmserver/accounts/user_manager.h"

namespace vmserver::accounts {
namespace {

base::Error does_not_exist(const std::string& id) {
  return base::Error("client for the user id :" + id + " , does not exist");
}

}  // namespace

base::Result<void> UserManager::add_user(const User& user) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched and reports false, so the check and the
  // insertion are a single lookup.
  if (!users_.try_emplace(user.id, user).second) {
    return std::unexpected(base::Error("client for the user already exists"));
  }
  return {};
}

void UserManager::clear_user() {
  std::lock_guard lock(mu_);
  users_.clear();
}

std::vector<User> UserManager::get_all_users() {
  std::lock_guard lock(mu_);
  std::vector<User> all;
  all.reserve(users_.size());
  for (const auto& [id, user] : users_) all.push_back(user);
  return all;
}

base::Result<User> UserManager::get_user(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::unexpected(does_not_exist(id));
  return it->second;
}

void UserManager::remove_user(const std::string& id) {
  std::lock_guard lock(mu_);
  // When the entry holds the last reference to its client, the client is destroyed here, with the
  // lock still held.
  users_.erase(id);
}

base::Result<void> UserManager::update_user(const std::string& id, const User& user) {
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::unexpected(does_not_exist(id));
  it->second = user;
  return {};
}

std::unique_ptr<UserManagerInterface> new_user_manager() { return std::make_unique<UserManager>(); }

}  // namespace vmserver::accounts
