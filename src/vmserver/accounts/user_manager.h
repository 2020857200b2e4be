// The account registry of one running application: one map from registry id to User.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "vmserver/accounts/user.h"

namespace vmserver::accounts {

// The launcher's request threads call the registry at once: every operation runs under the
// registry's one lock. The User records are copies, their clients shared with the registry.
class UserManagerInterface {
 public:
  virtual ~UserManagerInterface() = default;

  // Inserts `user` under its id; an id already present fails with "client for the user already
  // exists" and keeps the earlier entry, client included.
  virtual base::Result<void> add_user(const User& user) = 0;
  // Removes every entry.
  virtual void clear_user() = 0;
  // Every entry, in no particular order.
  virtual std::vector<User> get_all_users() = 0;
  // The entry, or "client for the user id :<id> , does not exist".
  virtual base::Result<User> get_user(const std::string& id) = 0;
  // Removes the entry; an unknown id is no error.
  virtual void remove_user(const std::string& id) = 0;
  // Replaces the entry under `id` (not under the user's own id); an unknown id fails as
  // get_user() does.
  virtual base::Result<void> update_user(const std::string& id, const User& user) = 0;
};

class UserManager final : public UserManagerInterface {
 public:
  UserManager() = default;
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  base::Result<void> add_user(const User& user) override;
  void clear_user() override;
  std::vector<User> get_all_users() override;
  base::Result<User> get_user(const std::string& id) override;
  void remove_user(const std::string& id) override;
  base::Result<void> update_user(const std::string& id, const User& user) override;

 private:
  std::mutex mu_;
  std::map<std::string, User> users_;  // guarded by mu_
};

// An empty registry.
std::unique_ptr<UserManagerInterface> new_user_manager();

}  // namespace vmserver::accounts
