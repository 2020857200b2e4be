// The application menu as data: submenus of action items with labels and key combinations,
// separators, and the standard edit menu whose entries each back end supplies itself.
// Actions run on the shell's main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A key combination such as Cmd+Option+B. "Cmd" is the command key on macOS and the control
// key elsewhere; "Option" is the option key on macOS and the alt key elsewhere.
struct KeyCombo {
  std::string key;  // one character ("r") or a named key ("F5"); empty for no combination
  bool cmd_or_ctrl = false;
  bool option_or_alt = false;
  bool shift = false;

  static KeyCombo cmd(std::string key) { return {std::move(key), true, false, false}; }
  static KeyCombo cmd_option(std::string key) { return {std::move(key), true, true, false}; }

  bool empty() const { return key.empty(); }
  // "CmdOrCtrl+OptionOrAlt+B": modifiers in this order, then the key (a single letter in
  // upper case). Empty for no combination.
  std::string text() const;
  bool operator==(const KeyCombo&) const = default;
};

struct MenuItem {
  enum class Kind { action, separator, submenu, edit_menu };

  Kind kind = Kind::action;
  std::string label;
  KeyCombo keys;
  std::function<void()> action;
  std::vector<MenuItem> items;  // the entries of a submenu

  static MenuItem entry(std::string label, KeyCombo keys, std::function<void()> action);
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> items);
  // The system's standard edit menu (undo, cut, copy, paste, select all).
  static MenuItem edit_menu();
};

struct Menu {
  std::vector<MenuItem> items;  // the top level: submenus and the edit menu

  // The first action entry with this label, searching submenus depth first; null when none.
  const MenuItem* find(std::string_view label) const;
};

}  // namespace shell
