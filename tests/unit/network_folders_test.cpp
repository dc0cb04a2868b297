/*
 * Checks how a path is classed as a network share, a FUSE mount or a cloud placeholder, mostly by
 * tables of inputs and expected answers. Share names, mount text and attribute bits are passed in
 * as plain values, so no real share or mount is needed. Scratch folders supply real local paths,
 * which must come out as neither network nor placeholder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/platform/files/cloud_folders.h"
#include "agent/platform/files/network_folders.h"
#include "agent/platform/system/system.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

TEST(NetworkFolders, TheTestsOwnFoldersAreLocal) {
  const auto dir = test_support::make_scratch_folder();
  EXPECT_EQ(network_file_system_of(dir), std::nullopt);
  EXPECT_EQ(network_file_system_of(dir / "not" / "made" / "yet"), std::nullopt)
      << "judged by the folder above that exists";
  fs::remove_all(dir);
}

TEST(NetworkFolders, PathsNamedByTheirServerAreNetworkPaths) {
  if (!kIsWindows) GTEST_SKIP() << "only Windows names shares by their server";
  static const struct {
    const char* path;
    bool network;
  } cases[] = {
      {R"(\\server\share\ws)", true},
      {"//server/share/ws", true},
      {R"(\\?\UNC\server\share\ws)", true},
      {R"(\\?\unc\server\share)", true},
      {R"(\\?\C:\ws)", false},
      {R"(\\.\pipe\x)", false},
      {R"(C:\)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_file_system_of(fs::path(c.path)).has_value(), c.network) << c.path;
  }
}

TEST(NetworkFolders, FuseMountsAreToldByTheirTypeAtTheLongestMountPoint) {
  if (kIsWindows) GTEST_SKIP() << "Windows has no FUSE";
  // The type is the word after the lone dash. The fields before it vary, with shared:1 in the
  // first row and nothing there in the fifth, so a fixed column count would misread some rows.
  // \040 is the octal escape for a space, and the last line must be passed over without spoiling
  // the rest.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /mnt/nas rw,nosuid shared:20 - fuse.sshfs ana@nas:/video rw\n"
      "41 40 0:41 / /mnt/nas/local rw - fuse.ntfs-3g /dev/sdb1 rw\n"
      "42 22 0:42 / /mnt/with\\040space rw - fuse.rclone remote: rw\n"
      "43 22 0:43 / /mnt/no-optional rw - fuse.s3fs bucket rw\n"
      "44 22 0:44 / /mnt/nasty rw - fuse.gcsfuse b rw\n"
      "bad line\n";
  // An empty type means no FUSE: /home/ana/ws falls to the ext4 root. /mnt/with must not match the
  // mount at "/mnt/with space".
  static const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/home/ana/ws", ""},
      {"/mnt/nas", "sshfs"},
      {"/mnt/nas/ws/exports", "sshfs"},
      {"/mnt/nas/local/ws", "ntfs-3g"},
      {"/mnt/with space/ws", "rclone"},
      {"/mnt/with", ""},
      {"/mnt/no-optional/x", "s3fs"},
      {"/mnt/nasty", "gcsfuse"},
      {"/mnt/na", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fuse_type_at(mountinfo, c.path), c.type) << c.path;
  // A later mount on the same point hides the earlier.
  EXPECT_EQ(fuse_type_at(mountinfo + "45 40 0:45 / /mnt/nas rw - fuse.ntfs-3g /dev/sdc1 rw\n",
                         "/mnt/nas/ws"),
            "ntfs-3g");
}

TEST(CloudFolders, PlaceholdersAreToldByTheirAttributes) {
  // One of the bits 0x1000, 0x40000 and 0x400000 is enough, whatever else is set: 0x400020 counts,
  // 0x20 alone does not.
  static const struct {
    std::uint32_t attributes;
    bool placeholder;
  } cases[] = {
      {0x0, false},     {0x20, false},     {0x80, false},    {0x400, false},
      {0x1000, true},   {0x40000, true},   {0x400000, true}, {0x400020, true},
      {0x80000, false}, {0x100000, false}, {0x441020, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marks_placeholder(c.attributes), c.placeholder) << std::hex << c.attributes;
  }
  // A file the tests make is on the disk, on both systems.
  const auto dir = test_support::make_scratch_folder();
  test_support::write_bytes(dir / "cut.mp4", "x");
  EXPECT_FALSE(is_cloud_placeholder(dir / "cut.mp4"));
  // A path that does not exist answers false and does not throw.
  EXPECT_FALSE(is_cloud_placeholder(dir / "missing.mp4"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bridge
