// What the event hooks are configured with: the events, one event's values, the actions they
// fire and the commands of each action. The field lists carry the keys a host loads them by.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/field.h"

namespace vmserver::hooks {

inline constexpr std::string_view kUserLoggedIn = "user_logged_in";
inline constexpr std::string_view kHomeDriveAttached = "home_drive_attached";
inline constexpr std::string_view kDriveAttached = "drive_attached";
inline constexpr std::string_view kVPNConnected = "vpn_connected";

// The values of one event, put into its commands: "user", "driveName", "driveSlot", "driveType".
using Parameters = std::map<std::string, std::string>;

struct action {
  std::string trigger;
  // Events that must all have fired before the action's commands run.
  std::vector<std::string> required;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("trigger", &action::trigger), field("required", &action::required)};
  }
};

// List key (the action's name, or its name and "-async" for background starts) -> command
// name -> shell text.
using CommandLists = std::map<std::string, std::map<std::string, std::string>>;

struct RootCommandsConfig {
  CommandLists ret_commands;  // run at every firing
  CommandLists roo_commands;  // run until one run exits with 0
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("RETCommands", &RootCommandsConfig::ret_commands),
                        field("ROOCommands", &RootCommandsConfig::roo_commands)};
  }
};

struct UserCommandsConfig {
  CommandLists ret_commands;
  CommandLists roo_commands;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("RETCommands", &UserCommandsConfig::ret_commands),
                        field("ROOCommands", &UserCommandsConfig::roo_commands)};
  }
};

struct CommandsConfig {
  RootCommandsConfig root_commands;  // as the program's own user
  UserCommandsConfig user_commands;  // as the event's user
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("RootCommands", &CommandsConfig::root_commands),
                        field("UserCommands", &CommandsConfig::user_commands)};
  }
};

}  // namespace vmserver::hooks
