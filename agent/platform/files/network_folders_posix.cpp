/*
 * Decides whether a path lies on a network file system by asking statfs for the magic number of
 * the file system that holds it. A magic in the table gives the name at once. FUSE has a single
 * magic for all its file systems, so for that one the mount table is read and the mount's own type
 * is looked up in a second list. The folder set for tests is checked before either, and whatever
 * cannot be determined yields nothing.
 */
#include "agent/platform/files/network_folders.h"

#include <sys/statfs.h>

#include <cstdint>
#include <vector>

#include "agent/platform/files/files.h"
#include "agent/platform/files/network_folders_shared.h"

namespace bridge {

namespace {

// The file systems whose files live on another computer, by their statfs magic.
struct NetworkMagic {
  std::uint32_t magic;
  const char* name;
};
constexpr NetworkMagic kNetworkMagics[] = {
    {0x6969, "NFS"},      {0x517B, "SMB"},      {0xFF534D42, "SMB"},  {0xFE534D42, "SMB"},
    {0x73757245, "Coda"}, {0x5346414F, "AFS"},  {0x6B414653, "AFS"},  {0x00C36400, "Ceph"},
    {0x01021997, "9P"},   {0x47504653, "GPFS"}, {0x013111A8, "IBRIX"}};
constexpr std::uint32_t kFuseMagic = 0x65735546;
// FUSE file systems that reach another computer; a FUSE one not listed (ntfs-3g, an
// archive) is taken for local.
constexpr const char* kNetworkFuse[] = {"sshfs",  "rclone",    "s3fs",    "gcsfuse",  "davfs",
                                        "davfs2", "glusterfs", "cifs",    "smbnetfs", "goofys",
                                        "ceph",   "lizardfs",  "moosefs", "onedriver"};

// A mount point of mountinfo, its spaces and the like written as octal escapes ("\040").
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three octal digits after the backslash; anything shorter is copied as it
    // stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digit = [&](std::size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fields are views into `line`, so the text must outlive them. Two spaces in a row give an
// empty field, which keeps later positions countable.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = line.find(' ', at);
    fields.push_back(
        line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return fields;
}

// Compares whole components, so "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab". The comparison is
// purely textual: `path` must be absolute and normalized, and links are not resolved.
bool holds(const std::filesystem::path& mount_point, const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& part : mount_point) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

std::string fuse_type_at(std::string_view mountinfo, const std::filesystem::path& path) {
  std::size_t best_depth = 0;
  bool found = false;
  std::string type;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    const auto line = mountinfo.substr(0, end);
    // The line is cut off before any `continue` below, or a skipped line would loop forever.
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // "id parent major:minor root mount-point options [optional…] - type source options"
    const auto fields = fields_of(line);
    if (fields.size() < 7) continue;
    // Optional fields vary in number, so the type is found from the "-" after them.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::filesystem::path mount_point(unescaped(fields[4]));
    if (!holds(mount_point, path)) continue;
    // Counted in components: "/" is 1, "/mnt/a" is 3.
    const auto depth =
        static_cast<std::size_t>(std::distance(mount_point.begin(), mount_point.end()));
    // The later of two mounts on one point hides the earlier.
    if (found && depth < best_depth) continue;
    found = true;
    best_depth = depth;
    const auto fs_type = fields[dash + 1];
    // A deeper mount that is not FUSE clears the type, so a local disk mounted inside an sshfs
    // folder is not taken for sshfs.
    type = fs_type.rfind("fuse.", 0) == 0 ? std::string(fs_type.substr(5)) : std::string();
  }
  return type;
}

std::optional<std::string> network_file_system_of(const std::filesystem::path& path) {
  if (network_detail::in_test_folder(path)) return "a test share";
  const auto at = network_detail::existing_part(path);
  struct statfs info {};
  if (::statfs(at.c_str(), &info) != 0) return std::nullopt;
  // The type of `f_type` differs between systems and may be signed; 32 bits make values such as
  // 0xFF534D42 compare equal to the table.
  const auto magic = static_cast<std::uint32_t>(info.f_type);
  for (const auto& known : kNetworkMagics) {
    if (known.magic == magic) return known.name;
  }
  if (magic != kFuseMagic) return std::nullopt;
  std::string mountinfo;
  try {
    mountinfo = read_file("/proc/self/mountinfo", 16 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto type = fuse_type_at(mountinfo, at);
  for (const char* known : kNetworkFuse) {
    if (type == known) return type;
  }
  return std::nullopt;
}

bool in_test_network_folder(const std::filesystem::path& path) {
  return network_detail::in_test_folder(path);
}

}  // namespace bridge
