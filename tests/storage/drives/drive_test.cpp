#include "storage/drives/drive.h"

#include <gtest/gtest.h>

#include "storage/files/file_operator.h"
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
