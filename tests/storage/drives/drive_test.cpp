/*
 * Checks a drive record from its creation to its encoded bytes, and the answers it gives about its
 * device, paths and disk usage. The cases that depend on the host's layout build their record
 * through create_drive with the paths of a temporary host, so no real drive folder is touched. The
 * path and usage cases set mount_path by hand on a bare record, since those calls read nothing
 * else from the test.
 */
#include "storage/drives/drive.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "host_paths.h"
#include "vmcontrol/wire/msgpack.h"

namespace {

// The encoded drive leaves out what is empty except the mount options and the raw flag, and
// never carries its operator.
TEST(DriveRecord, EncodesMountOptionsAndRawAlways) {
  storage::Drive d;
  d.id = "x";
  auto bytes = vmcontrol::wire::encode(d);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // fixmap of 3: "id" "x", "mountOptions" {}, "raw" false
  const base::Bytes want = {0x83, 0xa2, 'i', 'd', 0xa1, 'x', 0xac, 'm', 'o', 'u', 'n', 't', 'O', 'p', 't', 'i',
                            'o', 'n', 's', 0x80, 0xa3, 'r', 'a', 'w', 0xc2};
  EXPECT_EQ(*bytes, want);
}

}  // namespace

namespace {

using storage::Drive;

// Whether T has a file-operator member.
template <typename T>
concept HoldsAnOperator = requires(T t) { t.file_operator; };

// A failed creation is recorded as a test failure and answered with an empty record, so the
// caller's later checks still run instead of reading a value that is not there.
Drive make(const storage::HostPaths& paths, std::int64_t disk, std::string type = "", std::string device = "") {
  auto d = storage::create_drive(paths, "id-" + std::to_string(disk), std::move(device), "name", "", disk, false,
                                 true, std::move(type), {}, {}, false);
  EXPECT_TRUE(d);
  return d ? *d : Drive{};
}

// The encoded record as text, for looking for keys in it.
std::string encoded(const Drive& d) {
  // Built from the iterators, not from a C string, so zero bytes and bytes such as 0xff stay in
  // the text and a search reaches past them.
  auto bytes = vmcontrol::wire::encode(d);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(CreateDrive, MountPathTypeAndDiskNumber) {
  test_support::TempHostPaths host;
  const auto& paths = host.paths();
  const Drive zero = make(paths, 0);
  EXPECT_EQ(zero.mount_path, paths.drives + "/drive0");
  EXPECT_EQ(zero.drive_type, "native");
  // Disk number 0 counts as empty and its key is left out, while -1 below must be written.
  EXPECT_EQ(encoded(zero).find("diskNum"), std::string::npos);
  const Drive minus = make(paths, -1, "dropbox");
  EXPECT_EQ(minus.mount_path, paths.drives + "/drive-1");
  EXPECT_EQ(minus.drive_type, "dropbox");
  // "diskNum" then -1 as a negative fixint.
  EXPECT_NE(encoded(minus).find("diskNum\xff"), std::string::npos);
  EXPECT_EQ(make(paths, 3).mount_path, paths.drives + "/drive3");
  static_assert(!HoldsAnOperator<Drive>, "a record never carries an operator; its SharedDrive does");
  EXPECT_TRUE(minus.drive_size.empty());
  // Nothing is made on the machine.
  EXPECT_FALSE(std::filesystem::exists(zero.mount_path));
}

TEST(Drive, HomeDriveIsSlotOne) {
  test_support::TempHostPaths host;
  for (std::int64_t n : {0, -1, 2}) EXPECT_FALSE(make(host.paths(), n).is_home_drive()) << n;
  EXPECT_TRUE(make(host.paths(), 1).is_home_drive());
}

// Existing is not enough: "." and ".." name real folders and "../x" a real file, yet none counts
// as attached. A drive with no device at all does.
TEST(Drive, AttachedLooksOnlyUnderTheDeviceFolder) {
  test_support::TempHostPaths host;
  host.dir().write("dev/sdb", "");
  host.dir().write("x", "");  // reachable as dev/../x
  const struct {
    const char* device;
    bool attached;
  } cases[] = {{"sdb", true}, {"sdc", false}, {"", true}, {"../x", false}, {".", false}, {"..", false}};
  for (const auto& c : cases) EXPECT_EQ(make(host.paths(), 2, "", c.device).is_attached(host.paths()), c.attached) << c.device;
}

TEST(Drive, FullPathNeverClimbsAboveTheMountPath) {
  Drive d;
  d.mount_path = "/drives/drive2";
  // "a" is undone by the first "..", the second has nothing left to climb and is dropped, and "b"
  // lands directly under the mount path.
  EXPECT_EQ(d.get_full_path("a/../../b"), "/drives/drive2/b");
  EXPECT_EQ(d.get_full_path(""), "/drives/drive2");
  EXPECT_EQ(d.get_full_path("/../../etc"), "/drives/drive2/etc");
  Drive empty;
  EXPECT_EQ(empty.get_full_path(""), "");
}

TEST(Drive, UsageIsTheFileSystemsStatistics) {
  test_support::TempDir dir;
  Drive d;
  d.mount_path = dir.str();
  auto usage = d.drive_usage();
  ASSERT_TRUE(usage) << usage.error().text();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.str().c_str(), &st), 0);
  // Blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  EXPECT_EQ(usage->total_storage, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  // Free space may change between the two readings, so the used figure is checked only against its
  // own reading.
  EXPECT_EQ(usage->used_storage, usage->total_storage - usage->free_storage);
  EXPECT_LE(usage->free_storage, usage->total_storage);

  d.mount_path = dir.file("missing");
  auto missing = d.drive_usage();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid drive mount path " + d.mount_path);
}

}  // namespace
