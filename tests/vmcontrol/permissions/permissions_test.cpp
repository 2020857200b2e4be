/*
 * Pins down how permission bit sets and roles turn into text and JSON, and how sets are tested,
 * masked and split. A permission is a 64-bit mask whose lists run from the lowest bit up, so the
 * expected texts and slices depend on bit order as well as on names.
 */
#include "vmcontrol/permissions/permissions.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace vmcontrol {
namespace {

TEST(Permission, Texts) {
  struct Case {
    std::uint64_t v;
    std::string string, set, single_or_set;
  };
  // to_string names a single known bit, the empty set and the full set; other values print as a
  // signed decimal, so 0x14 gives 20 and the top bit alone gives a negative number. An empty last
  // column skips that check, and PermAll's is made after the loop.
  for (const auto& c : std::vector<Case>{
           {0x0, "PermNone", "{}", "<none>"},
           {0x4, "PermFiles", "{PermFiles}", "PermFiles"},
           {0x3, "Permission(3)", "{PermUsers,PermDrives}", "{PermUsers,PermDrives}"},
           {0x14, "Permission(20)", "{PermFiles,PermUploadFiles}", "{PermFiles,PermUploadFiles}"},
           {0xffff, "PermAll",
            "{PermUsers,PermDrives,PermFiles,PermDownloadFiles,PermUploadFiles,PermDocker,PermTerminal,PermTunnel,"
            "PermAccessDirectories,PermKillController,PermGroups,PermStats,PermVPN,PermVMO,PermFilesAsOwner,PermSudo}",
            ""},
           {0x10000, "permMax", "{permMax}", "permMax"},
           {0x20000, "Permission(131072)", "{Permission(131072)}", "Permission(131072)"},
           {0x30000, "Permission(196608)", "{permMax,Permission(131072)}", "{permMax,Permission(131072)}"},
           {0x8000000000000000ull, "Permission(-9223372036854775808)", "{Permission(-9223372036854775808)}",
            "Permission(-9223372036854775808)"},
       }) {
    SCOPED_TRACE(c.v);
    const Permission p{c.v};
    EXPECT_EQ(to_string(p), c.string);
    EXPECT_EQ(string_set(p), c.set);
    if (!c.single_or_set.empty()) {
      EXPECT_EQ(string_single_or_set(p), c.single_or_set);
    }
    EXPECT_EQ(to_slice(p).size(), static_cast<std::size_t>(num_set(p)));
  }
  EXPECT_EQ(string_single_or_set(PermAll), string_set(PermAll));
}

TEST(Permission, SetOperations) {
  // 0x11E is bits 1, 2, 3, 4 and 8. It therefore contains 0x14 (bits 2 and 4) but not PermUsers,
  // which is bit 0.
  const Permission owner{0x11E};
  EXPECT_TRUE(has(owner, Permission{0x14}));
  EXPECT_FALSE(has(owner, PermUsers));
  // Asking for no permissions succeeds even when none are held.
  EXPECT_TRUE(has(PermNone, PermNone));
  EXPECT_EQ(mask(owner, PermFiles | PermUsers), PermFiles);
  EXPECT_EQ(to_slice(Permission{0x14}), (std::vector<Permission>{PermFiles, PermUploadFiles}));
  EXPECT_TRUE(to_slice(PermNone).empty());
  const auto all = to_slice(PermAll);
  ASSERT_EQ(all.size(), 16u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(value(all[i]), std::uint64_t{1} << i);
  EXPECT_EQ(to_slice(permMax), std::vector<Permission>{permMax});
}

TEST(Role, TextsAndJson) {
  EXPECT_EQ(to_string(RoleUser), "RoleUser");
  EXPECT_EQ(to_string(RoleManager), "RoleManager");
  EXPECT_EQ(to_string(Role{2}), "Role(2)");
  EXPECT_EQ(*base::json::encode(Role{1}), "1");
  // The number is written in decimal: 256 + 16 + 8 + 4 + 2 = 286.
  EXPECT_EQ(*base::json::encode(Permission{0x11E}), "286");
  Permission p;
  ASSERT_TRUE(base::json::decode("20", p));
  EXPECT_EQ(p, Permission{0x14});
  Role r;
  // 300 has to be refused, not cut down to a smaller role number.
  auto bad = base::json::decode("300", r);
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace vmcontrol
