// The one check of operating-system account names, shared by the command runner and the users
// manager: 1 to 32 bytes, the first an ASCII letter, digit or "_", the rest also "." or "-".
// So no leading "-" (an option to the programs that take it), no separator, never "." or "..".
#pragma once

#include <string_view>

namespace vmcontrol {

constexpr bool valid_account_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

}  // namespace vmcontrol
