// Where the server side of the secure handshake looks up registered users.
#pragma once

#include <vector>

#include "base/error.h"
#include "vmcontrol/wire/user_records.h"

namespace vmcontrol {

class SecureConnStore {
 public:
  virtual ~SecureConnStore() = default;
  // The registered users that are not disabled, oldest first.
  virtual base::Result<std::vector<UserInfo>> get_users() = 0;
};

}  // namespace vmcontrol
