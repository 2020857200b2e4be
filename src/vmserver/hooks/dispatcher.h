// The named handlers of each VM event, and the process-wide event table that registers the
// hooks' own handlers on a dispatcher. The dispatcher only collects handlers: whoever owns it
// calls the handlers of a list, in list order, when the event happens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace storage {
struct Drive;
}
namespace vmcontrol {
struct UserInfo;
}

namespace vmserver::hooks {

class CManager;

using DriveEventHandler = std::function<base::Result<>(const storage::Drive&)>;
using UserEventHandler = std::function<base::Result<>(const vmcontrol::UserInfo&)>;
using GenericEventHandler = std::function<base::Result<>()>;

template <typename Handler>
struct NamedHandler {
  std::string name;
  Handler handler;
};

class HookDispatcher {
 public:
  void register_user_logged_in(std::string name, UserEventHandler handler);
  void register_home_drive_attached(std::string name, DriveEventHandler handler);
  void register_drive_attached(std::string name, DriveEventHandler handler);
  void register_vpn_connected(std::string name, GenericEventHandler handler);

  const std::vector<NamedHandler<DriveEventHandler>>& home_drive_attached() const { return home_drive_attached_; }
  const std::vector<NamedHandler<DriveEventHandler>>& drive_attached() const { return drive_attached_; }
  const std::vector<NamedHandler<UserEventHandler>>& user_logged_in() const { return user_logged_in_; }
  const std::vector<NamedHandler<GenericEventHandler>>& vpn_connected() const { return vpn_connected_; }

 private:
  std::vector<NamedHandler<DriveEventHandler>> home_drive_attached_;
  std::vector<NamedHandler<DriveEventHandler>> drive_attached_;
  std::vector<NamedHandler<UserEventHandler>> user_logged_in_;
  std::vector<NamedHandler<GenericEventHandler>> vpn_connected_;
};

struct event {
  // Registers the event's handler on the dispatcher.
  std::function<void(HookDispatcher&)> subscriptor;
};

// Event name -> its entry. Each handler triggers the process-wide manager with the event's
// parameters (none when no manager is set) and succeeds.
const std::map<std::string, event>& events();

// The manager every handler triggers; null for none. Safe to call from any thread.
void set_cmanager(std::shared_ptr<CManager> manager);
std::shared_ptr<CManager> cmanager();

}  // namespace vmserver::hooks
