/*
 * Derives operating-system ids for users and groups, and holds the rules for group names, home
 * paths and indexing users by id. Both kinds of id come from one hash rule, so equal text gives an
 * equal number on each call, with nothing stored.
 */
#include "vmcontrol/wire/user_records.h"

#include "base/path.h"
#include "crypto/hash.h"
#include "vmcontrol/crypto/crypto.h"
#include "vmcontrol/wire/errors.h"

namespace vmcontrol {

std::uint32_t numeric_id(std::string_view text) {
  crypto::Bytes h = crypto::sha1(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::uint32_t n = 0;
  do {
    // Hashing the previous digest gives each retry new input, yet keeps the sequence repeatable
    // for the same text.
    h = crypto::sha1(h);
    // Digest bytes 78 56 34 92 (hex) assemble to 0x92345678, and the mask makes that 0x12345678,
    // which stays positive as a signed 32-bit number.
    n = (static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
         static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24) &
        0x7fffffffu;
  } while (n < 0x10000u);
  return n;
}

std::uint32_t UserInfo::uid() const { return numeric_id(id); }
// Since the name is hashed, renaming a group changes its gid.
std::uint32_t Group::gid() const { return numeric_id(name); }

const std::vector<std::string>& native_groups() {
  // The vector is never deleted, so the returned reference stays valid even during static
  // destruction at exit.
  static const auto* names = new std::vector<std::string>{"Everybody", "Nobody", "Managers"};
  return *names;
}

bool is_native_group(std::string_view name) {
  for (const auto& n : native_groups()) {
    if (n == name) return true;
  }
  return false;
}

base::Result<Group> new_group(std::string name) {
  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  Group g;
  g.id = std::move(*id);
  g.name = std::move(name);
  return g;
}

base::Error group_name_too_long_error() { return coded_error("group-name-too-long", "Group name too long"); }
base::Error group_name_invalid_error() { return coded_error("group-name-invalid", "Group name invalid"); }
base::Error group_name_conflict_error() {
  return coded_error("group-name-conflict", "Group name conflicts with system group");
}

base::Result<void> validate_group_name(std::string_view name) {
  // Length is tested first, so an overlong name with bad characters reports "too long". Native
  // names such as "Managers" pass this function; is_native_group is a separate check.
  if (name.size() > 32) return base::fail(group_name_too_long_error());
  if (name.empty()) return base::fail(group_name_invalid_error());
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return base::fail(group_name_invalid_error());
  }
  return {};
}

std::string user_home_rel_path(std::string_view account_name) {
  return base::join_relative_path("home", account_name);
}

std::map<std::string, UserInfo> get_map_from_slice(const std::vector<UserInfo>& users) {
  std::map<std::string, UserInfo> out;
  // insert_or_assign makes the later duplicate win, where emplace would keep the first.
  for (const auto& u : users) out.insert_or_assign(u.id, u);
  return out;
}

}  // namespace vmcontrol
