/*
 * Turns permission sets and roles into text for people and into numbers for JSON. The text
 * functions build on each other: string_single_or_set() picks a form by the number of bits set,
 * string_set() splits the set with to_slice(), and to_string() looks each value up in one name
 * table. Bits without a name are kept and printed as numbers.
 */
#include "vmcontrol/permissions/permissions.h"

#include <bit>
#include <map>

#include "base/json/json.h"

namespace vmcontrol {

namespace {

const std::map<std::uint64_t, std::string>& names() {
  // Allocated once and never freed, so names stay available to code that runs while static objects
  // are destroyed at exit.
  static const auto* table = new std::map<std::uint64_t, std::string>{
      {0x0, "PermNone"},
      {0x1, "PermUsers"},
      {0x2, "PermDrives"},
      {0x4, "PermFiles"},
      {0x8, "PermDownloadFiles"},
      {0x10, "PermUploadFiles"},
      {0x20, "PermDocker"},
      {0x40, "PermTerminal"},
      {0x80, "PermTunnel"},
      {0x100, "PermAccessDirectories"},
      {0x200, "PermKillController"},
      {0x400, "PermGroups"},
      {0x800, "PermStats"},
      {0x1000, "PermVPN"},
      {0x2000, "PermVMO"},
      {0x4000, "PermFilesAsOwner"},
      {0x8000, "PermSudo"},
      {0xffff, "PermAll"},
      {0x10000, "permMax"},
  };
  return *table;
}

}  // namespace

int num_set(Permission p) { return std::popcount(value(p)); }

std::vector<Permission> to_slice(Permission p) {
  std::vector<Permission> out;
  const std::uint64_t v = value(p);
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t b = std::uint64_t{1} << bit;
    if ((v & b) != 0) out.push_back(Permission{b});
  }
  return out;
}

std::string to_string(Permission p) {
  const auto& t = names();
  // Only an exact value matches: 0xffff gives "PermAll", but 0x14 has no entry and gives
  // "Permission(20)"; string_set() shows it by its members instead.
  if (auto it = t.find(value(p)); it != t.end()) return it->second;
  return "Permission(" + std::to_string(static_cast<std::int64_t>(value(p))) + ")";
}

std::string string_set(Permission p) {
  std::string out = "{";
  bool first = true;
  for (Permission m : to_slice(p)) {
    if (!first) out += ',';
    first = false;
    out += to_string(m);
  }
  return out + "}";
}

// Chosen by bit count, so 0x4 gives "PermFiles" and 0x14 gives "{PermFiles,PermUploadFiles}".
std::string string_single_or_set(Permission p) {
  switch (num_set(p)) {
    case 0: return "<none>";
    case 1: return to_string(p);
    default: return string_set(p);
  }
}

void json_write(base::json::Writer& w, Permission p) { w.unsigned_integer(value(p)); }

base::Result<void> json_read(const base::json::Value& v, Permission& p) {
  std::uint64_t n = 0;
  auto r = base::json::decode_value(v, n);
  // Assigned only after a successful decode, so a failed read leaves the caller's value as it was.
  if (r) p = Permission{n};
  return r;
}

std::string to_string(Role r) {
  switch (static_cast<std::uint8_t>(r)) {
    case 0: return "RoleUser";
    case 1: return "RoleManager";
    default: return "Role(" + std::to_string(static_cast<unsigned>(r)) + ")";
  }
}

void json_write(base::json::Writer& w, Role r) { w.unsigned_integer(static_cast<std::uint8_t>(r)); }

base::Result<void> json_read(const base::json::Value& v, Role& r) {
  // Decoded at the enum's own width, so the conversion to Role cannot lose bits; numbers without a
  // named role are accepted.
  std::uint8_t n = 0;
  auto res = base::json::decode_value(v, n);
  if (res) r = Role{n};
  return res;
}

}  // namespace vmcontrol
