/*
 * Builds menu entries as plain values, spells out their key combinations and looks entries up by
 * label. Each factory fills only the fields its kind uses and leaves the others at their defaults.
 */
#include "shell/menu.h"

#include <cctype>

namespace shell {

std::string KeyCombo::text() const {
  if (key.empty()) return {};
  std::string out;
  if (cmd_or_ctrl) out += "CmdOrCtrl+";
  if (option_or_alt) out += "OptionOrAlt+";
  if (shift) out += "Shift+";
  // Only one-character keys are raised to upper case: "b" becomes "B", while "F5" stays as it is.
  // The cast keeps toupper() defined for negative char values.
  if (key.size() == 1) {
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  } else {
    out += key;
  }
  return out;
}

MenuItem MenuItem::entry(std::string label, KeyCombo keys, std::function<void()> action) {
  MenuItem item;
  item.kind = Kind::action;
  item.label = std::move(label);
  item.keys = std::move(keys);
  item.action = std::move(action);
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::separator;
  return item;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::submenu;
  item.label = std::move(label);
  item.items = std::move(items);
  return item;
}

MenuItem MenuItem::edit_menu() {
  MenuItem item;
  item.kind = Kind::edit_menu;
  item.label = "Edit";
  return item;
}

namespace {

// A submenu's own label never matches. The result points into `items`, so it lasts only while that
// vector is unchanged.
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view label) {
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::action && item.label == label) return &item;
    if (item.kind == MenuItem::Kind::submenu) {
      if (const MenuItem* found = find_in(item.items, label)) return found;
    }
  }
  return nullptr;
}

}  // namespace

const MenuItem* Menu::find(std::string_view label) const { return find_in(items, label); }

}  // namespace shell
