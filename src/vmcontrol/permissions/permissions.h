// Permissions and roles of VM users. A Permission is a set of bits held as an unsigned 64-bit
// number (stored and sent as that number); a method runs only for a user holding every bit of
// its mask. A Role is an unsigned 8-bit number; any non-zero role can manage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::json {
class Writer;
class Value;
}  // namespace base::json

namespace vmcontrol {

enum class Permission : std::uint64_t {};

inline constexpr Permission PermNone{0x0};
inline constexpr Permission PermUsers{0x1};
inline constexpr Permission PermDrives{0x2};
inline constexpr Permission PermFiles{0x4};
inline constexpr Permission PermDownloadFiles{0x8};
inline constexpr Permission PermUploadFiles{0x10};
inline constexpr Permission PermDocker{0x20};
inline constexpr Permission PermTerminal{0x40};
inline constexpr Permission PermTunnel{0x80};
inline constexpr Permission PermAccessDirectories{0x100};
inline constexpr Permission PermKillController{0x200};
inline constexpr Permission PermGroups{0x400};
inline constexpr Permission PermStats{0x800};
inline constexpr Permission PermVPN{0x1000};
inline constexpr Permission PermVMO{0x2000};
inline constexpr Permission PermFilesAsOwner{0x4000};
inline constexpr Permission PermSudo{0x8000};
inline constexpr Permission PermAll{0xffff};
// One past the highest bit; not a permission.
inline constexpr Permission permMax{0x10000};

constexpr std::uint64_t value(Permission p) { return static_cast<std::uint64_t>(p); }
constexpr Permission operator|(Permission a, Permission b) { return Permission{value(a) | value(b)}; }
constexpr Permission operator&(Permission a, Permission b) { return Permission{value(a) & value(b)}; }

// True when every bit of `other` is in `set` (so always for PermNone).
constexpr bool has(Permission set, Permission other) { return (value(set) & value(other)) == value(other); }
// The bits of `set` that are also in `mask`.
constexpr Permission mask(Permission set, Permission m) { return set & m; }
int num_set(Permission p);
// The single-bit members, lowest bit first.
std::vector<Permission> to_slice(Permission p);
// The name ("PermFiles", "permMax") for a named value, else "Permission(N)" with the value read
// as a signed 64-bit number.
std::string to_string(Permission p);
// "{PermFiles,PermUploadFiles}".
std::string string_set(Permission p);
// "<none>", the one member's name, or string_set().
std::string string_single_or_set(Permission p);

// JSON hooks: the number.
void json_write(base::json::Writer& w, Permission p);
base::Result<void> json_read(const base::json::Value& v, Permission& p);

enum class Role : std::uint8_t {};

inline constexpr Role RoleUser{0};
inline constexpr Role RoleManager{1};

// "RoleUser", "RoleManager", else "Role(N)".
std::string to_string(Role r);

void json_write(base::json::Writer& w, Role r);
base::Result<void> json_read(const base::json::Value& v, Role& r);

}  // namespace vmcontrol
